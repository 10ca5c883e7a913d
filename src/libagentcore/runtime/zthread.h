// Threads, locks, condition variables, thread-local values, once-controls
// and named semaphores.  Results are 0 for success unless stated otherwise.
#pragma once

#include "agentcore.h"

typedef struct zthread_once_s {
    int zo_counter;
    volatile int zo_done;
} zthread_once_t;
#define ZTHREAD_ONCE_INIT \
    {                     \
        0, 0              \
    }

typedef struct zthread_mutex_s zthread_mutex_s;
typedef struct zthread_rmutex_s zthread_rmutex_s;
typedef struct zthread_cond_s zthread_cond_s;
typedef struct zthread_local_s zthread_local_s;
typedef struct zthread_s zthread_s;
typedef struct zthread_sem_s zthread_sem_s;

typedef void (*zthread_once_fn)(void);
typedef int (*zthread_fn)(void* arg);
typedef void (*zthread_local_destructor)(void* value);

AC_API int zthread_once(zthread_once_t* once, zthread_once_fn func);
AC_API unsigned long zthread_id(void);

AC_API zthread_mutex_s* zthread_mutex_new(void);
AC_API void zthread_mutex_delete(zthread_mutex_s* mutex);
AC_API int zthread_mutex_lock(zthread_mutex_s* mutex);
AC_API int zthread_mutex_trylock(zthread_mutex_s* mutex);
// Only the owner can unlock; from any other thread it does nothing and fails.
AC_API int zthread_mutex_unlock(zthread_mutex_s* mutex);

AC_API zthread_rmutex_s* zthread_rmutex_new(void);
AC_API void zthread_rmutex_delete(zthread_rmutex_s* mutex);
AC_API int zthread_rmutex_lock(zthread_rmutex_s* mutex);
AC_API int zthread_rmutex_trylock(zthread_rmutex_s* mutex);
AC_API int zthread_rmutex_unlock(zthread_rmutex_s* mutex);

AC_API zthread_cond_s* zthread_cond_new(void);
AC_API void zthread_cond_delete(zthread_cond_s* cond);
AC_API int zthread_cond_wait(zthread_cond_s* cond, zthread_mutex_s* mutex);
// 0 woken, 2 timed out, 1 error (including a caller that does not hold mutex).
// A negative limit waits without one.  The mutex is held again on return.
AC_API int zthread_cond_timedwait(zthread_cond_s* cond, zthread_mutex_s* mutex, long milliseconds);
AC_API int zthread_cond_signal(zthread_cond_s* cond);
// Returns once every current waiter has taken its wake-up.
AC_API int zthread_cond_broadcast(zthread_cond_s* cond);

AC_API zthread_local_s* zthread_local_new(zthread_local_destructor destructor);
AC_API void zthread_local_delete(zthread_local_s* key);
AC_API int zthread_local_set(zthread_local_s* key, void* value);
AC_API void* zthread_local_get(zthread_local_s* key);

AC_API zthread_s* zthread_create(zthread_fn func, void* arg);
AC_API int zthread_detach(zthread_s* thread);
AC_API int zthread_join(zthread_s* thread, int* exit_code);
AC_API zthread_s* zthread_self(void);

// Named semaphores are shared by every process on the host under the name
// "/tvx-<name>"; the maximum count is 0x7fffffff.
AC_API zthread_sem_s* zthread_sem_open(const char* name, unsigned initial_count);
AC_API int zthread_sem_wait(zthread_sem_s* sem);
// Adds n (n > 0); nonzero on success.
AC_API int zthread_sem_post(zthread_sem_s* sem, unsigned n);
AC_API void zthread_sem_close(zthread_sem_s* sem);
// 1 when this process created the semaphore, 0 when it opened an existing one.
AC_API int zthread_sem_created(zthread_sem_s* sem);
// A named semaphore outlives its last opener until it is unlinked; the
// next open then creates a fresh one.  0 on success.
AC_API int zthread_sem_unlink(const char* name);
