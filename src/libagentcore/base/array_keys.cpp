// Removing items by key: duplicates (array_uniq) and the keys of another
// array (array_remove_multiple).  Keys are compared ignoring case, through
// a temporary hash table of the keys seen, and the surviving items keep
// their order.
#include <cstddef>
#include <cstdlib>

#include "base/array_impl.h"
#include "base/hash.h"
#include "runtime/msgs.h"

namespace {

// One key in the temporary set; it starts with the key pointer, as the
// hash table's default comparison expects.
struct key_entry {
    const char* ke_key;
    hash_link_t ke_link;
};

// A set of case-insensitive keys with room for `capacity` of them.
class KeySet {
public:
    explicit KeySet(int capacity)
    {
        entries_ = static_cast<key_entry*>(
            pool_alloc(nullptr, (capacity > 0 ? capacity : 1) * sizeof(key_entry), AC_HERE));
        if (entries_)
            table_ = hash_new(0, offsetof(key_entry, ke_link), hash_string_icase,
                              hash_string_comparer_icase, nullptr);
        if (!table_) msgs_log_no_memory("array keys");
    }
    ~KeySet()
    {
        hash_delete(table_);
        std::free(entries_);
    }
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;

    bool ok() const { return table_ != nullptr; }
    bool contains(const char* key) const { return key && hash_get(table_, key) != nullptr; }
    void insert(const char* key)
    {
        if (!key || contains(key)) return;
        key_entry* entry = &entries_[used_++];
        entry->ke_key = key;
        hash_add(table_, key, entry);
    }

private:
    key_entry* entries_ = nullptr;
    hash_t* table_ = nullptr;
    int used_ = 0;
};

// Keeps the items `drop` refuses, in order, and destroys the others.  The
// decisions are all made before anything is destroyed, because the key set
// may point into items that are being dropped (an array sharing items with
// the one whose keys are removed).
template <class Drop>
int remove_if(array_t* array, Drop drop)
{
    int count = array->a_count;
    auto* dropped =
        static_cast<void**>(pool_alloc(nullptr, (count > 0 ? count : 1) * sizeof(void*), AC_HERE));
    if (!dropped) {
        msgs_log_no_memory("array keys");
        return 3;
    }
    int kept = 0;
    int ndropped = 0;
    for (int i = 0; i < count; ++i) {
        void* item = array->a_items[i];
        if (drop(item))
            dropped[ndropped++] = item;
        else
            array->a_items[kept++] = item;
    }
    array_fill_null(array, kept, count - 1);
    array->a_count = kept;
    for (int i = 0; i < ndropped; ++i) array_destroy_item(array, dropped[i]);
    std::free(dropped);
    return 0;
}

}  // namespace

const char* array_string_keyof(const void* item)
{
    return static_cast<const char*>(item);
}

int array_uniq(array_t* array, array_keyof_fn keyof)
{
    AC_ASSERT(0 != array);
    if (!keyof) keyof = array_string_keyof;
    KeySet seen(array->a_count);
    if (!seen.ok()) return 3;
    // An item without a key has nothing to be a duplicate of: it stays.
    return remove_if(array, [&](void* item) {
        const char* key = keyof(item);
        if (!key) return false;
        if (seen.contains(key)) return true;
        seen.insert(key);
        return false;
    });
}

int array_remove_multiple(array_t* array, array_t* remove, array_keyof_fn keyof)
{
    AC_ASSERT(0 != array);
    if (!remove || remove->a_count == 0) return 0;
    if (!keyof) keyof = array_string_keyof;
    KeySet unwanted(remove->a_count);
    if (!unwanted.ok()) return 3;
    for (int i = 0; i < remove->a_count; ++i) unwanted.insert(keyof(remove->a_items[i]));
    return remove_if(array, [&](void* item) { return unwanted.contains(keyof(item)); });
}
