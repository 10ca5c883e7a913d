// Growable arrays of item pointers.  An array owns its items only through
// its optional destructor, which it calls whenever it drops an item.  Slots
// past the last item hold the array's null item (0x80818283 unless changed
// with array_set_opts), so array_get past the end and the end of an
// iteration return array_null(array), never a real item: compare results
// against array_null(array), not against null.  Arrays carry no lock; the
// owner serialises access.
//
// Results: 0 success, 1 bad index or argument, 3 out of memory.  A failed
// growth leaves the array as it was.
#pragma once

#include "agentcore.h"
#include "base/pool.h"

struct array_s;
typedef struct array_s array_t;

// The default null item.
#define ARRAY_NULL_ITEM ((void*)(uintptr_t)0x80818283u)

typedef void (*array_destructor_fn)(void* item);
typedef void (*array_apply_fn)(void* item, void* arg);
// Nonzero keeps the item (array_grep).
typedef int (*array_pred_fn)(void* item, void* arg);
// Comparisons receive the addresses of the two slots (as qsort does).
typedef int (*array_cmp_fn)(const void* a, const void* b);
typedef int (*array_cmp1_fn)(const void* a, const void* b, void* p);
typedef int (*array_cmp2_fn)(const void* a, const void* b, void* p, void* q);
// The key string an item is known by (array_uniq, array_remove_multiple).
typedef const char* (*array_keyof_fn)(const void* item);

typedef struct array_opts_s {
    void* ao_null_item;
} array_opts_t;

// New empty array (no storage until the first item).  array_pnew registers
// array_delete with the pool.  Null when memory ran out.
AC_API array_t* array_new(array_destructor_fn destructor);
AC_API array_t* array_pnew(pool_t* pool, array_destructor_fn destructor);
AC_API array_t* array_reference(array_t* array);
// Drops a reference; the last one destroys every item in index order and
// frees the array.  A null array is ignored.
AC_API void array_delete(array_t* array);
// Destroys the items from the last to the first; capacity stays.
AC_API void array_empty(array_t* array);

// Stores item at index 0..size (size appends); replacing an item destroys
// the old one.
AC_API int array_set(array_t* array, int index, void* item);
AC_API int array_append(array_t* array, void* item);
AC_API int array_push(array_t* array, void* item);
// Appends the items given until one equals array_null(array), which ends
// the list; stops at the first failure and returns its code.
AC_API int array_append_many(array_t* array, ...);
// Moves every item of b to the end of a, leaving b empty (a != b).
AC_API int array_cat(array_t* a, array_t* b);

AC_API void* array_get(array_t* array, int index);
// Overwrites an existing slot without destroying the old item.
AC_API int array_replace(array_t* array, int index, void* item);
AC_API int array_swap(array_t* array, int i, int j);
// Removes the first slot holding exactly this pointer (nothing destroyed);
// returns it, or array_null(array) when absent.
AC_API void* array_remove(array_t* array, void* item);
AC_API void* array_pop(array_t* array);
AC_API void* array_shift(array_t* array);
AC_API int array_unshift(array_t* array, void* item);

// Index iteration; the cursor is the current index.
AC_API void* array_first(array_t* array, int* cursor);
AC_API void* array_next(array_t* array, int* cursor);
AC_API void array_apply(array_t* array, array_apply_fn fn, void* arg);

// Keeps the items start..end inclusive (start clamped to 0, end to the
// last item).  Items after end are destroyed; items before start are taken
// out without the destructor (the caller has them).
AC_API int array_extract(array_t* array, int start, int end);
// New array (orig's destructor) of the items pred keeps, in order; the
// others are destroyed and orig is deleted.  Null when memory ran out, in
// which case orig is left untouched.
AC_API array_t* array_grep(array_t* orig, array_pred_fn pred, void* arg);
// -1 / 1 when a has fewer / more items than b; otherwise sorts both with
// cmp and returns the first nonzero comparison of matching items, or 0.
AC_API int array_compare_0(array_t* a, array_t* b, array_cmp_fn cmp);
// Stable sorts.  A null cmp compares the items as strings ignoring case.
// array_sort_1 and array_sort_2 are serialised process-wide.
AC_API void array_sort_0(array_t* array, array_cmp_fn cmp);
AC_API void array_sort_1(array_t* array, array_cmp1_fn cmp, void* p);
AC_API void array_sort_2(array_t* array, array_cmp2_fn cmp, void* p, void* q);
// Removes (and destroys) every item whose key was already seen earlier,
// keys compared ignoring case; the first of each key stays, order is kept.
AC_API int array_uniq(array_t* array, array_keyof_fn keyof);
// Removes (and destroys) every item whose key, ignoring case, is the key of
// an item of `remove`.
AC_API int array_remove_multiple(array_t* array, array_t* remove, array_keyof_fn keyof);
// The key function for arrays of strings: the item itself.
AC_API const char* array_string_keyof(const void* item);

AC_API int array_size(array_t* array);
AC_API void* array_null(array_t* array);
AC_API array_destructor_fn array_destructor(array_t* array);
// The raw slots: array_size items, then null items.
AC_API void** array_items(array_t* array);
AC_API void array_get_opts(array_t* array, array_opts_t* opts);
AC_API void array_set_opts(array_t* array, const array_opts_t* opts);
