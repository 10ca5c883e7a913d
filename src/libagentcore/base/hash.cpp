// Intrusive chained hash tables.  Items carry their own link (hash value
// and next item), so a table allocates nothing per item: only its record
// and its bucket heads.  Each table serialises its operations on its own
// mutex; destructors run after the lock is released, so an item's
// destructor may use the table.
#include "base/hash.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/msgs.h"

struct hash_s {
    uint16_t h_growable;
    uint16_t h_size;
    int h_stored;
    void** h_buckets;  // first item of each chain
    size_t h_link_offset;
    int h_replace;  // replace an item with an equal key (always set)
    int h_refcount;
    hash_fn h_hashfn;
    hash_cmp_fn h_cmpfn;
    hash_destructor_fn h_destructor;
    std::mutex h_lock;
};

namespace {

constexpr int growable_first_size = 7;
constexpr int growable_last_size = 32767;
constexpr int growth_load = 200;  // stored items per 100 buckets
constexpr int max_fixed_size = 65535;

hash_link_t* link_of(const hash_t* table, void* item)
{
    return reinterpret_cast<hash_link_t*>(static_cast<char*>(item) + table->h_link_offset);
}

// The place that points at the item with this key (a bucket head or the
// previous item's next pointer), or the null pointer ending the chain.
// Equal keys must hash equally, so other hash values are skipped unread.
void** find_slot(hash_t* table, const char* key, uint16_t hash)
{
    void** slot = &table->h_buckets[hash % table->h_size];
    while (*slot) {
        hash_link_t* link = link_of(table, *slot);
        if (link->hl_hash == hash && table->h_cmpfn(key, *slot) == 0) return slot;
        slot = &link->hl_next;
    }
    return slot;
}

bool growth_due(const hash_t* table)
{
    if (!table->h_growable || table->h_size >= growable_last_size) return false;
    return static_cast<long long>(table->h_stored) * 100 / table->h_size >= growth_load;
}

// Moves every item, chain by chain in bucket order, to the head of its new
// bucket.  Without memory for the new buckets the table keeps working at
// its old size.
void grow(hash_t* table)
{
    int size = 2 * table->h_size + 1;
    auto* buckets = static_cast<void**>(pool_zalloc(nullptr, size * sizeof(void*), AC_HERE));
    if (!buckets) {
        msgs_log_no_memory("hash table buckets");
        return;
    }
    for (int b = 0; b < table->h_size; ++b) {
        void* item = table->h_buckets[b];
        while (item) {
            hash_link_t* link = link_of(table, item);
            void* next = link->hl_next;
            void** head = &buckets[link->hl_hash % size];
            link->hl_next = *head;
            *head = item;
            item = next;
        }
    }
    // Poison the old heads so a stale pointer into them shows at once.
    std::memset(table->h_buckets, 0xB0, table->h_size * sizeof(void*));
    std::free(table->h_buckets);
    table->h_buckets = buckets;
    table->h_size = static_cast<uint16_t>(size);
}

void destroy(hash_t* table, void* item)
{
    if (item && table->h_destructor) table->h_destructor(item);
}

void hash_delete_cleanup(void* table)
{
    hash_delete(static_cast<hash_t*>(table));
}

// First item of the first non-empty bucket from `bucket` on (under lock).
void* first_from_bucket(hash_t* table, int bucket, hash_iter_t* iterp)
{
    for (; bucket < table->h_size; ++bucket) {
        if (table->h_buckets[bucket]) {
            iterp->hi_bucket = bucket;
            iterp->hi_last_item = table->h_buckets[bucket];
            return iterp->hi_last_item;
        }
    }
    iterp->hi_bucket = table->h_size;
    iterp->hi_last_item = nullptr;
    return nullptr;
}

}  // namespace

hash_t* hash_new(int size, size_t link_offset, hash_fn hashfn, hash_cmp_fn cmpfn,
                 hash_destructor_fn destructor)
{
    if (size < 0 || size > max_fixed_size) {
        msgs_log(3, "Error: Invalid hash table size %d.", size);
        return nullptr;
    }
    void* memory = pool_alloc(nullptr, sizeof(hash_t), AC_HERE);
    if (!memory) {
        msgs_log_no_memory("hash table");
        return nullptr;
    }
    hash_t* table = std::construct_at(static_cast<hash_t*>(memory));
    table->h_growable = size == 0;
    table->h_size = static_cast<uint16_t>(size == 0 ? growable_first_size : size);
    table->h_stored = 0;
    table->h_buckets =
        static_cast<void**>(pool_zalloc(nullptr, table->h_size * sizeof(void*), AC_HERE));
    if (!table->h_buckets) {
        msgs_log_no_memory("hash table buckets");
        std::destroy_at(table);
        std::free(table);
        return nullptr;
    }
    table->h_link_offset = link_offset;
    table->h_replace = 1;
    table->h_refcount = 1;
    table->h_hashfn = hashfn ? hashfn : hash_string_icase;
    table->h_cmpfn = cmpfn ? cmpfn : hash_string_comparer_icase;
    table->h_destructor = destructor;
    return table;
}

hash_t* hash_pnew(pool_t* pool, int size, size_t link_offset, hash_fn hashfn, hash_cmp_fn cmpfn,
                  hash_destructor_fn destructor)
{
    hash_t* table = hash_new(size, link_offset, hashfn, cmpfn, destructor);
    if (table && pool) pool_add_cleanup_real(pool, hash_delete_cleanup, table, AC_HERE);
    return table;
}

hash_t* hash_reference(hash_t* table)
{
    AC_ASSERT(0 != table);
    std::lock_guard guard(table->h_lock);
    ++table->h_refcount;
    return table;
}

void hash_delete(hash_t* table)
{
    if (!table) return;
    {
        std::lock_guard guard(table->h_lock);
        AC_ASSERT(0 != table->h_refcount);
        if (--table->h_refcount > 0) return;
    }
    // Last reference: nobody else can reach the table any more.
    for (int b = 0; b < table->h_size; ++b) {
        void* item = table->h_buckets[b];
        while (item) {
            void* next = link_of(table, item)->hl_next;
            destroy(table, item);
            item = next;
        }
    }
    std::free(table->h_buckets);
    std::destroy_at(table);
    std::free(table);
}

int hash_add(hash_t* table, const char* key, void* item)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != item);
    uint16_t hash = table->h_hashfn(key);
    void* old = nullptr;
    {
        std::lock_guard guard(table->h_lock);
        if (growth_due(table)) grow(table);
        hash_link_t* link = link_of(table, item);
        link->hl_hash = hash;
        void** slot = find_slot(table, key, hash);
        if (*slot) {
            // Same key: the new item takes the old one's place in its chain.
            old = *slot;
            link->hl_next = link_of(table, old)->hl_next;
            *slot = item;
        } else {
            void** head = &table->h_buckets[hash % table->h_size];
            link->hl_next = *head;
            *head = item;
            ++table->h_stored;
        }
    }
    // Adding the item that is already stored must not destroy it.
    if (old != item) destroy(table, old);
    return 0;
}

int hash_remove(hash_t* table, const char* key)
{
    AC_ASSERT(0 != table);
    uint16_t hash = table->h_hashfn(key);
    void* item;
    {
        std::lock_guard guard(table->h_lock);
        void** slot = find_slot(table, key, hash);
        item = *slot;
        if (!item) return 2;
        hash_link_t* link = link_of(table, item);
        *slot = link->hl_next;
        link->hl_next = nullptr;
        --table->h_stored;
    }
    destroy(table, item);
    return 0;
}

void* hash_get(hash_t* table, const char* key)
{
    AC_ASSERT(0 != table);
    uint16_t hash = table->h_hashfn(key);
    std::lock_guard guard(table->h_lock);
    return *find_slot(table, key, hash);
}

void* hash_first(hash_t* table, hash_iter_t* iterp)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != iterp);
    std::lock_guard guard(table->h_lock);
    return first_from_bucket(table, 0, iterp);
}

void* hash_next(hash_t* table, hash_iter_t* iterp)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != iterp);
    std::lock_guard guard(table->h_lock);
    if (iterp->hi_last_item) {
        void* next = link_of(table, iterp->hi_last_item)->hl_next;
        if (next) {
            iterp->hi_last_item = next;
            return next;
        }
    }
    return first_from_bucket(table, iterp->hi_bucket + 1, iterp);
}

void hash_apply(hash_t* table, hash_apply_fn fn, void* arg)
{
    AC_ASSERT(0 != table);
    if (!fn) return;
    hash_iter_t iter;
    void* item = hash_first(table, &iter);
    while (item) {
        // Step past the item first, so fn may remove it.
        void* next = hash_next(table, &iter);
        fn(item, arg);
        item = next;
    }
}

void hash_stat(hash_t* table, hash_stat_t* stats)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != stats);
    std::lock_guard guard(table->h_lock);
    stats->hs_size = table->h_size;
    stats->hs_buckets_used = 0;
    stats->hs_items_stored = static_cast<uint32_t>(table->h_stored);
    stats->hs_longest_chain = 0;
    for (int b = 0; b < table->h_size; ++b) {
        uint32_t chain = 0;
        for (void* item = table->h_buckets[b]; item; item = link_of(table, item)->hl_next) ++chain;
        if (chain > 0) ++stats->hs_buckets_used;
        if (chain > stats->hs_longest_chain) stats->hs_longest_chain = chain;
    }
}
