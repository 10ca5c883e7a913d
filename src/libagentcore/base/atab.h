// Array tables: string keys to arrays of items.  The arrays are created on
// first append with the table's item destructor and deleted with the table
// or their key.  Keys compare as in string tables (ignoring case unless
// key_flags has STAB_CASE_SENSITIVE) and enumerate in the same order.
// Reference-counted; key lookups are serialised by the table, the arrays
// themselves are not locked.
//
// atab_set / atab_append results: 0, 1 when memory ran out, 2 on any other
// failure (null key or array).
#pragma once

#include "agentcore.h"
#include "base/array.h"
#include "base/hash.h"

struct atab_s;
typedef struct atab_s atab_t;

typedef hash_iter_t atab_iter_t;
typedef void (*atab_apply_fn)(const char* key, void* item, void* arg);

// Null when memory ran out.
AC_API atab_t* atab_new(array_destructor_fn item_destructor);
AC_API atab_t* atab_new2(array_destructor_fn item_destructor, int key_flags);
AC_API atab_t* atab_reference(atab_t* table);
// Drops a reference; the last one deletes every array.  Null is ignored.
AC_API void atab_delete(atab_t* table);

// The key's array (owned by the table), or null.
AC_API array_t* atab_get(atab_t* table, const char* key);
// Stores the array under key (the table takes this reference); a previous
// array of the key is deleted.
AC_API int atab_set(atab_t* table, const char* key, array_t* array);
AC_API int atab_append(atab_t* table, const char* key, void* item);
// Deletes the key and its array; 0, or 2 when absent.
AC_API int atab_remove(atab_t* table, const char* key);
// New array of key copies (it frees them), or null when memory ran out.
AC_API array_t* atab_keys(atab_t* table);
// Keys in table order; null at the end.
AC_API const char* atab_first(atab_t* table, atab_iter_t* iter);
AC_API const char* atab_next(atab_t* table, atab_iter_t* iter);
// fn(key, item, arg) for every item of every key.
AC_API void atab_apply(atab_t* table, atab_apply_fn fn, void* arg);
// Null key: the number of keys; else the key's item count (0 if absent).
AC_API int atab_size(atab_t* table, const char* key);
