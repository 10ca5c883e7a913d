// XML elements: the tree every API request and reply is handled as.  An
// element has a name, attributes (a string table), one text content and an
// ordered list of children; text and children are held apart and there are
// no namespaces, comments or processing instructions.
//
// Errors: the operations return null or 0 and set errno to EINVAL for a
// missing argument and to ENOMEM when memory ran out.  Strings passed in are
// copied; strings returned point into the element and stay valid until the
// element changes or is freed, unless said otherwise.  Elements are
// untracked heap blocks (the null pool) with a single owner and no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "agentcore.h"

struct stab_s;
typedef struct stab_s stab_t;

typedef struct ox_elem_s {
    char* oe_name;
    stab_t* oe_attrs;  // made on the first attribute set; none until then
    char* oe_content;  // none until first set
    struct ox_elem_s* oe_first;
    struct ox_elem_s* oe_last;  // tail, so appending is constant time
    struct ox_elem_s* oe_next;  // next sibling under the same parent
    char* oe_reason;            // results only: the last reason handed out decoded
} ox_elem;
typedef ox_elem ox_elem_t;

// A child iterator is simply the child it stands on.
typedef ox_elem* ox_iterator;

// Structure.
AC_API ox_elem* ox_elem_new(const char* name);
AC_API void ox_elem_free(ox_elem* element);
AC_API const char* ox_elem_name(ox_elem* element);
// Takes the child, which must not have a next sibling; returns it.
AC_API ox_elem* ox_child_add(ox_elem* parent, ox_elem* child);
// Gives the child back to the caller; null (EINVAL) when it is not a child
// of the parent.
AC_API ox_elem* ox_child_detach(ox_elem* parent, ox_elem* child);
// First child of that name, compared byte for byte.
AC_API ox_elem* ox_elem_child(ox_elem* element, const char* name);
AC_API int ox_elem_has_children(ox_elem* element);
AC_API ox_iterator ox_child_iterator(ox_elem* element);
AC_API ox_elem* ox_iterator_next(ox_iterator* iterator);

// Content and attributes.  A missing content reads as "".
AC_API const char* ox_elem_get_content(ox_elem* element);
AC_API int ox_elem_set_content(ox_elem* element, const char* text);
AC_API int ox_attr_set(ox_elem* element, const char* name, const char* value);
AC_API const char* ox_attr_get(ox_elem* element, const char* name);

// Releases a string made by the serialisers, the escaper or
// ox_child_get_string_encrypted; null is ignored.
AC_API void ox_free(void* string);

// Typed children: each child's content is the value's text.  The adders
// return the new child, the getters their default when the child is
// missing or an argument null.
AC_API ox_elem* ox_child_add_string(ox_elem* parent, const char* name, const char* text);
AC_API ox_elem* ox_child_add_int(ox_elem* parent, const char* name, int32_t value);
AC_API ox_elem* ox_child_add_uint32(ox_elem* parent, const char* name, uint32_t value);
AC_API ox_elem* ox_child_add_int64(ox_elem* parent, const char* name, int64_t value);
AC_API ox_elem* ox_child_add_uint64(ox_elem* parent, const char* name, uint64_t value);
AC_API ox_elem* ox_child_add_bool(ox_elem* parent, const char* name, int flag);
// Null when there is no such child.
AC_API const char* ox_child_get_string(ox_elem* element, const char* name);
AC_API int32_t ox_child_get_int(ox_elem* element, const char* name, int32_t def);
AC_API uint32_t ox_child_get_uint32(ox_elem* element, const char* name, uint32_t def);
AC_API int64_t ox_child_get_int64(ox_elem* element, const char* name, int64_t def);
AC_API uint64_t ox_child_get_uint64(ox_elem* element, const char* name, uint64_t def);
// 0 for "0", "no", "off" and "false" in any case; 1 for any other text.
AC_API int ox_child_get_bool(ox_elem* element, const char* name, int def);

// Results of one API call: "status" ("passed" or "failed"), "reason"
// (stored escaped so that the serialiser writes well-formed attributes) and
// "errno".  A negative number leaves "errno" out.
AC_API ox_elem* ox_results_new(const char* status, const char* reason, int error_number);
// Frees the children and marks the results failed; a null reason keeps
// the reason set earlier.
AC_API void ox_results_set_failed(ox_elem* results, int error_number, const char* reason);
AC_API int ox_results_status(ox_elem* results);
// -1 when there is no "errno".
AC_API int ox_results_errno(ox_elem* results);
// Null for passed results, "Unknown" without a reason, else the decoded
// reason.  The stored reason stays escaped, so the results still serialise
// well-formed and every call decodes the same text once; the returned text
// is valid until the next call or until the element is freed.
AC_API const char* ox_results_reason(ox_elem* results);
// New string with the five markup characters as entity references (and,
// with `newlines`, each newline as "&#xA;"); null when memory ran out.
AC_API char* ox_xml_escape(const char* text, int newlines);

// Serialisation.  The indented form puts each element on a line of its
// own, children 8 spaces further in; the compact form (indent -1) has no
// white space outside content.  Attribute values are written as stored;
// content is escaped.
typedef int (*ox_sink_fn)(const char* text, void* context);
AC_API char* ox_elem_sprintf(ox_elem* element);
// Appends the compact form to *buffer (an untracked heap block or null)
// at *length, reallocating as needed, and advances *length.  On failure
// the text before *length is left as it was.
AC_API int ox_elem_sprintf_compact(char** buffer, size_t* length, ox_elem* element);
AC_API char* ox_elem_encode(ox_elem* element, int indent, const char* prefix);
// Each piece of output goes to sink, which returns nonzero to go on; 0
// aborts the encoding with result 0.
AC_API int ox_elem_encode_cb(ox_elem* element, int indent, const char* prefix, ox_sink_fn sink,
                             void* context, int escape);
AC_API void ox_elem_printf_pretty(FILE* stream, ox_elem* element);
AC_API void ox_elem_printf_stdout(ox_elem* element);

// Parsing XML text into elements.  The reader fills up to `size` bytes and
// returns how many it gave, 0 at the end of the input or a negative number
// when reading failed.  `limit` caps the bytes read (-1: none).  The result
// is the root element, owned by the caller.  On failure it is null and
// *error (when given) a new string with the reason, released with ox_free;
// a null result with no error means the text held no element.  External
// entities and DTDs are never fetched and entities declared in the
// document are not expanded.
typedef long (*ox_xml_reader_fn)(void* context, char* buffer, size_t size);
AC_API ox_elem* ox_xml_parse(ox_xml_reader_fn reader, void* context, int64_t limit, char** error);
// The same with flags: OX_PARSE_QUIET leaves out the debug switch's element
// lines (a client parsing a reply shows the raw reply instead).
#define OX_PARSE_QUIET 1
AC_API ox_elem* ox_xml_parse_ex(ox_xml_reader_fn reader, void* context, int64_t limit, char** error,
                                int flags);
AC_API ox_elem* ox_xml_parse_string(const char* text, int64_t limit, char** error);
// The process-wide XML debug switch: while on, the parse prints every
// start and end of element to standard output.
AC_API void ox_xml_set_debug(int on);
AC_API int ox_xml_get_debug(void);

// Obfuscated string children: the text run through a keystream (RC4 with a
// 16-byte key, the built-in one when key is null) and stored as lowercase
// hexadecimal.  This hides a value from a casual look; it is not security.
AC_API ox_elem* ox_child_add_string_encrypted(ox_elem* parent, const char* name, const char* text,
                                              const char* key);
// New string (release with ox_free), or null when the child is missing or
// its content is not hexadecimal.
AC_API char* ox_child_get_string_encrypted(ox_elem* element, const char* name, const char* key);
AC_API void ox_encrypt_basic(const char* key, const unsigned char* input, unsigned char* output,
                             size_t length);
