// Priority queues: a binary heap of item pointers over an array.  cmp(a, b)
// is positive when a ranks above b; ties never move an item.  Without a
// comparison the queue is a plain first-in first-out array.  No lock; the
// owner serialises access.
#pragma once

#include "agentcore.h"
#include "base/array.h"

struct priq_s;
typedef struct priq_s priq_t;

typedef int (*priq_cmp_fn)(const void* a, const void* b);

// Null when memory ran out.
AC_API priq_t* priq_new(priq_cmp_fn cmp, array_destructor_fn destructor);
// Deletes the array with its items, then the queue.  Null is ignored.
AC_API void priq_delete(priq_t* queue);
// 0, or 3 when memory ran out.
AC_API int priq_insert(priq_t* queue, void* item);
// The top item, or null when empty.
AC_API void* priq_top(priq_t* queue);
AC_API void* priq_extract_top(priq_t* queue);
// Destroys the top and puts item in its place (appends when empty).
AC_API int priq_replace_top(priq_t* queue, void* item);
// cmp(top, item); 0 without a comparison or when empty.
AC_API int priq_compare_top(priq_t* queue, void* item);
// The underlying array, in heap order (owned by the queue).
AC_API array_t* priq_to_array(priq_t* queue);
AC_API priq_cmp_fn priq_comparator(priq_t* queue);
AC_API int priq_size(priq_t* queue);
