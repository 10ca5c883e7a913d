/*
 * Converts the administration APIs' inputs and outputs between request elements and owned records
 * and lists, setting the result record on the first failing step. Readers fill String and List
 * members of a record from the input element, and writers turn records and lists back into child
 * elements of the results. Every step returns false once the result is set, so callers chain steps
 * with && and stop at the first failure. Elements, strings and records stay held by unique_ptr
 * until a parent or array accepts them, so a failure part-way frees what was already built.
 */
#include "api_admin_marshal.h"

#include "xml/ox.h"

namespace admin {

namespace {

// Code for every memory shortage in this file; the header's append_record and run use the same
// literal with the same texts.
constexpr int kNoMemory = 13114;

// Lets Elem free an element that has not yet been handed to a parent, so an early return leaves no
// orphan behind.
struct ElemFree {
    void operator()(ox_elem* element) const { ox_elem_free(element); }
};
using Elem = std::unique_ptr<ox_elem, ElemFree>;

// Null with the result already set on a shortage, so callers just return false.
Elem new_elem(const char* name, qapid_result* result)
{
    Elem element(ox_elem_new(name));
    if (!element) fail(result, kNoMemory, kNoMemoryElem);
    return element;
}

// Hands a finished element to its parent.
bool attach(ox_elem* parent, Elem child, qapid_result* result)
{
    // The child is released only after the parent accepted it; if the add fails, Elem still owns
    // the child and frees it.
    if (!ox_child_add(parent, child.get())) return fail(result, kNoMemory, kNoMemoryElem);
    child.release();
    return true;
}

// The caller must name the type the list really holds: const char for string lists, the record
// type for record lists.
template <class T>
T* item_at(array_t* list, int index)
{
    return static_cast<T*>(array_get(list, index));
}

// The list element of an input; an absent optional list is no error.
bool find_list(ox_elem* input, const char* name, bool optional, ox_elem** element,
               qapid_result* result)
{
    *element = nullptr;
    // Clearing *element first lets callers tell an absent optional list (still null, true) from a
    // found one.
    return qapid_util_get_elem(input, name, element, optional ? 1 : 0, result) == 0;
}

// Both fields are required; if either read or the append fails, the Record frees the half-filled
// item.
bool read_option_item(ox_elem* child, array_t* list, qapid_result* result)
{
    Record<OptionInfo> item = new_record<OptionInfo>();
    if (!item) return fail(result, kNoMemory, kNoMemoryStruct);
    return read_string(child, "option-name", item->name, result) &&
           read_string(child, "option-value", item->value, result) &&
           append_record(list, std::move(item), result);
}

// Writes one element named name holding one child per item of list, each
// made by write_one; nothing when the list was not filled.
template <class T, class WriteItem>
bool write_list(ox_elem* output, const char* name, array_t* list, WriteItem write_one,
                qapid_result* result)
{
    // Only a null list writes nothing; a filled list with 0 items still writes one empty element
    // named name.
    if (!list) return true;
    Elem element = new_elem(name, result);
    if (!element) return false;
    // If any item fails, the element with the items written so far is freed and never reaches
    // output.
    for (int i = 0; i < array_size(list); ++i)
        if (!write_one(element.get(), item_at<T>(list, i), result)) return false;
    return attach(output, std::move(element), result);
}

// A structured item: an element named item_name filled by fill.
template <class Fill>
bool write_item(ox_elem* list, const char* item_name, Fill fill, qapid_result* result)
{
    // A null item short-circuits, and a failed fill drops the item without attaching it.
    Elem item = new_elem(item_name, result);
    return item && fill(item.get()) && attach(list, std::move(item), result);
}

}  // namespace

bool fail(qapid_result* result, int code, const char* text)
{
    // Passing text through "%s" keeps any percent sign in it from being read as a format
    // directive.
    qapid_result_set(result, code, "%s", text);
    return false;
}

void finish(bool ok, qapid_result* result, ox_elem* results)
{
    // Results are marked when a step returned false or left a nonzero code in the record; cleanup
    // runs in both cases.
    if (!ok || result->qr_errno != 0) qapid_result_to_elem(result, results);
    qapid_result_cleanup(result);
}

// ---- Lists ---------------------------------------------------------------------------

array_t* new_list_with(array_destructor_fn destructor, qapid_result* result)
{
    array_t* list = array_new(destructor);
    if (!list) fail(result, kNoMemory, kNoMemoryArray);
    return list;
}

List new_string_list(qapid_result* result)
{
    // Items are freed with pool_default_free, the same deleter String uses, so a String released
    // into the list is freed correctly.
    return List(new_list_with(pool_default_free, result));
}

bool copy_string(const char* text, String& out, qapid_result* result)
{
    char* copy = nullptr;
    // A null text is copied as an empty string, so string lists never hold null.
    if (qapid_util_string_to_string(text ? text : "", &copy, result) != 0) return false;
    out.reset(copy);
    return true;
}

bool append_string(array_t* list, const char* text, qapid_result* result)
{
    String copy;
    if (!copy_string(text, copy, result)) return false;
    // On a failed append the copy is still owned here and freed on return.
    if (array_append(list, copy.get()) != 0) return fail(result, kNoMemory, kNoMemoryArray);
    copy.release();
    return true;
}

bool copy_string_list(array_t* source, List& out, qapid_result* result)
{
    // Resetting first means a null source gives a null out, and a failure part-way leaves out null
    // rather than partly copied.
    out.reset();
    if (!source) return true;
    List copy = new_string_list(result);
    if (!copy) return false;
    for (int i = 0; i < array_size(source); ++i)
        if (!append_string(copy.get(), item_at<const char>(source, i), result)) return false;
    out = std::move(copy);
    return true;
}

// ---- Reading inputs ----------------------------------------------------------------------

bool read_string(ox_elem* input, const char* name, String& out, qapid_result* result)
{
    char* text = nullptr;
    if (qapid_util_get_string(input, name, &text, result) != 0) return false;
    // out is changed only on success.
    out.reset(text);
    return true;
}

bool read_boolean(ox_elem* input, const char* name, int& out, qapid_result* result)
{
    return qapid_util_get_boolean(input, name, &out, result) == 0;
}

bool read_string_list(ox_elem* input, const char* name, bool optional, List& out,
                      qapid_result* result)
{
    ox_elem* element = nullptr;
    if (!find_list(input, name, optional, &element, result)) return false;
    // An absent optional list leaves out as it was, which is null in a freshly zeroed record.
    if (!element) return true;
    List list = new_string_list(result);
    if (!list) return false;
    // Children are taken in order whatever their names; a child without text becomes an empty
    // string.
    ox_iterator it = ox_child_iterator(element);
    while (ox_elem* child = ox_iterator_next(&it))
        if (!append_string(list.get(), ox_elem_get_content(child), result)) return false;
    out = std::move(list);
    return true;
}

bool read_option_list(ox_elem* input, const char* name, bool optional, List& out,
                      qapid_result* result)
{
    ox_elem* element = nullptr;
    if (!find_list(input, name, optional, &element, result)) return false;
    if (!element) return true;
    // Items are OptionInfo records, freed by destroy_record when the list is deleted.
    List list = new_record_list<OptionInfo>(result);
    if (!list) return false;
    ox_iterator it = ox_child_iterator(element);
    while (ox_elem* child = ox_iterator_next(&it))
        if (!read_option_item(child, list.get(), result)) return false;
    out = std::move(list);
    return true;
}

// ---- Writing outputs ---------------------------------------------------------------------

bool write_string(ox_elem* output, const char* name, const char* text, qapid_result* result)
{
    // A null text is written as an empty string, so outputs are never left out for a missing
    // value.
    return qapid_util_add_string(output, name, text ? text : "", result) == 0;
}

bool write_boolean(ox_elem* output, const char* name, int flag, qapid_result* result)
{
    return qapid_util_add_boolean(output, name, flag, result) == 0;
}

bool write_string_list(ox_elem* output, const char* name, const char* item_name, array_t* list,
                       qapid_result* result)
{
    return write_list<const char>(
        output, name, list,
        [item_name](ox_elem* element, const char* text, qapid_result* r) {
            return write_string(element, item_name, text, r);
        },
        result);
}

bool write_option_list(ox_elem* output, const char* name, array_t* list, qapid_result* result)
{
    return write_list<OptionInfo>(
        output, name, list,
        [](ox_elem* element, const OptionInfo* option, qapid_result* r) {
            return write_item(
                element, "admin-option-info",
                [&](ox_elem* item) {
                    return write_string(item, "option-name", option->name.get(), r) &&
                           write_string(item, "option-value", option->value.get(), r);
                },
                r);
        },
        result);
}

bool write_plugin_list(ox_elem* output, const char* name, array_t* list, qapid_result* result)
{
    return write_list<PluginInfo>(
        output, name, list,
        [](ox_elem* element, const PluginInfo* plugin, qapid_result* r) {
            return write_item(
                element, "admin-plugin-info",
                [&](ox_elem* item) {
                    return write_string(item, "plugin-name", plugin->name.get(), r) &&
                           write_string(item, "plugin-version", plugin->version.get(), r) &&
                           write_string(item, "plugin-release", plugin->release.get(), r);
                },
                r);
        },
        result);
}

bool write_role_list(ox_elem* output, const char* name, array_t* list, qapid_result* result)
{
    return write_list<RoleInfo>(
        output, name, list,
        [](ox_elem* element, const RoleInfo* role, qapid_result* r) {
            return write_item(
                element, "admin-role-info",
                [&](ox_elem* item) {
                    // The nested lists follow write_list's rule: an unfilled one is omitted, while
                    // an empty filled one is written as an empty element.
                    return write_string(item, "role-name", role->name.get(), r) &&
                           write_string_list(item, "inherit-roles", "admin-role",
                                             role->inherit_roles.get(), r) &&
                           write_string_list(item, "grant-capabilities", "admin-capability",
                                             role->grant_capabilities.get(), r);
                },
                r);
        },
        result);
}

bool write_user_map_list(ox_elem* output, const char* name, array_t* list, qapid_result* result)
{
    return write_list<UserMapInfo>(
        output, name, list,
        [](ox_elem* element, const UserMapInfo* entry, qapid_result* r) {
            return write_item(
                element, "admin-user-map-info",
                [&](ox_elem* item) {
                    return write_string(item, "user-name", entry->user_name.get(), r) &&
                           write_string(item, "role-name", entry->role_name.get(), r);
                },
                r);
        },
        result);
}

}  // namespace admin
