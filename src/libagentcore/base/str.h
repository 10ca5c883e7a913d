// The core library's string toolkit: prefix and suffix tests, splitting and
// replacing by regular expression, formatted allocation and growable
// formatted buffers, case and UTF-16 conversion, time formatting, trimming,
// quoting for shells, scripts, spreadsheets, XML and CSV, and two-way maps
// between strings and numbers.
//
// Every function that returns a new string allocates it untracked (the
// default pool); the caller frees it with pool_default_free.  Regular
// expressions are POSIX extended expressions compiled case-insensitively; a
// pattern that does not compile is logged at level 3 and the function
// returns null.
//
// strndup(s, n) is the C library's own: a new heap string of the first n
// bytes of s plus a terminator, freed like every other string here.
#pragma once

#include <cstring>
#include <ctime>

#include "agentcore.h"

struct array_s;
typedef struct array_s array_t;
struct pool_s;
typedef struct pool_s pool_t;

// ---- Tests and counts ------------------------------------------------------

// 1 when s starts with prefix (byte-wise / ignoring case), else 0.  An empty
// prefix always matches.
AC_API int strprefix(const char* s, const char* prefix);
AC_API int strcaseprefix(const char* s, const char* prefix);
// 1 when s ends with suffix (byte-wise / ignoring case), else 0.
AC_API int strsuffix(const char* s, const char* suffix);
AC_API int strcasesuffix(const char* s, const char* suffix);
// Number of occurrences of the byte c in s (0 for a null s).
AC_API int str_count(const char* s, int c);

// ---- Regular expressions ---------------------------------------------------

// New array of new strings (the array frees them) holding the pieces of text
// between matches of separator; a null separator means runs of blanks and
// tabs.  A match at the very start is skipped, a trailing one adds nothing.
// limit N > 0 stops after N - 1 pieces and puts the rest in the last one;
// 0 or -1 means no limit.  Null when the pattern does not compile or memory
// runs out.
AC_API array_t* str_split(const char* text, const char* separator, int limit);
// New string with every match of pattern replaced by replacement (taken
// literally).  Null when any argument is null or the pattern is bad.
AC_API char* str_replace(const char* text, const char* pattern, const char* replacement);
// New string: the first parenthesised group when the pattern has one and it
// took part in the match, else the whole match; null when nothing matches.
AC_API char* str_match(const char* text, const char* pattern);
// 1 when str_match finds something, else 0.
AC_API int str_matches(const char* text, const char* pattern);

// ---- Formatted strings and growable buffers --------------------------------

AC_API char* str_sprintf(const char* format, ...) AC_PRINTF(1, 2);
AC_API char* str_vsprintf(const char* format, va_list args) AC_PRINTF(1, 0);
// As str_sprintf; the result is also appended to array when one is given
// (the array then holds the same pointer the caller receives).
AC_API char* str_asprintf(array_t* array, const char* format, ...) AC_PRINTF(2, 3);
// As str_sprintf; the result is registered for release with pool when one is
// given.
AC_API char* str_psprintf(pool_t* pool, const char* format, ...) AC_PRINTF(2, 3);

// A growable text buffer is a (text, size) pair owned by the caller; the text
// is null until the first append.
//
// Makes the buffer hold at least n + 1 bytes.  Returns the text, which is
// null (and the old text freed) when the buffer could not grow.
AC_API char* str_ensure(char** text, size_t* size, size_t n);
// Appends formatted text at the end of the current text.  The first append
// makes the buffer 4096 bytes; it doubles whenever a piece does not fit.  If
// it cannot grow, the whole text is freed, text and size become null and 0,
// and the failure is logged.  Returns the text.
AC_API char* str_append(char** text, size_t* size, const char* format, ...) AC_PRINTF(3, 4);
AC_API char* str_vappend(char** text, size_t* size, const char* format, va_list args)
    AC_PRINTF(3, 0);
// As str_append, but writes at offset length (the caller keeps the length, so
// appends need no strlen) and returns the new length (0 on failure, with the
// text freed as above).
AC_API size_t str_append_len(char** text, size_t* size, size_t length, const char* format, ...)
    AC_PRINTF(4, 5);
AC_API size_t str_vappend_len(char** text, size_t* size, size_t length, const char* format,
                              va_list args) AC_PRINTF(4, 0);

// New string: the concatenation of the arguments up to the null one.
AC_API char* str_cat(const char* first, ...) __attribute__((sentinel));
// New string: the concatenation of a null-terminated array of strings.
AC_API char* str_vcat(const char* const* strings);
// New string: the items of an array of strings joined by separator.
AC_API char* str_join(array_t* array, const char* separator);

// ---- Conversion and formatting ---------------------------------------------

// New lower- / upper-case copy (classic locale); null for a null input.
AC_API char* str_tolower(const char* s);
AC_API char* str_toupper(const char* s);
// New UTF-8 copy of a terminated UTF-16 string / new terminated UTF-16 copy
// of a UTF-8 string.  Null on invalid input (unpaired surrogates, malformed
// or overlong UTF-8) or when memory runs out.
AC_API char* str_w2a(const char16_t* wide);
AC_API char16_t* str_a2w(const char* narrow);
// New copy of UTF-8 text in which every byte that belongs to no valid
// sequence becomes U+FFFD; null for a null input or when memory ran out.
AC_API char* str_utf8_repair(const char* text);
// New string: t formatted with a strftime format in local time / in UTC.
// A format whose output is empty gives an empty string.
AC_API char* str_ftime(const char* format, time_t t);
AC_API char* str_ftime_utc(const char* format, time_t t);
// When text has a "." followed by more than n characters, a new copy cut n
// characters past the "." (n = 0 keeps the ".") with *allocated = 1; else
// text itself with *allocated = 0.
AC_API char* str_trim_decimals(const char* text, int n, int* allocated);
// New string: s itself when it is no longer than max or max is below 3; else
// its first max - 3 bytes followed by "...".
AC_API char* str_truncate(const char* s, size_t max);

// ---- Trimming in place -----------------------------------------------------

// Removes and returns the last character (0 for an empty or null string).
AC_API int str_chop(char* s);
// Removes every trailing "\r" and "\n"; returns how many.
AC_API int str_chomp(char* s);
// Removes every "\r"; returns s.
AC_API char* str_strip_carriage_returns(char* s);
// Cuts trailing white space and returns a pointer to the first non-space
// character; a null or empty string is returned as is.
AC_API char* str_trim(char* s);

// ---- Quoting ---------------------------------------------------------------
// Each returns text itself with *allocated = 0 when nothing changes, else a
// new string with *allocated = 1.

// Every "'" becomes '"'"' so the text can sit inside single quotes.
AC_API char* str_quote_sh(const char* text, int* allocated);
// Every backslash is doubled, then every "'" becomes "\'".
AC_API char* str_quote_perl(const char* text, int* allocated);
// Every tab becomes a space (tab-separated spreadsheet cells).
AC_API char* str_quote_xls(const char* text, int* allocated);
// Every "<", "&" and ">" becomes "&lt;", "&amp;" and "&gt;", so the text is
// well-formed element content; quotes are left as they are.
AC_API char* str_quote_xml(const char* text, int* allocated);
// Double quotes are doubled; the result is enclosed in double quotes when it
// had any, or holds a "," or a line break ("\n" or "\r").
AC_API char* str_quote_csv(const char* text, int* allocated);

// ---- String maps -----------------------------------------------------------
// A constant two-way table between strings and numbers.

typedef struct strmap_entry_s {
    const char* sme_string;  // null ends the table
    int sme_id;
} strmap_entry_t;

typedef struct strmap_s {
    const char* sm_name;  // a label for readers; lookups ignore it
    const char* sm_default_string;
    int sm_default_id;
    const strmap_entry_t* sm_entries;
} strmap_t;

// 1 and *string = the string of the first entry with that number, else 0.
AC_API int strmap_lookup_string(const strmap_t* map, int id, const char** string);
// 1 and *id = the number of the first entry whose string equals string byte
// for byte, else 0.
AC_API int strmap_lookup_id(const strmap_t* map, const char* string, int* id);
// As the lookups, giving the map's default when nothing matches.
AC_API const char* strmap_get_string(const strmap_t* map, int id);
AC_API int strmap_get_id(const strmap_t* map, const char* string);
