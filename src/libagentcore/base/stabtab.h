// Tables of string tables: a string table whose values point to inner
// string tables, keyed by name.  Inner tables are created on first use with
// case-insensitive keys and are owned by the outer table: replacing,
// removing or deleting deletes them.
#pragma once

#include <cstdint>

#include "agentcore.h"
#include "base/pool.h"
#include "base/stab.h"

// flags as for stab_new2; they apply to the names of the inner tables.
AC_API stab_t* stabtab_new(void);
AC_API stab_t* stabtab_pnew(pool_t* pool);
AC_API stab_t* stabtab_new2(int flags);
AC_API stab_t* stabtab_pnew2(pool_t* pool, int flags);
AC_API void stabtab_delete(stab_t* outer);

// The inner table `name`, or null.
AC_API stab_t* stabtab_get(stab_t* outer, const char* name);

// Find or create the inner table `name`, then add key/value to it.
// 0, or 3 when memory ran out (including for the inner table itself).
AC_API int stabtab_set(stab_t* outer, const char* name, const char* key, const char* value);
AC_API int stabtab_setn(stab_t* outer, const char* name, const char* key, int value);
AC_API int stabtab_setu(stab_t* outer, const char* name, const char* key, unsigned value);
AC_API int stabtab_setl(stab_t* outer, const char* name, const char* key, int64_t value);
AC_API int stabtab_setd(stab_t* outer, const char* name, const char* key, double value);
AC_API int stabtab_setb(stab_t* outer, const char* name, const char* key, int flag);
AC_API int stabtab_setp(stab_t* outer, const char* name, const char* key, const void* value);

// Stores `inner` under `name`, deleting the table it replaces; the outer
// table takes over the caller's reference.  0, or 3 when memory ran out
// (then `inner` is deleted too, so it never leaks).
AC_API int stabtab_replace(stab_t* outer, const char* name, stab_t* inner);
// Merges the inner table `name` into `destination`; nothing if absent.
// 0, or 3 when memory ran out.
AC_API int stabtab_merge(stab_t* destination, stab_t* outer, const char* name);
// Removes `name` and deletes its inner table; 0, or 2 when absent.
AC_API int stabtab_remove(stab_t* outer, const char* name);
