// Intrusive chained hash tables.  Every stored item embeds a hash_link_t at
// the link offset given at creation, and starts with a pointer to its key
// string (what the default comparisons read).  Each table has its own lock
// and a reference count; add, remove, get, stat and each iteration step are
// serialised on it.  Iteration runs through the buckets in index order and
// each chain from its head.
//
// Results: 0 success, 2 not found (hash_remove).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agentcore.h"
#include "base/pool.h"

struct hash_s;
typedef struct hash_s hash_t;

// Embedded in each item: the key's hash (kept for rehashing) and the next
// item of the chain.
typedef struct hash_link_s {
    uint16_t hl_hash;
    void* hl_next;
} hash_link_t;

typedef uint16_t (*hash_fn)(const char* key);
// 0 when the key is the item's key.
typedef int (*hash_cmp_fn)(const char* key, const void* item);
typedef void (*hash_destructor_fn)(void* item);
typedef void (*hash_apply_fn)(void* item, void* arg);

typedef struct hash_iter_s {
    int hi_bucket;
    void* hi_last_item;
} hash_iter_t;

typedef struct hash_stat_s {
    uint16_t hs_size;
    uint16_t hs_buckets_used;
    uint32_t hs_items_stored;
    uint32_t hs_longest_chain;
} hash_stat_t;

// Size 0 makes a growable table (7 buckets, growing 15, 31, ... 32767 as
// it fills); 1..65535 a fixed one of that many buckets.  Null hashfn and
// cmpfn select hash_string_icase and hash_string_comparer_icase.
// hash_pnew registers hash_delete with the pool.  Null on a bad size or
// when memory ran out.
AC_API hash_t* hash_new(int size, size_t link_offset, hash_fn hashfn, hash_cmp_fn cmpfn,
                        hash_destructor_fn destructor);
AC_API hash_t* hash_pnew(pool_t* pool, int size, size_t link_offset, hash_fn hashfn,
                         hash_cmp_fn cmpfn, hash_destructor_fn destructor);
AC_API hash_t* hash_reference(hash_t* table);
// Drops a reference; the last one destroys every item (iteration order)
// and frees the table.  A null table is ignored.
AC_API void hash_delete(hash_t* table);

// Stores item under key.  An item with an equal key is replaced in place
// and destroyed; a new key goes to the head of its bucket's chain.
AC_API int hash_add(hash_t* table, const char* key, void* item);
// Unlinks and destroys the item with this key; 0, or 2 when absent.
AC_API int hash_remove(hash_t* table, const char* key);
AC_API void* hash_get(hash_t* table, const char* key);

// Null at the end.  The current item may be removed (hash_remove) only
// with hash_apply, which steps past it first.
AC_API void* hash_first(hash_t* table, hash_iter_t* iterp);
AC_API void* hash_next(hash_t* table, hash_iter_t* iterp);
AC_API void hash_apply(hash_t* table, hash_apply_fn fn, void* arg);
AC_API void hash_stat(hash_t* table, hash_stat_t* stats);

// The 16-bit weighted string hash over at most the first 128 bytes; the
// icase forms fold A-Z to lower case first.
AC_API uint16_t hash_stringn(const char* key, size_t len);
AC_API uint16_t hash_string(const char* key);
AC_API uint16_t hash_string_icasen(const char* key, size_t len);
AC_API uint16_t hash_string_icase(const char* key);
// Compare key with the key string the item starts with; 0 when equal.
AC_API int hash_string_comparer(const char* key, const void* item);
AC_API int hash_string_comparer_icase(const char* key, const void* item);
