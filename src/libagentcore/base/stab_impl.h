// Private helpers shared by the string-table sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/stab.h"

namespace stab_detail {

// Stores a copy of value under key, remembering destructor for the value
// (null for plain text).  0, or 3 when memory ran out.
int put(stab_t* table, const char* key, const char* value, stab_value_destructor_fn destructor);

// A fixed key with its bucket hashes worked out once, for tables read and
// filled on every request under the same few names.  Make it a static.
struct Key {
    explicit Key(const char* text);
    const char* text;
    uint16_t icase;  // for tables whose keys ignore case
    uint16_t exact;  // for case-sensitive tables
};
// stab_add and stab_get_def with such a key.
int put(stab_t* table, const Key& key, const char* value);
const char* get(stab_t* table, const Key& key, const char* def);

// Empties a table that only its creator holds, keeping up to a few entry
// blocks for the next adds; false (nothing changed) when someone else holds
// a reference, in which case the creator should let go of it instead.
// Value destructors run as for removed entries.
bool recycle(stab_t* table);

// Calls fn for every key and value in iteration order, under the table's
// lock (fn must not touch the table).
void visit(stab_t* table, void (*fn)(const char* key, const char* value, void* context),
           void* context);

// Base-10 parses that stop at the first character that does not fit; an
// overflow saturates instead of wrapping into a wrong number.
int parse_int(const char* text);
unsigned parse_unsigned(const char* text);
int64_t parse_int64(const char* text);
uint64_t parse_uint64(const char* text);
double parse_double(const char* text);
int parse_bool(const char* text);
void* parse_pointer(const char* text);

// Byte comparison that folds ASCII letters only, so the result does not
// depend on the process locale.
int compare_icase(std::string_view a, std::string_view b);
char fold(char c);

// Growable untracked byte buffer on the pool functions; it frees itself.
class Buffer {
public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // false when memory ran out (the contents are kept).
    bool reserve(size_t capacity);
    bool append(std::string_view text);
    bool push(char c) { return append(std::string_view(&c, 1)); }
    // Keeps the storage; the text reads as empty until something is
    // appended again.
    void clear()
    {
        length_ = 0;
        if (data_) data_[0] = '\0';
    }
    const char* c_str() const { return data_ ? data_ : ""; }
    size_t length() const { return length_; }
    // Hands the NUL-terminated text to the caller (free with pool_default_free).
    char* release();

private:
    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// URL coding of a byte range, appended to out; false when memory ran out.
bool encode_into(std::string_view text, Buffer& out);
bool decode_into(std::string_view text, Buffer& out);

}  // namespace stab_detail
