// Work queues: items served first in, first out by an elastic pool of
// worker threads with a maximum parallelism and an idle time-out.
#pragma once

#include "agentcore.h"

typedef struct zworkq_s zworkq_s;
typedef void (*zworkq_fn)(void* item);

AC_API zworkq_s* zworkq_new(unsigned max_parallelism, long idle_timeout_ms, zworkq_fn engine,
                            zworkq_fn done);
// 0 when queued (3 when out of memory).  Items added while the queue is
// being deleted are handed to the done function only.
AC_API int zworkq_add(zworkq_s* queue, void* item);
AC_API unsigned long zworkq_length(zworkq_s* queue);
AC_API int zworkq_available(zworkq_s* queue);
AC_API int zworkq_set_max_parallelism(zworkq_s* queue, unsigned n);
// 0 when the condition holds, 2 when the time ran out; 0 ms = no limit.
AC_API int zworkq_wait_for_empty(zworkq_s* queue, long milliseconds);
AC_API int zworkq_wait_until_not_full(zworkq_s* queue, long milliseconds);
// Waits for the items in process; queued items go to the done function
// without the engine.  The fast form first calls abort on each item in
// process so its engine can return early.
AC_API void zworkq_delete(zworkq_s* queue);
AC_API void zworkq_delete_fast(zworkq_s* queue, zworkq_fn abort);
