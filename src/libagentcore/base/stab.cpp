// String tables: the table itself, its entries, lookup, enumeration and the
// whole-table operations.
//
// A table is a chained hash table with a fixed 101 buckets.  A new key goes
// to the head of its bucket's chain and enumeration walks the buckets in
// index order, so the order of keys is fixed by the key set and the order
// of insertion; it shows in encoded tables, HTTP headers and API outputs
// and must stay stable across releases.
#include <regex.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "base/array.h"
#include "base/hash.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace {

// Keys and values shorter than this live inside the entry itself, which
// saves a second heap block for the common short option names and values.
constexpr size_t kInline = 32;

struct Entry {
    char* key;
    char key_buf[kInline];
    char* st_value;
    char value_buf[kInline];
    char16_t* wide;  // the value as UTF-16, made on the first wide read
    stab_value_destructor_fn destructor;
    uint16_t hash;
    Entry* next;
};

// A value destructor taken off an entry, to be run once the lock is gone
// (it may well delete another table).
struct PendingDestructor {
    stab_value_destructor_fn fn = nullptr;
    void* value = nullptr;
    void run() const
    {
        if (fn && value) fn(value);
    }
};

}  // namespace

struct stab_s {
    std::mutex lock;
    int refcount = 1;
    bool case_sensitive = false;
    Entry* buckets[STAB_BUCKETS] = {};
    // One bit per bucket that holds entries, so walks over a small table
    // (deletion, emptying, enumeration) skip the empty buckets.
    uint64_t used[(STAB_BUCKETS + 63) / 64] = {};
    // Emptied entries kept by stab_detail::recycle for the next adds, so a
    // table refilled over and over (the HTTP server's per-request tables)
    // does not go to the heap for every key.
    Entry* spare = nullptr;
    int spare_count = 0;
};

namespace {

// The buckets follow the hash tables' weighted string hash, which fixes the
// iteration order that shows in encoded tables.
uint16_t hash_key(const stab_t* table, const char* key)
{
    return table->case_sensitive ? hash_string(key) : hash_string_icase(key);
}

bool same_key(const stab_t* table, const char* a, const char* b)
{
    if (table->case_sensitive) return std::strcmp(a, b) == 0;
    return stab_detail::compare_icase(a, b) == 0;
}

Entry** bucket_of(stab_t* table, uint16_t hash)
{
    return &table->buckets[hash % STAB_BUCKETS];
}

void mark_used(stab_t* table, int bucket)
{
    table->used[bucket / 64] |= uint64_t{1} << (bucket % 64);
}

// Clears the bucket's bit when its chain has become empty.
void mark_if_empty(stab_t* table, int bucket)
{
    if (!table->buckets[bucket]) table->used[bucket / 64] &= ~(uint64_t{1} << (bucket % 64));
}

// The first bucket from index on that holds entries, or STAB_BUCKETS.
int next_used(const stab_t* table, int bucket)
{
    while (bucket < STAB_BUCKETS) {
        const uint64_t bits = table->used[bucket / 64] >> (bucket % 64);
        if (bits) return bucket + __builtin_ctzll(bits);
        bucket = (bucket / 64 + 1) * 64;
    }
    return STAB_BUCKETS;
}

// Finds the link that points at the entry for key (or at the null ending
// the chain), so callers can both read and unlink.  Lock held.
Entry** find_link(stab_t* table, const char* key, uint16_t hash)
{
    Entry** link = bucket_of(table, hash);
    while (*link && !((*link)->hash == hash && same_key(table, (*link)->key, key))) {
        link = &(*link)->next;
    }
    return link;
}

Entry* find(stab_t* table, const char* key)
{
    return *find_link(table, key, hash_key(table, key));
}

// Copies text into the inline buffer when it fits, else onto the heap.
// Null when the heap copy failed.
char* store_text(const char* text, char* inline_buf)
{
    size_t len = std::strlen(text);
    if (len < kInline) {
        std::memcpy(inline_buf, text, len + 1);
        return inline_buf;
    }
    return PSTRNDUP(nullptr, text, len);
}

void free_text(char* text, const char* inline_buf)
{
    if (text != inline_buf) pool_free(nullptr, text);
}

PendingDestructor take_destructor(Entry* entry)
{
    PendingDestructor pending{entry->destructor, nullptr};
    entry->destructor = nullptr;
    if (pending.fn) pending.value = stab_detail::parse_pointer(entry->st_value);
    return pending;
}

// Replaces the entry's value.  On a failed copy the value is left empty
// rather than stale, and false is returned.
bool set_value(Entry* entry, const char* value)
{
    pool_free(nullptr, entry->wide);
    entry->wide = nullptr;
    char* old = entry->st_value;
    char* copy = store_text(value, entry->value_buf);
    if (old != entry->value_buf && old != copy) pool_free(nullptr, old);
    if (!copy) {
        entry->value_buf[0] = '\0';
        entry->st_value = entry->value_buf;
        return false;
    }
    entry->st_value = copy;
    return true;
}

Entry* new_entry(stab_t* table, const char* key, uint16_t hash)
{
    Entry* entry = table->spare;
    if (entry) {
        table->spare = entry->next;
        --table->spare_count;
        entry->next = nullptr;
    } else {
        entry = static_cast<Entry*>(PZALLOC(nullptr, sizeof(Entry)));
    }
    if (!entry) return nullptr;
    entry->key = store_text(key, entry->key_buf);
    if (!entry->key) {
        pool_free(nullptr, entry);
        return nullptr;
    }
    entry->value_buf[0] = '\0';
    entry->st_value = entry->value_buf;
    entry->hash = hash;
    return entry;
}

// Frees an unlinked entry; its value destructor must have been taken off.
void free_entry(Entry* entry)
{
    free_text(entry->key, entry->key_buf);
    free_text(entry->st_value, entry->value_buf);
    pool_free(nullptr, entry->wide);
    pool_free(nullptr, entry);
}

void destroy_entry(Entry* entry)
{
    PendingDestructor pending = take_destructor(entry);
    free_entry(entry);
    pending.run();
}

// Adds key, value pairs until a null key or value; the table is deleted
// and null returned when memory runs out.
stab_t* add_pairs(stab_t* table, const char* key, va_list pairs)
{
    while (table && key) {
        const char* value = va_arg(pairs, const char*);
        if (!value) break;
        if (stab_add(table, key, value) != 0) {
            stab_delete(table);
            return nullptr;
        }
        key = va_arg(pairs, const char*);
    }
    return table;
}

void delete_for_pool(void* table)
{
    stab_delete(static_cast<stab_t*>(table));
}

stab_t* create(int flags)
{
    void* block = PALLOC(nullptr, sizeof(stab_t));
    if (!block) {
        msgs_log_no_memory("string table");
        return nullptr;
    }
    stab_t* table = new (block) stab_t;
    table->case_sensitive = (flags & STAB_CASE_SENSITIVE) != 0;
    return table;
}

// Unlinks every entry for which pred holds and returns them as a chain, so
// they can be destroyed without the lock.  Lock held.
template <typename Pred>
Entry* unlink_if(stab_t* table, Pred pred)
{
    Entry* removed = nullptr;
    for (int bucket = next_used(table, 0); bucket < STAB_BUCKETS;
         bucket = next_used(table, bucket + 1)) {
        Entry** link = &table->buckets[bucket];
        while (*link) {
            Entry* entry = *link;
            if (pred(entry)) {
                *link = entry->next;
                entry->next = removed;
                removed = entry;
            } else {
                link = &entry->next;
            }
        }
        mark_if_empty(table, bucket);
    }
    return removed;
}

int destroy_chain(Entry* chain)
{
    int count = 0;
    while (chain) {
        Entry* next = chain->next;
        destroy_entry(chain);
        chain = next;
        ++count;
    }
    return count;
}

Entry* first_from(stab_t* table, int bucket, stab_iter_t* iter)
{
    bucket = next_used(table, bucket);
    if (bucket < STAB_BUCKETS) {
        iter->si_bucket = bucket;
        iter->si_last_item = table->buckets[bucket];
        return table->buckets[bucket];
    }
    iter->si_bucket = STAB_BUCKETS;
    iter->si_last_item = nullptr;
    return nullptr;
}

}  // namespace

namespace {

// put with the key's hash for the table known (or -1 to work it out).
int put_hashed(stab_t* table, const char* key, int known_hash, const char* value,
               stab_value_destructor_fn destructor)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != key);
    AC_ASSERT(0 != value);
    PendingDestructor pending;
    int result = 0;
    {
        std::lock_guard guard(table->lock);
        const uint16_t hash =
            known_hash >= 0 ? static_cast<uint16_t>(known_hash) : hash_key(table, key);
        Entry** link = find_link(table, key, hash);
        Entry* entry = *link;
        if (entry) {
            pending = take_destructor(entry);
        } else {
            entry = new_entry(table, key, hash);
            if (!entry) {
                msgs_log_no_memory("string table entry");
                return 3;
            }
            Entry** head = bucket_of(table, hash);
            entry->next = *head;
            *head = entry;
            mark_used(table, hash % STAB_BUCKETS);
        }
        if (set_value(entry, value)) {
            entry->destructor = destructor;
        } else {
            msgs_log_no_memory("string table value");
            result = 3;
        }
    }
    pending.run();
    return result;
}

int known_hash(const stab_t* table, const stab_detail::Key& key)
{
    return table->case_sensitive ? key.exact : key.icase;
}

}  // namespace

int stab_detail::put(stab_t* table, const char* key, const char* value,
                     stab_value_destructor_fn destructor)
{
    return put_hashed(table, key, -1, value, destructor);
}

stab_detail::Key::Key(const char* text)
    : text(text), icase(hash_string_icase(text)), exact(hash_string(text))
{
}

int stab_detail::put(stab_t* table, const Key& key, const char* value)
{
    AC_ASSERT(0 != table);
    return put_hashed(table, key.text, known_hash(table, key), value, nullptr);
}

const char* stab_detail::get(stab_t* table, const Key& key, const char* def)
{
    if (!table) return def;
    std::lock_guard guard(table->lock);
    Entry* entry = *find_link(table, key.text, static_cast<uint16_t>(known_hash(table, key)));
    return entry ? entry->st_value : def;
}

AC_API stab_t* stab_new(const char* key, ...)
{
    va_list pairs;
    va_start(pairs, key);
    stab_t* table = add_pairs(create(0), key, pairs);
    va_end(pairs);
    return table;
}

AC_API stab_t* stab_pnew(pool_t* pool, ...)
{
    va_list pairs;
    va_start(pairs, pool);
    stab_t* table = create(0);
    table = add_pairs(table, va_arg(pairs, const char*), pairs);
    va_end(pairs);
    if (table && pool) pool_add_cleanup(pool, delete_for_pool, table);
    return table;
}

AC_API stab_t* stab_new2(int flags, ...)
{
    va_list pairs;
    va_start(pairs, flags);
    stab_t* table = create(flags);
    table = add_pairs(table, va_arg(pairs, const char*), pairs);
    va_end(pairs);
    return table;
}

AC_API stab_t* stab_pnew2(pool_t* pool, int flags, ...)
{
    va_list pairs;
    va_start(pairs, flags);
    stab_t* table = create(flags);
    table = add_pairs(table, va_arg(pairs, const char*), pairs);
    va_end(pairs);
    if (table && pool) pool_add_cleanup(pool, delete_for_pool, table);
    return table;
}

AC_API stab_t* stab_reference(stab_t* table)
{
    AC_ASSERT(0 != table);
    std::lock_guard guard(table->lock);
    ++table->refcount;
    return table;
}

AC_API void stab_delete(stab_t* table)
{
    if (!table) return;
    Entry* chain = nullptr;
    {
        std::lock_guard guard(table->lock);
        AC_ASSERT(0 != table->refcount);
        if (--table->refcount > 0) return;
        chain = unlink_if(table, [](Entry*) { return true; });
    }
    for (Entry* spare = table->spare; spare;) {
        Entry* next = spare->next;
        pool_free(nullptr, spare);
        spare = next;
    }
    table->~stab_s();
    pool_free(nullptr, table);
    destroy_chain(chain);
}

AC_API int stab_add(stab_t* table, const char* key, const char* value)
{
    return stab_detail::put(table, key, value, nullptr);
}

AC_API int stab_remove(stab_t* table, const char* key)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != key);
    Entry* entry = nullptr;
    {
        std::lock_guard guard(table->lock);
        const uint16_t hash = hash_key(table, key);
        Entry** link = find_link(table, key, hash);
        entry = *link;
        if (!entry) return 2;
        *link = entry->next;
        mark_if_empty(table, hash % STAB_BUCKETS);
    }
    destroy_entry(entry);
    return 0;
}

AC_API const char* stab_get_def(stab_t* table, const char* key, const char* def)
{
    if (!table || !key) return def;
    std::lock_guard guard(table->lock);
    Entry* entry = find(table, key);
    return entry ? entry->st_value : def;
}

AC_API const char* stab_get(stab_t* table, const char* key)
{
    return stab_get_def(table, key, "");
}

AC_API const char16_t* stab_getw_def(stab_t* table, const char* key, const char16_t* def)
{
    if (!table || !key) return def;
    std::lock_guard guard(table->lock);
    Entry* entry = find(table, key);
    if (!entry) return def;
    if (!entry->wide) entry->wide = str_a2w(entry->st_value);
    // A value that is not valid UTF-8 has no wide form.
    return entry->wide ? entry->wide : def;
}

AC_API const char16_t* stab_getw(stab_t* table, const char* key)
{
    return stab_getw_def(table, key, u"");
}

AC_API const char* stab_key(stab_t* table, const char* key)
{
    if (!table || !key) return nullptr;
    std::lock_guard guard(table->lock);
    Entry* entry = find(table, key);
    return entry ? entry->key : nullptr;
}

AC_API const char* stab_first(stab_t* table, stab_iter_t* iter)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != iter);
    std::lock_guard guard(table->lock);
    Entry* entry = first_from(table, 0, iter);
    return entry ? entry->key : nullptr;
}

AC_API const char* stab_next(stab_t* table, stab_iter_t* iter)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != iter);
    std::lock_guard guard(table->lock);
    auto* last = static_cast<Entry*>(iter->si_last_item);
    if (!last) return nullptr;
    if (last->next) {
        iter->si_last_item = last->next;
        return last->next->key;
    }
    Entry* entry = first_from(table, iter->si_bucket + 1, iter);
    return entry ? entry->key : nullptr;
}

AC_API int stab_size(stab_t* table)
{
    if (!table) return 0;
    std::lock_guard guard(table->lock);
    int count = 0;
    for (const Entry* head : table->buckets) {
        for (const Entry* e = head; e; e = e->next) ++count;
    }
    return count;
}

namespace {

void free_key_copy(void* key)
{
    pool_free(nullptr, key);
}

}  // namespace

AC_API array_t* stab_keys(stab_t* table)
{
    AC_ASSERT(0 != table);
    array_t* keys = array_new(free_key_copy);
    if (!keys) {
        msgs_log_no_memory("string table keys");
        return nullptr;
    }
    std::lock_guard guard(table->lock);
    for (const Entry* head : table->buckets) {
        for (const Entry* e = head; e; e = e->next) {
            char* copy = PSTRDUP(nullptr, e->key);
            if (!copy || array_append(keys, copy) != 0) {
                pool_free(nullptr, copy);
                array_delete(keys);
                msgs_log_no_memory("string table keys");
                return nullptr;
            }
        }
    }
    return keys;
}

namespace {

// Owns a compiled expression.
struct Regex {
    regex_t re;
    int status;
    explicit Regex(const char* expression)
        : status(regcomp(&re, expression, REG_EXTENDED | REG_ICASE | REG_NOSUB))
    {
    }
    ~Regex()
    {
        if (status == 0) regfree(&re);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
};

}  // namespace

AC_API array_t* stab_match_keys(stab_t* table, const char* expression, char** message)
{
    AC_ASSERT(0 != table);
    AC_ASSERT(0 != expression);
    Regex regex(expression);
    if (regex.status != 0) {
        if (message) {
            char error[256];
            regerror(regex.status, &regex.re, error, sizeof error);
            *message = str_sprintf("Invalid regular expression: %s: %s", expression, error);
        }
        return nullptr;
    }
    array_t* keys = array_new(nullptr);
    if (!keys) {
        msgs_log_no_memory("matching keys");
        return nullptr;
    }
    std::lock_guard guard(table->lock);
    for (Entry* head : table->buckets) {
        for (Entry* e = head; e; e = e->next) {
            if (regexec(&regex.re, e->key, 0, nullptr, 0) != 0) continue;
            if (array_append(keys, e->key) != 0) {
                array_delete(keys);
                msgs_log_no_memory("matching keys");
                return nullptr;
            }
        }
    }
    return keys;
}

AC_API int stab_merge(stab_t* destination, stab_t* source)
{
    AC_ASSERT(0 != destination);
    if (!source || source == destination) return 0;
    // Step by step, each under its own table's lock: holding both locks at
    // once could deadlock against a merge the other way round.
    stab_iter_t iter;
    for (const char* key = stab_first(source, &iter); key; key = stab_next(source, &iter)) {
        int result = stab_add(destination, key, stab_get(source, key));
        if (result != 0) return result;
    }
    return 0;
}

AC_API int stab_prune(stab_t* table)
{
    AC_ASSERT(0 != table);
    Entry* removed = nullptr;
    {
        std::lock_guard guard(table->lock);
        removed = unlink_if(table, [](Entry* e) { return e->st_value[0] == '\0'; });
    }
    return destroy_chain(removed);
}

AC_API char* stab_debug_contents(stab_t* table)
{
    AC_ASSERT(0 != table);
    stab_detail::Buffer out;
    std::lock_guard guard(table->lock);
    for (const Entry* head : table->buckets) {
        for (const Entry* e = head; e; e = e->next) {
            if (!out.append("\n") || !out.append(e->key) || !out.append(" = \"") ||
                !out.append(e->st_value) || !out.append("\"")) {
                msgs_log_no_memory("string table contents");
                return nullptr;
            }
        }
    }
    return out.length() ? out.release() : nullptr;
}

// ---- Reuse by the library ----------------------------------------------------------

namespace {

// At most this many emptied entries are kept per table: a request with a
// thousand headers must not leave its table holding them for good.
constexpr int kMaxSpare = 32;

// Empties an entry for reuse: its texts go, its block stays.
void empty_entry(Entry* entry)
{
    free_text(entry->key, entry->key_buf);
    free_text(entry->st_value, entry->value_buf);
    pool_free(nullptr, entry->wide);
    entry->key = nullptr;
    entry->st_value = nullptr;
    entry->wide = nullptr;
}

}  // namespace

bool stab_detail::recycle(stab_t* table)
{
    AC_ASSERT(0 != table);
    // Entries whose values have destructors are destroyed as usual, after
    // the lock is gone (a destructor may delete another table).
    Entry* destroyed = nullptr;
    {
        std::lock_guard guard(table->lock);
        if (table->refcount != 1) return false;
        Entry* chain = unlink_if(table, [](Entry*) { return true; });
        while (chain) {
            Entry* entry = chain;
            chain = entry->next;
            if (entry->destructor || table->spare_count >= kMaxSpare) {
                entry->next = destroyed;
                destroyed = entry;
                continue;
            }
            empty_entry(entry);
            entry->next = table->spare;
            table->spare = entry;
            ++table->spare_count;
        }
    }
    destroy_chain(destroyed);
    return true;
}

void stab_detail::visit(stab_t* table,
                        void (*fn)(const char* key, const char* value, void* context),
                        void* context)
{
    AC_ASSERT(0 != table);
    std::lock_guard guard(table->lock);
    for (int bucket = next_used(table, 0); bucket < STAB_BUCKETS;
         bucket = next_used(table, bucket + 1))
        for (const Entry* e = table->buckets[bucket]; e; e = e->next)
            fn(e->key, e->st_value, context);
}
