// String tables: the system's dictionary of string keys to string values.
// Options, form fields, HTTP headers, query parameters, settings files and
// many internal maps are string tables.  Every value is held as text:
// numbers, booleans and pointers are formatted on the way in and parsed on
// the way out.  Keys are case-insensitive unless the table is created with
// STAB_CASE_SENSITIVE.  Tables serialise to one URL-encoded line
// ("k=v&k2=v2"), which is also the settings-file format.
//
// Results of the adders: 0, or 3 when memory ran out.  Getters return the
// default when the table is null or the key absent; the returned text
// points into the table and stays valid until that key is replaced or
// removed.  New strings and arrays returned are untracked heap blocks
// (free strings with pool_default_free, arrays with array_delete).
#pragma once

#include <cstdint>

#include "agentcore.h"
#include "base/pool.h"

struct stab_s;
typedef struct stab_s stab_t;
struct array_s;
typedef struct array_s array_t;

// Creation flag: compare keys byte by byte instead of ignoring case.
#define STAB_CASE_SENSITIVE 1

// Fixed number of buckets; it decides the iteration order, which shows in
// encoded tables, headers and API outputs.
#define STAB_BUCKETS 101

// Called with the value (parsed back to a pointer) when a value stored by
// stab_addp_ref is replaced or its entry destroyed.
typedef void (*stab_value_destructor_fn)(void* value);

// Enumeration cursor for stab_first / stab_next.
typedef struct stab_iter_s {
    int si_bucket;
    void* si_last_item;
} stab_iter_t;

// Creation: the arguments after the fixed ones are key, value pairs ended
// by a null key (or a null value), added in order.
AC_API stab_t* stab_new(const char* key, ...);
AC_API stab_t* stab_pnew(pool_t* pool, ...);
AC_API stab_t* stab_new2(int flags, ...);
AC_API stab_t* stab_pnew2(pool_t* pool, int flags, ...);
AC_API stab_t* stab_reference(stab_t* table);
AC_API void stab_delete(stab_t* table);

// Adders: create the key or replace its value (the key keeps the spelling
// of its first insertion).
AC_API int stab_add(stab_t* table, const char* key, const char* value);
AC_API int stab_addn(stab_t* table, const char* key, int value);
AC_API int stab_addu(stab_t* table, const char* key, unsigned value);
AC_API int stab_addl(stab_t* table, const char* key, int64_t value);
AC_API int stab_addlu(stab_t* table, const char* key, uint64_t value);
AC_API int stab_addd(stab_t* table, const char* key, double value);
AC_API int stab_addb(stab_t* table, const char* key, int flag);
AC_API int stab_addw(stab_t* table, const char* key, const char16_t* value);
AC_API int stab_addp(stab_t* table, const char* key, const void* value);
AC_API int stab_addp_ref(stab_t* table, const char* key, const void* value,
                         stab_value_destructor_fn destructor);
// 0, or 2 when the key is absent.
AC_API int stab_remove(stab_t* table, const char* key);

// Getters.  Numeric parses stop at the first character that does not fit
// ("12abc" reads as 12).
AC_API const char* stab_get(stab_t* table, const char* key);
AC_API const char* stab_get_def(stab_t* table, const char* key, const char* def);
AC_API const char16_t* stab_getw(stab_t* table, const char* key);
AC_API const char16_t* stab_getw_def(stab_t* table, const char* key, const char16_t* def);
AC_API int stab_getn(stab_t* table, const char* key);
AC_API int stab_getn_def(stab_t* table, const char* key, int def);
AC_API unsigned stab_getu(stab_t* table, const char* key);
AC_API unsigned stab_getu_def(stab_t* table, const char* key, unsigned def);
AC_API int64_t stab_getl(stab_t* table, const char* key);
AC_API int64_t stab_getl_def(stab_t* table, const char* key, int64_t def);
AC_API uint64_t stab_getlu(stab_t* table, const char* key);
AC_API uint64_t stab_getlu_def(stab_t* table, const char* key, uint64_t def);
AC_API double stab_getd(stab_t* table, const char* key);
AC_API double stab_getd_def(stab_t* table, const char* key, double def);
AC_API int stab_getb(stab_t* table, const char* key);
AC_API int stab_getb_def(stab_t* table, const char* key, int def);
AC_API void* stab_getp(stab_t* table, const char* key);
AC_API void* stab_getp_def(stab_t* table, const char* key, void* def);

// Enumeration: keys in bucket order, each bucket's chain from its head.
// The returned key is the table's own copy; null at the end.
AC_API const char* stab_first(stab_t* table, stab_iter_t* iter);
AC_API const char* stab_next(stab_t* table, stab_iter_t* iter);
AC_API int stab_size(stab_t* table);
// New array of key copies; the array frees them.
AC_API array_t* stab_keys(stab_t* table);
// The table's own spelling of the key, or null.
AC_API const char* stab_key(stab_t* table, const char* key);
// Keys matching an extended, case-insensitive regular expression, in
// iteration order (the array holds the table's own keys and frees nothing).
// A bad expression gives null and, if message is given, a new string
// describing the error.
AC_API array_t* stab_match_keys(stab_t* table, const char* expression, char** message);
// Adds every pair of source to destination; 0, or 3 when memory ran out.
AC_API int stab_merge(stab_t* destination, stab_t* source);
// Removes every entry with an empty value; returns how many were removed.
AC_API int stab_prune(stab_t* table);
// One "\n%s = \"%s\"" line per entry, or null for an empty table.
AC_API char* stab_debug_contents(stab_t* table);

// Comparisons for array_sort_2.  The value forms sort an array of keys of
// `table` by their values (ties by key, ignoring case); `order` is an int
// carried in the pointer: 1 both ascending, -1 both descending, 2 values
// ascending and ties descending, -2 values descending and ties ascending.
AC_API int stab_value_compare(const void* a, const void* b, void* table, void* order);
AC_API int stab_value_comparen(const void* a, const void* b, void* table, void* order);
AC_API int stab_value_compareu(const void* a, const void* b, void* table, void* order);
AC_API int stab_value_comparel(const void* a, const void* b, void* table, void* order);
AC_API int stab_value_compared(const void* a, const void* b, void* table, void* order);
// The table forms sort an array of string tables by the value of `key`
// (a const char*) in each; `order` (1 or -1, carried in the pointer)
// multiplies the result.
AC_API int stab_compare(const void* a, const void* b, void* key, void* order);
AC_API int stab_compare_with_case(const void* a, const void* b, void* key, void* order);
AC_API int stab_comparen(const void* a, const void* b, void* key, void* order);
AC_API int stab_compareu(const void* a, const void* b, void* key, void* order);
AC_API int stab_comparel(const void* a, const void* b, void* key, void* order);
AC_API int stab_compared(const void* a, const void* b, void* key, void* order);

// Encoding.  stab_encode gives a new string (null for an empty table).
// stab_decode adds the pairs of "k=v&k2&..." (a key without "=" gets "1");
// 0, or 3 when memory ran out.
AC_API char* stab_encode(stab_t* table);
AC_API int stab_decode(stab_t* table, const char* text);
// URL-encode or decode one string into a caller-held growable buffer
// (an untracked heap block, grown as needed; *size is its capacity).
// Returns the buffer, or null when it could not grow.
AC_API char* stab_encode_url(const char* text, char** buffer, size_t* size);
AC_API char* stab_decode_url(const char* text, char** buffer, size_t* size);
// The same for a byte range that may hold NULs (the decoded length is
// stored in *decoded_length when given).
AC_API char* stab_encode_url_n(const char* text, size_t length, char** buffer, size_t* size);
AC_API char* stab_decode_url_n(const char* text, size_t length, char** buffer, size_t* size,
                               size_t* decoded_length);
// Shortens an encoded string in place to at most `length` bytes, ending at
// an encoded stop character (default "\r\n\f\t ") or empty.
AC_API char* stab_trim_encoded_url(char* url, size_t length, const char* stops);

// Settings files: one URL-encoded table per line, "#" starts a comment.
// Results 1 or 0; on failure *message (when given) is a new string.
// A missing file reads as success with *table null.
AC_API int stab_read(stab_t** table, const char* directory, const char* file_name, char** message);
// Replaces the file atomically; an empty table writes nothing.
AC_API int stab_write(stab_t* table, const char* directory, const char* file_name, char** message);
