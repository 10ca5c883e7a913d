// XML elements: creation, the child list, content, attributes and the typed
// children that API handlers read their inputs and write their outputs with.
#include "xml/ox.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"

namespace {

// Sets errno and returns null typed as the caller's return type, so each error exit stays a single
// line.
template <typename T>
T* fail_null(int error)
{
    errno = error;
    return nullptr;
}

int fail_zero(int error)
{
    errno = error;
    return 0;
}

// Copies into an untracked heap block (the null pool) and logs a shortage; the caller sets errno.
char* copy_string(const char* text)
{
    char* copy = pstrdup(nullptr, text, AC_HERE);
    if (!copy) msgs_log_no_memory("XML element text");
    return copy;
}

// The next link is read before each child is freed, because ox_elem_free releases that block. Each
// child's own subtree goes with the recursive call. The list is left empty afterwards.
void free_children(ox_elem* element)
{
    ox_elem* child = element->oe_first;
    while (child) {
        ox_elem* next = child->oe_next;
        child->oe_next = nullptr;
        ox_elem_free(child);
        child = next;
    }
    element->oe_first = element->oe_last = nullptr;
}

// Adds a child made of a name and a value's text; a half-made child is
// freed before returning.
ox_elem* add_text_child(ox_elem* parent, const char* name, const char* text)
{
    // The text is checked here as well, because it is passed on to ox_elem_set_content.
    if (!parent || !name || !text) return fail_null<ox_elem>(EINVAL);
    ox_elem* child = ox_elem_new(name);
    if (!child) return nullptr;
    // A child whose content cannot be copied is freed before it is attached, so a failure leaves
    // the parent unchanged.
    if (!ox_elem_set_content(child, text)) {
        ox_elem_free(child);
        return nullptr;
    }
    return ox_child_add(parent, child);
}

// The text of the named child, or null when any part is missing.
const char* child_text(ox_elem* element, const char* name)
{
    // The getters return their default whenever this gives null, whether an argument was null or
    // the child is missing. A child without content gives "" instead of null.
    if (!element || !name) return fail_null<const char>(EINVAL);
    return ox_child_get_string(element, name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Structure

AC_API ox_elem* ox_elem_new(const char* name)
{
    if (!name) return fail_null<ox_elem>(EINVAL);
    // A zeroed block is a leaf with no attributes, content, children or sibling, which
    // ox_child_add's assertion and ox_elem_free rely on.
    auto* element = static_cast<ox_elem*>(pool_zalloc(nullptr, sizeof(ox_elem), AC_HERE));
    if (!element) {
        msgs_log_no_memory("XML element");
        return fail_null<ox_elem>(ENOMEM);
    }
    element->oe_name = copy_string(name);
    // If copying the name fails, the bare block is freed so nothing leaks.
    if (!element->oe_name) {
        pool_free(nullptr, element);
        return fail_null<ox_elem>(ENOMEM);
    }
    return element;
}

AC_API void ox_elem_free(ox_elem* element)
{
    // The sibling link is not followed, so freeing one child leaves its siblings alone; the
    // element should be detached first.
    if (!element) return;
    free_children(element);
    if (element->oe_attrs) stab_delete(element->oe_attrs);
    pool_free(nullptr, element->oe_content);
    pool_free(nullptr, element->oe_reason);
    pool_free(nullptr, element->oe_name);
    pool_free(nullptr, element);
}

AC_API const char* ox_elem_name(ox_elem* element)
{
    if (!element) return fail_null<const char>(EINVAL);
    return element->oe_name;
}

AC_API ox_elem* ox_child_add(ox_elem* parent, ox_elem* child)
{
    if (!parent || !child) return fail_null<ox_elem>(EINVAL);
    // A child that still has a sibling would splice another list into this one.
    AC_ASSERT(child->oe_next == nullptr);
    if (parent->oe_first) {
        AC_ASSERT(parent->oe_last != nullptr);
        parent->oe_last->oe_next = child;
    } else {
        parent->oe_first = child;
    }
    parent->oe_last = child;
    return child;
}

AC_API ox_elem* ox_child_detach(ox_elem* parent, ox_elem* child)
{
    if (!parent || !child) return fail_null<ox_elem>(EINVAL);
    // The predecessor is kept so the list can be relinked around the child. When the child was the
    // tail, the predecessor becomes the tail: with A, B, C, detaching C makes B the last child,
    // and detaching the only child leaves both ends null.
    ox_elem* previous = nullptr;
    for (ox_elem* at = parent->oe_first; at; previous = at, at = at->oe_next) {
        if (at != child) continue;
        if (previous)
            previous->oe_next = child->oe_next;
        else
            parent->oe_first = child->oe_next;
        if (parent->oe_last == child) parent->oe_last = previous;
        child->oe_next = nullptr;
        return child;
    }
    // Not found: the list is unchanged.
    return fail_null<ox_elem>(EINVAL);
}

AC_API ox_elem* ox_elem_child(ox_elem* element, const char* name)
{
    if (!element || !name) return fail_null<ox_elem>(EINVAL);
    // The first match wins, so later children of the same name can only be reached by iterating.
    for (ox_elem* child = element->oe_first; child; child = child->oe_next)
        if (std::strcmp(child->oe_name, name) == 0) return child;
    // A missing child leaves errno untouched, unlike the argument checks.
    return nullptr;
}

AC_API int ox_elem_has_children(ox_elem* element)
{
    if (!element) return fail_zero(EINVAL);
    // Also 0 for a null element, which can only be told apart by errno.
    return element->oe_first != nullptr;
}

AC_API ox_iterator ox_child_iterator(ox_elem* element)
{
    if (!element) return fail_null<ox_elem>(EINVAL);
    return element->oe_first;
}

AC_API ox_elem* ox_iterator_next(ox_iterator* iterator)
{
    AC_ASSERT(iterator != nullptr);
    // The iterator moves past the child before the caller gets it, so the caller may detach or
    // free the returned child without breaking the walk. At the end it keeps returning null.
    ox_elem* current = *iterator;
    if (current) *iterator = current->oe_next;
    return current;
}

// ---------------------------------------------------------------------------
// Content and attributes

AC_API const char* ox_elem_get_content(ox_elem* element)
{
    if (!element) return fail_null<const char>(EINVAL);
    // The "" is a literal, so it is valid for the whole program, not only for the element's
    // lifetime.
    return element->oe_content ? element->oe_content : "";
}

AC_API int ox_elem_set_content(ox_elem* element, const char* text)
{
    if (!element || !text) return fail_zero(EINVAL);
    // The copy is made before the old content is freed, so on failure the element keeps its text,
    // and text may even point into the current content.
    char* copy = copy_string(text);
    if (!copy) return fail_zero(ENOMEM);
    pool_free(nullptr, element->oe_content);
    element->oe_content = copy;
    return 1;
}

AC_API int ox_attr_set(ox_elem* element, const char* name, const char* value)
{
    if (!element || !name || !value) return fail_zero(EINVAL);
    // The table is created on the first attribute, so elements without attributes never allocate
    // one.
    if (!element->oe_attrs) {
        element->oe_attrs = stab_new(nullptr);
        if (!element->oe_attrs) {
            msgs_log_no_memory("XML attributes");
            return fail_zero(ENOMEM);
        }
    }
    // Any nonzero result from stab_add is reported as a memory shortage.
    if (stab_add(element->oe_attrs, name, value) != 0) {
        msgs_log_no_memory("XML attribute");
        return fail_zero(ENOMEM);
    }
    return 1;
}

AC_API const char* ox_attr_get(ox_elem* element, const char* name)
{
    if (!element || !name) return fail_null<const char>(EINVAL);
    // Null both when there is no table and when the name is absent.
    return element->oe_attrs ? stab_get_def(element->oe_attrs, name, nullptr) : nullptr;
}

AC_API void ox_free(void* string)
{
    pool_free(nullptr, string);
}

// ---------------------------------------------------------------------------
// Typed children

AC_API ox_elem* ox_child_add_string(ox_elem* parent, const char* name, const char* text)
{
    return add_text_child(parent, name, text);
}

AC_API ox_elem* ox_child_add_int(ox_elem* parent, const char* name, int32_t value)
{
    // 16 bytes hold the longest 32-bit value, "-2147483648" (11 characters), plus the terminator;
    // the 64-bit buffers of 24 likewise cover 20 characters.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, value);
    return add_text_child(parent, name, text);
}

AC_API ox_elem* ox_child_add_uint32(ox_elem* parent, const char* name, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu32, value);
    return add_text_child(parent, name, text);
}

AC_API ox_elem* ox_child_add_int64(ox_elem* parent, const char* name, int64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return add_text_child(parent, name, text);
}

AC_API ox_elem* ox_child_add_uint64(ox_elem* parent, const char* name, uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return add_text_child(parent, name, text);
}

AC_API ox_elem* ox_child_add_bool(ox_elem* parent, const char* name, int flag)
{
    // Any nonzero flag is written as "true", which ox_child_get_bool reads back as 1.
    return add_text_child(parent, name, flag ? "true" : "false");
}

AC_API const char* ox_child_get_string(ox_elem* element, const char* name)
{
    ox_elem* child = ox_elem_child(element, name);
    return child ? ox_elem_get_content(child) : nullptr;
}

// Like atoi, but a value beyond the int range is clamped instead of being
// cut to its low bits.
AC_API int32_t ox_child_get_int(ox_elem* element, const char* name, int32_t def)
{
    const char* text = child_text(element, name);
    if (!text) return def;
    // Text without leading digits gives 0, not the default: "3000000000" gives INT32_MAX and "-5x"
    // gives -5.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A 32-bit strtoul: a negative number is negated in 32 bits ("-1" is
// 4294967295) and a magnitude beyond 32 bits clamps to the largest value.
AC_API uint32_t ox_child_get_uint32(ox_elem* element, const char* name, uint32_t def)
{
    const char* text = child_text(element, name);
    if (!text) return def;
    // Skips the white space that strtoull would skip (space and tab through carriage return), so
    // that a sign after it can be found.
    const char* digits = text;
    while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) ++digits;
    bool negative = *digits == '-';
    if (*digits == '-' || *digits == '+') ++digits;
    // No digit after the optional sign gives 0, not the default.
    if (*digits < '0' || *digits > '9') return 0;
    // Cleared so that only an ERANGE from this strtoull counts.
    errno = 0;
    unsigned long long magnitude = std::strtoull(digits, nullptr, 10);
    if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
    auto value = static_cast<uint32_t>(magnitude);
    // Negation wraps in unsigned 32-bit arithmetic: "-2" gives 4294967294, and "-0" stays 0.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

AC_API int64_t ox_child_get_int64(ox_elem* element, const char* name, int64_t def)
{
    const char* text = child_text(element, name);
    if (!text) return def;
    // On overflow strtoll saturates at the range limits, so no clamp is needed; text without
    // digits gives 0.
    return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

// Read unsigned so that every value written by ox_child_add_uint64 reads
// back whole; a signed read would clamp the upper half of the range.
// Negative text wraps as it does for a signed read ("-1" is the largest).
AC_API uint64_t ox_child_get_uint64(ox_elem* element, const char* name, uint64_t def)
{
    const char* text = child_text(element, name);
    if (!text) return def;
    // Text without digits gives 0, not the default.
    return static_cast<uint64_t>(std::strtoull(text, nullptr, 10));
}

AC_API int ox_child_get_bool(ox_elem* element, const char* name, int def)
{
    const char* text = child_text(element, name);
    if (!text) return def;
    // Only an exact match, ignoring case, reads as false; every other text reads as 1, including
    // "" from a child with no content.
    for (const char* no : {"0", "no", "off", "false"})
        if (strcasecmp(text, no) == 0) return 0;
    return 1;
}
