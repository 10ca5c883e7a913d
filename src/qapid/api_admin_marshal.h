// The uniform marshalling of the administration APIs.  Every call runs the
// same steps: a result record starting at 0; a zeroed input record read
// from the input element (strings and booleans through the API server's
// getters, lists child by child into arrays); a zeroed output record; the
// operation; on success the outputs written in record order (each list only
// when the operation filled it); on failure the results marked with the
// result record's code and text; both records released with all they own.
//
// Records are zeroed blocks from the default pool holding RAII members, so
// a record's release frees its strings and lists.  List items are owned by
// their array: strings (pool_default_free) or records of one kind.
#pragma once

#include <memory>
#include <new>

#include "agent.h"
#include "api/qapid.h"
#include "base/array.h"
#include "base/pool.h"

namespace admin {

// Error texts of the marshalling steps (code 13114).
inline constexpr const char* kNoMemoryStruct = "Not enough memory for struct";
inline constexpr const char* kNoMemoryArray = "Not enough memory for array";
inline constexpr const char* kNoMemoryElem = "Not enough memory for elem";

// ---- Owned values ---------------------------------------------------------------------

struct StringFree {
    void operator()(char* text) const { pool_default_free(text); }
};
using String = std::unique_ptr<char, StringFree>;

struct ListDelete {
    void operator()(array_t* list) const { array_delete(list); }
};
// An array whose destructor owns its items; null: the list was not given
// (inputs) or not filled (outputs).
using List = std::unique_ptr<array_t, ListDelete>;

// Records live in zeroed default-pool blocks, so a shortage shows as a
// failed allocation and not as an exception.
template <class T>
void destroy_record(void* item)
{
    if (!item) return;
    static_cast<T*>(item)->~T();
    pool_default_free(item);
}

template <class T>
struct RecordDelete {
    void operator()(T* record) const { destroy_record<T>(record); }
};
template <class T>
using Record = std::unique_ptr<T, RecordDelete<T>>;

// A zeroed record, or null when memory ran out.
template <class T>
Record<T> new_record()
{
    void* block = PZALLOC(nullptr, sizeof(T));
    return Record<T>(block ? new (block) T{} : nullptr);
}

// ---- Item records ---------------------------------------------------------------------

// "admin-option-info"
struct OptionInfo {
    String name;
    String value;
};

// "admin-plugin-info"
struct PluginInfo {
    String name;
    String version;
    String release;
};

// "admin-role-info"; either list may be left unfilled.
struct RoleInfo {
    String name;
    List inherit_roles;       // of "admin-role"
    List grant_capabilities;  // of "admin-capability"
};

// "admin-user-map-info"
struct UserMapInfo {
    String user_name;
    String role_name;
};

// ---- Result record ----------------------------------------------------------------------

// Sets the result and returns false, so failing steps read
// `return fail(result, ...)`.
bool fail(qapid_result* result, int code, const char* text);

// ---- Lists --------------------------------------------------------------------------------

// New empty lists; null (result set to "Not enough memory for array") when
// memory ran out.
List new_string_list(qapid_result* result);
array_t* new_list_with(array_destructor_fn destructor, qapid_result* result);
template <class T>
List new_record_list(qapid_result* result)
{
    return List(new_list_with(destroy_record<T>, result));
}

// Appends a copy of text; false with the result set when memory ran out.
bool append_string(array_t* list, const char* text, qapid_result* result);
// Appends the record, which the list then owns; on failure the record is
// released and the result set.
template <class T>
bool append_record(array_t* list, Record<T> record, qapid_result* result)
{
    if (array_append(list, record.get()) != 0) return fail(result, 13114, kNoMemoryArray);
    record.release();
    return true;
}
// A copy of a list of strings (null for null).
bool copy_string_list(array_t* source, List& out, qapid_result* result);

// A copy of text into out; false with the result set when memory ran out.
bool copy_string(const char* text, String& out, qapid_result* result);

// ---- Reading inputs -----------------------------------------------------------------------

// Required inputs through the API server's getters (which set the result).
bool read_string(ox_elem* input, const char* name, String& out, qapid_result* result);
bool read_boolean(ox_elem* input, const char* name, int& out, qapid_result* result);
// A list element's children, in order, whatever they are named: their texts
// (admin-role[], admin-capability[]) or their "option-name" and
// "option-value" (admin-option-info[]).  An optional list that is absent
// leaves out null.
bool read_string_list(ox_elem* input, const char* name, bool optional, List& out,
                      qapid_result* result);
bool read_option_list(ox_elem* input, const char* name, bool optional, List& out,
                      qapid_result* result);

// ---- Writing outputs -------------------------------------------------------------------------

bool write_string(ox_elem* output, const char* name, const char* text, qapid_result* result);
bool write_boolean(ox_elem* output, const char* name, int flag, qapid_result* result);
// One element named name with one child per item named item_name; nothing
// when the list was not filled.
bool write_string_list(ox_elem* output, const char* name, const char* item_name, array_t* list,
                       qapid_result* result);
bool write_option_list(ox_elem* output, const char* name, array_t* list, qapid_result* result);
bool write_plugin_list(ox_elem* output, const char* name, array_t* list, qapid_result* result);
bool write_role_list(ox_elem* output, const char* name, array_t* list, qapid_result* result);
bool write_user_map_list(ox_elem* output, const char* name, array_t* list, qapid_result* result);

// ---- One call ---------------------------------------------------------------------------------

// The three steps that differ between APIs.  read and write may be null for
// APIs without inputs or outputs.
template <class In, class Out>
struct Api {
    bool (*read)(ox_elem* input, In& in, qapid_result* result);
    bool (*operate)(const char* user, agent_t* agent, In& in, Out& out, qapid_result* result);
    bool (*write)(ox_elem* results, Out& out, qapid_result* result);
};

// Marks results failed when the call failed (with the result record's code
// and text) and releases the result record.
void finish(bool ok, qapid_result* result, ox_elem* results);

template <class In, class Out>
void run(ox_apicontext* context, ox_elem* input, ox_elem* results, const Api<In, Out>& api)
{
    qapid_result result;
    qapid_result_init(&result);
    auto* agent = static_cast<agent_t*>(context->ac_handler_context);
    const char* user = context->ac_user ? context->ac_user : "";
    const bool ok = [&] {
        Record<In> in = new_record<In>();
        if (!in) return fail(&result, 13114, kNoMemoryStruct);
        if (api.read && !api.read(input, *in, &result)) return false;
        Record<Out> out = new_record<Out>();
        if (!out) return fail(&result, 13114, kNoMemoryStruct);
        if (!api.operate(user, agent, *in, *out, &result)) return false;
        return !api.write || api.write(results, *out, &result);
    }();
    finish(ok, &result, results);
}

}  // namespace admin
