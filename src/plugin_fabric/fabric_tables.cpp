/*
 * Wraps the base library's string tables and arrays in owning pointers, giving each array the
 * deleter for what it holds, so freeing a list frees its tables or strings. Ownership passes into
 * a list or table only once the store has succeeded.
 */
#include "fabric_tables.h"

#include <cstring>

#include "base/pool.h"

namespace fabric {

namespace {

void delete_table_item(void* item)
{
    stab_delete(static_cast<stab_t*>(item));
}

void free_text_item(void* item)
{
    pool_default_free(item);
}

void delete_list_value(void* value)
{
    array_delete(static_cast<array_t*>(value));
}

}  // namespace

StabPtr table_new()
{
    return StabPtr(stab_new(nullptr));
}

ArrayPtr table_list_new()
{
    return ArrayPtr(array_new(delete_table_item));
}

ArrayPtr text_list_new()
{
    return ArrayPtr(array_new(free_text_item));
}

bool table_list_append(array_t* list, StabPtr table)
{
    if (!table || array_append(list, table.get()) != 0) return false;
    // Released only after array_append succeeded; on failure the StabPtr still deletes the table
    // when it leaves scope.
    table.release();
    return true;
}

bool table_attach_list(stab_t* table, const char* key, ArrayPtr list)
{
    if (!list) return false;
    array_t* raw = list.release();
    // The pointer is released before the store, so a failed store must delete the list by hand.
    if (stab_addp_ref(table, key, raw, delete_list_value) != 0) {
        array_delete(raw);
        return false;
    }
    return true;
}

array_t* table_list(stab_t* table, const char* key)
{
    return static_cast<array_t*>(stab_getp(table, key));
}

int list_size(array_t* list)
{
    return list ? array_size(list) : 0;
}

void* list_item(array_t* list, int index)
{
    if (!list || index < 0 || index >= array_size(list)) return nullptr;
    return array_get(list, index);
}

std::string field_text(const char* field, size_t size)
{
    const void* end = std::memchr(field, '\0', size);
    // Example: an 8-byte field holding "abc" then NULs gives "abc"; 8 bytes with no NUL give all
    // 8.
    return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

}  // namespace fabric
