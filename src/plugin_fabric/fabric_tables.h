// The data tables the SAN plugin's sources hand to its API handlers: string
// tables and arrays of them, held by owners that delete them, and the error
// a source reports when it gives none.
#pragma once

#include <memory>
#include <string>

#include "base/array.h"
#include "base/stab.h"

namespace fabric {

struct StabDeleter {
    void operator()(stab_t* table) const { stab_delete(table); }
};
struct ArrayDeleter {
    void operator()(array_t* array) const { array_delete(array); }
};
using StabPtr = std::unique_ptr<stab_t, StabDeleter>;
using ArrayPtr = std::unique_ptr<array_t, ArrayDeleter>;

// Why a source gave no table: the API error number and, when the source
// has one, its own text (empty otherwise: the handler names the number).
struct SourceError {
    int number = 0;
    std::string text;
};

// A new empty table or array of tables (the array deletes its tables);
// null when memory ran out.
StabPtr table_new();
ArrayPtr table_list_new();
// A new array of plain strings (freed by the array).
ArrayPtr text_list_new();

// Appends the table to the list, which takes it; false (table deleted)
// when memory ran out.
bool table_list_append(array_t* list, StabPtr table);
// Stores the list under key; the table owns it from then on (also when
// storing failed, which deletes it).  False when memory ran out.
bool table_attach_list(stab_t* table, const char* key, ArrayPtr list);
// The list stored under key, or null.
array_t* table_list(stab_t* table, const char* key);
// Number of items, and the item at index (null past the end).
int list_size(array_t* list);
void* list_item(array_t* list, int index);

// A text from a library field of `size` bytes: it ends at the first NUL or
// at the field's end (a full field has none).
std::string field_text(const char* field, size_t size);

}  // namespace fabric
