// Memory pools: a pool is a list of cleanup registrations.  Allocations are
// ordinary heap blocks whose release is registered; deleting the pool runs
// every cleanup in registration order.  The null pool means "untracked" for
// allocations and "the process-wide global pool" for everything else.
#pragma once

#include "agentcore.h"

struct pool_s;
typedef struct pool_s pool_t;
typedef void (*pool_cleanup_fn)(void* data);

AC_API pool_t* pool_new(void);
AC_API void pool_delete(pool_t* pool);
AC_API pool_t* pool_default(void);
AC_API void pool_default_free(void* block);
AC_API void pool_default_config_sleep(int retry, int milliseconds);

AC_API void* pool_alloc(pool_t* pool, size_t size, const char* file, int line);
AC_API void* pool_zalloc(pool_t* pool, size_t size, const char* file, int line);
AC_API void* pool_realloc(pool_t* pool, void* block, size_t size, const char* file, int line);
AC_API char* pstrdup(pool_t* pool, const char* string, const char* file, int line);
AC_API char* pstrndup(pool_t* pool, const char* string, size_t length, const char* file, int line);

AC_API void pool_add_cleanup_real(pool_t* pool, pool_cleanup_fn routine, void* data,
                                  const char* file, int line);
#define pool_add_cleanup(pool, routine, data) \
    pool_add_cleanup_real((pool), (routine), (data), AC_HERE)
AC_API void pool_remove_cleanup(pool_t* pool, pool_cleanup_fn routine, void* data);
AC_API int pool_release(pool_t* pool, void* block);
AC_API void pool_free(pool_t* pool, void* block);
AC_API int pool_size(pool_t* pool);
AC_API void pool_dump(pool_t* pool);

// Ready-made cleanup routines.
AC_API void pool_cleanup_string(void* string_address);
AC_API void pool_cleanup_stab(void* stab_address);
AC_API void pool_cleanup_array(void* array_address);
AC_API void pool_cleanup_hash(void* hash_address);
AC_API void pool_cleanup_file(void* path);
AC_API void pool_cleanup_file_and_name(void* path);

// Convenience forms that record the caller's own file and line.
#define PALLOC(pool, size) pool_alloc((pool), (size), AC_HERE)
#define PZALLOC(pool, size) pool_zalloc((pool), (size), AC_HERE)
#define PREALLOC(pool, block, size) pool_realloc((pool), (block), (size), AC_HERE)
#define PSTRDUP(pool, s) pstrdup((pool), (s), AC_HERE)
#define PSTRNDUP(pool, s, n) pstrndup((pool), (s), (n), AC_HERE)
