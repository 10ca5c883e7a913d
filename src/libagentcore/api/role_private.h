// Helpers shared by the role sources: owned strings, exact string lists and
// the compiled name patterns.
#pragma once

#include "api/role.h"
#include "base/array.h"

namespace role_detail {

// New untracked copy of text; logs the no-memory message with label.
char* copy(const char* text, const char* label);
// Frees an owned string (the destructor of string arrays).
void free_string(void* text);
// New empty array owning its strings; logs with label on failure.
array_t* new_string_array(const char* label);
// Index of the first entry equal (byte for byte) to text, or -1.
int find_exact(array_t* list, const char* text);
// Appends a copy of text; false when memory ran out (logged with label).
bool append_copy(array_t* list, const char* text, const char* label);
// Removes and frees the first entry equal to text, if any.
void remove_exact(array_t* list, const char* text);
// Drops (and frees) every entry equal to an earlier one.
void uniq_exact(array_t* list);

// Whole-text matches of the stored forms and single names.
bool matches_role_table(const char* text);
bool matches_user_map(const char* text);

}  // namespace role_detail
