// Array tables: string keys to arrays of items.  The keys live in a hash
// table laid out as a string table's (101 fixed buckets, the same hash and
// comparison), so keys enumerate in the order a string table would give.
// The table's own lock makes "find the key's array or create it" one step
// and guards the reference count.
#include "base/atab.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/stab.h"
#include "runtime/msgs.h"

namespace {

// One key; starts with its key pointer, as the hash comparisons expect.
// The key text follows the record in the same block.
struct atab_entry {
    const char* ae_key;
    array_t* ae_array;
    hash_link_t ae_link;
};

void entry_destroy(void* item)
{
    auto* entry = static_cast<atab_entry*>(item);
    array_delete(entry->ae_array);
    std::free(entry);
}

}  // namespace

struct atab_s {
    array_destructor_fn at_destructor;
    hash_t* at_table;
    std::mutex at_lock;
    int at_refcount;
};

namespace {

atab_entry* find(atab_t* table, const char* key)
{
    return static_cast<atab_entry*>(hash_get(table->at_table, key));
}

// A new entry for key owning array; null when memory ran out.
atab_entry* entry_new(const char* key, array_t* array)
{
    size_t length = std::strlen(key);
    auto* entry =
        static_cast<atab_entry*>(pool_alloc(nullptr, sizeof(atab_entry) + length + 1, AC_HERE));
    if (!entry) {
        msgs_log_no_memory("array table key");
        return nullptr;
    }
    char* text = reinterpret_cast<char*>(entry + 1);
    std::memcpy(text, key, length + 1);
    entry->ae_key = text;
    entry->ae_array = array;
    return entry;
}

// The key's array, created empty on first use (under the table lock).
array_t* array_for(atab_t* table, const char* key)
{
    if (atab_entry* entry = find(table, key)) return entry->ae_array;
    array_t* array = array_new(table->at_destructor);
    if (!array) return nullptr;
    atab_entry* entry = entry_new(key, array);
    if (!entry) {
        array_delete(array);
        return nullptr;
    }
    hash_add(table->at_table, entry->ae_key, entry);
    return array;
}

}  // namespace

atab_t* atab_new(array_destructor_fn item_destructor)
{
    return atab_new2(item_destructor, 0);
}

atab_t* atab_new2(array_destructor_fn item_destructor, int key_flags)
{
    bool with_case = (key_flags & STAB_CASE_SENSITIVE) != 0;
    hash_t* keys = hash_new(
        STAB_BUCKETS, offsetof(atab_entry, ae_link), with_case ? hash_string : hash_string_icase,
        with_case ? hash_string_comparer : hash_string_comparer_icase, entry_destroy);
    void* memory = keys ? pool_alloc(nullptr, sizeof(atab_t), AC_HERE) : nullptr;
    if (!memory) {
        msgs_log_no_memory("array table");
        hash_delete(keys);
        return nullptr;
    }
    atab_t* table = std::construct_at(static_cast<atab_t*>(memory));
    table->at_destructor = item_destructor;
    table->at_table = keys;
    table->at_refcount = 1;
    return table;
}

atab_t* atab_reference(atab_t* table)
{
    AC_ASSERT(0 != table);
    std::lock_guard guard(table->at_lock);
    ++table->at_refcount;
    return table;
}

void atab_delete(atab_t* table)
{
    if (!table) return;
    {
        std::lock_guard guard(table->at_lock);
        AC_ASSERT(0 != table->at_refcount);
        if (--table->at_refcount > 0) return;
    }
    hash_delete(table->at_table);
    std::destroy_at(table);
    std::free(table);
}

array_t* atab_get(atab_t* table, const char* key)
{
    AC_ASSERT(0 != table);
    if (!key) return nullptr;
    std::lock_guard guard(table->at_lock);
    atab_entry* entry = find(table, key);
    return entry ? entry->ae_array : nullptr;
}

int atab_set(atab_t* table, const char* key, array_t* array)
{
    AC_ASSERT(0 != table);
    if (!key || !array) return 2;
    array_t* old = nullptr;
    {
        std::lock_guard guard(table->at_lock);
        if (atab_entry* entry = find(table, key)) {
            // The key keeps its first spelling; only its array changes.
            old = entry->ae_array;
            entry->ae_array = array;
        } else {
            atab_entry* created = entry_new(key, array);
            if (!created) return 1;
            hash_add(table->at_table, created->ae_key, created);
        }
    }
    // Setting the array the key already has must not delete it.
    if (old != array) array_delete(old);
    return 0;
}

int atab_append(atab_t* table, const char* key, void* item)
{
    AC_ASSERT(0 != table);
    if (!key) return 2;
    std::lock_guard guard(table->at_lock);
    array_t* array = array_for(table, key);
    if (!array) return 1;
    switch (array_append(array, item)) {
        case 0:
            return 0;
        case 3:
            return 1;
        default:
            return 2;
    }
}

int atab_remove(atab_t* table, const char* key)
{
    AC_ASSERT(0 != table);
    if (!key) return 2;
    // Taken under the table lock so the removal cannot interleave with a
    // get-or-create of the same key.
    std::lock_guard guard(table->at_lock);
    return hash_remove(table->at_table, key);
}

array_t* atab_keys(atab_t* table)
{
    AC_ASSERT(0 != table);
    array_t* keys = array_new(std::free);
    if (!keys) return nullptr;
    atab_iter_t iter;
    for (const char* key = atab_first(table, &iter); key; key = atab_next(table, &iter)) {
        char* copy = pstrdup(nullptr, key, AC_HERE);
        if (!copy || array_append(keys, copy) != 0) {
            std::free(copy);
            msgs_log_no_memory("array table keys");
            array_delete(keys);
            return nullptr;
        }
    }
    return keys;
}

const char* atab_first(atab_t* table, atab_iter_t* iter)
{
    AC_ASSERT(0 != table);
    auto* entry = static_cast<atab_entry*>(hash_first(table->at_table, iter));
    return entry ? entry->ae_key : nullptr;
}

const char* atab_next(atab_t* table, atab_iter_t* iter)
{
    AC_ASSERT(0 != table);
    auto* entry = static_cast<atab_entry*>(hash_next(table->at_table, iter));
    return entry ? entry->ae_key : nullptr;
}

void atab_apply(atab_t* table, atab_apply_fn fn, void* arg)
{
    AC_ASSERT(0 != table);
    if (!fn) return;
    atab_iter_t iter;
    for (const char* key = atab_first(table, &iter); key; key = atab_next(table, &iter)) {
        // Hold a reference rather than the lock while fn runs: fn may use
        // the table, and a concurrent atab_set must not free the array.
        array_t* array;
        {
            std::lock_guard guard(table->at_lock);
            atab_entry* entry = find(table, key);
            array = entry ? array_reference(entry->ae_array) : nullptr;
        }
        if (!array) continue;
        for (int i = 0; i < array_size(array); ++i) fn(key, array_get(array, i), arg);
        array_delete(array);
    }
}

int atab_size(atab_t* table, const char* key)
{
    AC_ASSERT(0 != table);
    if (!key) {
        hash_stat_t stats;
        hash_stat(table->at_table, &stats);
        return static_cast<int>(stats.hs_items_stored);
    }
    std::lock_guard guard(table->at_lock);
    atab_entry* entry = find(table, key);
    return entry ? array_size(entry->ae_array) : 0;
}
