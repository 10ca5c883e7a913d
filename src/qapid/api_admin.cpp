/*
 * Implements the agent's admin-* API handlers. Each public handler hands run an Api record of up
 * to three functions: a reader that fills an input record from the request, an operation that does
 * the work on the agent and fills an output record, and a writer that puts the output record into
 * the results; a null slot stands where the API has no input or no output. Reads of options,
 * capabilities and plugins hold the state lock; reads of roles and the user map hold the ACL lock.
 * Access-control changes go through the acl_* calls, option changes through agent_apply_options.
 * api_admin_secret_element tells callers which option values must stay out of traces.
 */
#include "api_admin.h"

#include <cstdio>
#include <cstring>

#include "api/opt.h"
#include "api/role.h"
#include "api_admin_marshal.h"
#include "auth.h"
#include "base/stab.h"
#include "base/str.h"
#include "core_opts.h"
#include "options_apply.h"
#include "plugins.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "xml/ox.h"

using namespace admin;

namespace {

// Result codes the operations below report; kNoMemory also covers a failed option export.
constexpr int kNoMemory = 13114;
constexpr int kInvalidOptions = 19004;
constexpr int kOptionChangeFailed = 19005;
constexpr const char* kExportFailed = "Failed to export options";
constexpr const char* kNotEnoughMemory = "Not enough memory";
// "%u.%u.%u.%u" of a plugin's version record is cut to this length.
constexpr size_t kVersionTextMax = 79;

// Lets a unique_ptr free a stab table with stab_delete, so every early return in get_options and
// set_options still releases its table.
struct TableDelete {
    void operator()(stab_t* table) const { stab_delete(table); }
};
using Table = std::unique_ptr<stab_t, TableDelete>;

// ---- Records of the calls --------------------------------------------------------------

struct NoInput {};
struct NoOutput {};

struct RoleNameInput {
    String role_name;
};

struct ModifyRoleInput {
    String role_name;
    List add_inherit_roles;
    List remove_inherit_roles;
    List add_capabilities;
    List remove_capabilities;
};

struct UserMappingInput {
    String user_name;
    String role_name;
};

// no_default_acls is required, while the four lists are read as optional and may stay empty.
struct DefaultsInput {
    int no_default_acls;
    List enable_roles;
    List disable_roles;
    List enable_capabilities;
    List disable_capabilities;
};

struct SetOptionsInput {
    List options;  // of OptionInfo
};

struct CapabilitiesOutput {
    List capabilities;
};

struct OptionsOutput {
    List options;  // of OptionInfo
};

// Filled by get_role_table under the ACL lock, so the role lists and the flag come from one
// consistent moment.
struct RoleTableOutput {
    List default_roles;  // of RoleInfo
    List defined_roles;  // of RoleInfo
    int no_default_acls;
    List non_default_roles;  // left unfilled when no_default_acls
    List non_default_capabilities;
};

struct UserMapOutput {
    List user_mappings;  // of UserMapInfo
};

struct PluginsOutput {
    List plugins;  // of PluginInfo
};

struct WhoAmIOutput {
    String user_name;
    int built_in_account;
};

// ---- Reading ------------------------------------------------------------------------------

bool read_role_name(ox_elem* input, RoleNameInput& in, qapid_result* result)
{
    return read_string(input, "role-name", in.role_name, result);
}

// The && chain stops at the first element that fails to read, leaving its error in result; the
// true argument marks each list as optional, matching kOpt in the API's declarations.
bool read_modify_role(ox_elem* input, ModifyRoleInput& in, qapid_result* result)
{
    return read_string(input, "role-name", in.role_name, result) &&
           read_string_list(input, "add-inherit-roles", true, in.add_inherit_roles, result) &&
           read_string_list(input, "remove-inherit-roles", true, in.remove_inherit_roles, result) &&
           read_string_list(input, "add-capabilities", true, in.add_capabilities, result) &&
           read_string_list(input, "remove-capabilities", true, in.remove_capabilities, result);
}

bool read_user_mapping(ox_elem* input, UserMappingInput& in, qapid_result* result)
{
    return read_string(input, "user-name", in.user_name, result) &&
           read_string(input, "role-name", in.role_name, result);
}

bool read_defaults(ox_elem* input, DefaultsInput& in, qapid_result* result)
{
    return read_boolean(input, "no-default-acls", in.no_default_acls, result) &&
           read_string_list(input, "enable-default-roles", true, in.enable_roles, result) &&
           read_string_list(input, "disable-default-roles", true, in.disable_roles, result) &&
           read_string_list(input, "enable-default-capabilities", true, in.enable_capabilities,
                            result) &&
           read_string_list(input, "disable-default-capabilities", true, in.disable_capabilities,
                            result);
}

bool read_set_options(ox_elem* input, SetOptionsInput& in, qapid_result* result)
{
    // false: the options list is required, as the admin-set-options declaration has no kOpt.
    return read_option_list(input, "options", false, in.options, result);
}

// ---- Writing ------------------------------------------------------------------------------

bool write_capabilities(ox_elem* results, CapabilitiesOutput& out, qapid_result* result)
{
    return write_string_list(results, "capabilities", "admin-capability", out.capabilities.get(),
                             result);
}

bool write_options(ox_elem* results, OptionsOutput& out, qapid_result* result)
{
    return write_option_list(results, "options", out.options.get(), result);
}

bool write_role_table(ox_elem* results, RoleTableOutput& out, qapid_result* result)
{
    // Elements are written in declaration order; the two non-default lists are passed even when
    // get_role_table left them unfilled.
    return write_role_list(results, "default-roles", out.default_roles.get(), result) &&
           write_role_list(results, "defined-roles", out.defined_roles.get(), result) &&
           write_boolean(results, "no-default-acls", out.no_default_acls, result) &&
           write_string_list(results, "non-default-roles", "admin-role",
                             out.non_default_roles.get(), result) &&
           write_string_list(results, "non-default-capabilities", "admin-capability",
                             out.non_default_capabilities.get(), result);
}

bool write_user_map(ox_elem* results, UserMapOutput& out, qapid_result* result)
{
    return write_user_map_list(results, "user-mappings", out.user_mappings.get(), result);
}

bool write_plugins(ox_elem* results, PluginsOutput& out, qapid_result* result)
{
    return write_plugin_list(results, "plugins", out.plugins.get(), result);
}

bool write_who_am_i(ox_elem* results, WhoAmIOutput& out, qapid_result* result)
{
    return write_string(results, "user-name", out.user_name.get(), result) &&
           write_boolean(results, "built-in-account", out.built_in_account, result);
}

// ---- Helpers of the operations ----------------------------------------------------------

// The outcome of an access-control operation.
bool acl_outcome(int code, const char* reason, qapid_result* result)
{
    // Code 0 from the ACL is success; any other code is reported with the ACL's reason, or
    // "Failed" when it gave none, and the return value is then that of fail.
    return code == 0 || fail(result, code, reason ? reason : "Failed");
}

// Every message of the option set, each followed by a line end.
bool fail_with_messages(qapid_result* result, int code, array_t* messages)
{
    // text grows by one "message\n" per entry, so messages "a" and "b" give "a\nb\n"; with no
    // messages the result carries the code and an empty text.
    char* text = nullptr;
    size_t size = 0;
    for (int i = 0; i < array_size(messages); ++i)
        if (!str_append(&text, &size, "%s\n", static_cast<const char*>(array_get(messages, i))))
            return fail(result, kNoMemory, kNotEnoughMemory);
    // Reached only after every message was appended; running out of memory midway reports
    // kNoMemory instead of the given code.
    qapid_result_set(result, code, "%s", text ? text : "");
    pool_default_free(text);
    return false;
}

// A role as "admin-role-info": its lists are filled only when not empty.
bool describe_role(agent_role_t* role, array_t* roles, qapid_result* result)
{
    // Empty parent or capability lists leave the matching fields untouched instead of holding an
    // empty list.
    Record<RoleInfo> info = new_record<RoleInfo>();
    if (!info) return fail(result, kNoMemory, kNoMemoryStruct);
    if (!copy_string(role->ar_name, info->name, result)) return false;
    if (array_size(role->ar_parents) > 0 &&
        !copy_string_list(role->ar_parents, info->inherit_roles, result))
        return false;
    if (array_size(role->ar_grant_caps) > 0 &&
        !copy_string_list(role->ar_grant_caps, info->grant_capabilities, result))
        return false;
    return append_record(roles, std::move(info), result);
}

// Every role of a role table, in table order.
bool describe_roles(stab_t* table, List& out, qapid_result* result)
{
    // Builds into a local list and moves it into out only at the end, so out stays unchanged when
    // any role fails; names the table lookup cannot resolve are skipped.
    List roles = new_record_list<RoleInfo>(result);
    if (!roles) return false;
    stab_iter_t iter;
    for (const char* name = stab_first(table, &iter); name; name = stab_next(table, &iter)) {
        agent_role_t* role = role_table_get(table, name);
        if (role && !describe_role(role, roles.get(), result)) return false;
    }
    out = std::move(roles);
    return true;
}

bool add_option(array_t* options, const char* name, const char* value, qapid_result* result)
{
    // The record is appended only after both the name and the value were copied into it.
    Record<OptionInfo> option = new_record<OptionInfo>();
    if (!option) return fail(result, kNoMemory, kNoMemoryStruct);
    return copy_string(name, option->name, result) && copy_string(value, option->value, result) &&
           append_record(options, std::move(option), result);
}

bool describe_plugin(const agent_plugin_inst_t* plugin, array_t* plugins, qapid_result* result)
{
    Record<PluginInfo> info = new_record<PluginInfo>();
    if (!info) return fail(result, kNoMemory, kNoMemoryStruct);
    char version[kVersionTextMax + 1] = "";
    if (const uint16_t* v = plugin->entries.get_version ? plugin->entries.get_version() : nullptr)
        std::snprintf(version, sizeof version, "%u.%u.%u.%u", unsigned{v[0]}, unsigned{v[1]},
                      unsigned{v[2]}, unsigned{v[3]});
    const char* release = plugin->entries.get_release ? plugin->entries.get_release() : nullptr;
    return copy_string(plugin->name, info->name, result) &&
           copy_string(version, info->version, result) &&
           copy_string(release, info->release, result) &&
           append_record(plugins, std::move(info), result);
}

// ---- Operations -----------------------------------------------------------------------------

bool create_role(const char*, agent_t* agent, RoleNameInput& in, NoOutput&, qapid_result* result)
{
    const char* reason = nullptr;
    // Creation rules and their failure reasons come from acl_create_role; this function only turns
    // its code into the API result.
    const int code = acl_create_role(agent->acl, in.role_name.get(), &reason);
    return acl_outcome(code, reason, result);
}

bool destroy_role(const char*, agent_t* agent, RoleNameInput& in, NoOutput&, qapid_result* result)
{
    const char* reason = nullptr;
    const int code = acl_destroy_role(agent->acl, in.role_name.get(), &reason);
    return acl_outcome(code, reason, result);
}

bool modify_role(const char*, agent_t* agent, ModifyRoleInput& in, NoOutput&, qapid_result* result)
{
    const char* reason = nullptr;
    const int code = acl_modify_role(agent->acl, in.role_name.get(), in.add_inherit_roles.get(),
                                     in.remove_inherit_roles.get(), in.add_capabilities.get(),
                                     in.remove_capabilities.get(), &reason);
    return acl_outcome(code, reason, result);
}

bool map_user(const char*, agent_t* agent, UserMappingInput& in, NoOutput&, qapid_result* result)
{
    const char* reason = nullptr;
    const int code = acl_map_user(agent->acl, in.user_name.get(), in.role_name.get(), &reason);
    return acl_outcome(code, reason, result);
}

bool set_defaults_enabled(const char*, agent_t* agent, DefaultsInput& in, NoOutput&,
                          qapid_result* result)
{
    const char* reason = nullptr;
    const int code = acl_set_defaults_enabled(agent->acl, in.no_default_acls, in.enable_roles.get(),
                                              in.disable_roles.get(), in.enable_capabilities.get(),
                                              in.disable_capabilities.get(), &reason);
    return acl_outcome(code, reason, result);
}

bool get_capabilities(const char*, agent_t* agent, NoInput&, CapabilitiesOutput& out,
                      qapid_result* result)
{
    // Capabilities are guarded by state_lock, so the copy is taken while it is held.
    AgentStateLock lock(agent);
    return copy_string_list(agent->all_capabilities, out.capabilities, result);
}

// Passwords are never shown: a set one reads as the mask, which
// admin-set-options takes as "unchanged"; an unset one is left out.
bool get_options(const char*, agent_t* agent, NoInput&, OptionsOutput& out, qapid_result* result)
{
    AgentStateLock lock(agent);
    // The options are exported into a fresh table under the state lock; an allocation or export
    // failure is logged and reported with kNoMemory.
    Table table(stab_new(nullptr));
    if (!table || !opt_export_options(agent->options, table.get())) {
        msgs_log(TVX_LOG_ERR, "%s\n", kExportFailed);
        return fail(result, kNoMemory, kExportFailed);
    }
    List options = new_record_list<OptionInfo>(result);
    if (!options) return false;
    stab_iter_t iter;
    for (const char* name = stab_first(table.get(), &iter); name;
         name = stab_next(table.get(), &iter)) {
        const char* value = stab_get(table.get(), name);
        // Each name is looked up again to find its spec: a password with an empty or missing value
        // is skipped, any other password is shown as AUTH_PASSWORD_MASK.
        if (core_opts_is_password(opt_find(agent->options, name))) {
            if (!value || !*value) continue;
            value = AUTH_PASSWORD_MASK;
        }
        if (!add_option(options.get(), name, value, result)) return false;
    }
    out.options = std::move(options);
    return true;
}

bool set_options(const char*, agent_t* agent, SetOptionsInput& in, NoOutput&, qapid_result* result)
{
    Table table(stab_new(nullptr));
    // The message array frees its strings with pool_default_free when it is destroyed.
    List messages(array_new(pool_default_free));
    if (!table || !messages) return fail(result, kNoMemory, kNotEnoughMemory);
    // A later item of the same name replaces an earlier one.
    for (int i = 0; i < array_size(in.options.get()); ++i) {
        auto* option = static_cast<OptionInfo*>(array_get(in.options.get(), i));
        // A nonzero stab_add result is taken as running out of memory.
        if (stab_add(table.get(), option->name.get(), option->value.get()) != 0)
            return fail(result, kNoMemory, kNotEnoughMemory);
    }
    // Invalid options and failed changes carry every message of the option set; an export failure
    // and a save failure report fixed texts; any other result counts as success.
    switch (agent_apply_options(agent, table.get(), messages.get())) {
        case AGENT_OPTIONS_INVALID:
            return fail_with_messages(result, kInvalidOptions, messages.get());
        case AGENT_OPTIONS_CHANGE_FAILED:
            return fail_with_messages(result, kOptionChangeFailed, messages.get());
        case AGENT_OPTIONS_EXPORT_FAILED:
            return fail(result, kNoMemory, kExportFailed);
        case AGENT_OPTIONS_SAVE_FAILED:
            return fail(result, kOptionChangeFailed, "Failed to save options.\n");
        default:
            return true;
    }
}

bool list_plugins(const char*, agent_t* agent, NoInput&, PluginsOutput& out, qapid_result* result)
{
    // The plugin array is guarded by state_lock, so it is walked while it is held.
    AgentStateLock lock(agent);
    List plugins = new_record_list<PluginInfo>(result);
    if (!plugins) return false;
    for (int i = 0; i < array_size(agent->plugins); ++i) {
        auto* plugin = static_cast<const agent_plugin_inst_t*>(array_get(agent->plugins, i));
        if (!describe_plugin(plugin, plugins.get(), result)) return false;
    }
    out.plugins = std::move(plugins);
    return true;
}

bool get_role_table(const char*, agent_t* agent, NoInput&, RoleTableOutput& out,
                    qapid_result* result)
{
    // AgentAclLock takes authz_lock and then state_lock, keeping the order the agent requires.
    AgentAclLock lock(agent);
    acl_t* acl = agent->acl;
    out.no_default_acls = acl->acl_no_default_acls;
    if (!describe_roles(acl->acl_default_roles, out.default_roles, result) ||
        !describe_roles(acl->acl_defined_roles, out.defined_roles, result))
        return false;
    // With no-default-acls set, the non-default lists are not copied and stay unfilled.
    if (out.no_default_acls) return true;
    return copy_string_list(acl->acl_non_default_roles, out.non_default_roles, result) &&
           copy_string_list(acl->acl_non_default_caps, out.non_default_capabilities, result);
}

bool get_user_map(const char*, agent_t* agent, NoInput&, UserMapOutput& out, qapid_result* result)
{
    // Each entry of the user map becomes one record holding the user name and its mapped role
    // name.
    AgentAclLock lock(agent);
    stab_t* map = agent->acl->acl_user_map;
    List entries = new_record_list<UserMapInfo>(result);
    if (!entries) return false;
    stab_iter_t iter;
    for (const char* user = stab_first(map, &iter); user; user = stab_next(map, &iter)) {
        Record<UserMapInfo> entry = new_record<UserMapInfo>();
        if (!entry) return fail(result, kNoMemory, kNoMemoryStruct);
        if (!copy_string(user, entry->user_name, result) ||
            !copy_string(stab_get(map, user), entry->role_name, result) ||
            !append_record(entries.get(), std::move(entry), result))
            return false;
    }
    out.user_mappings = std::move(entries);
    return true;
}

// Built-in users reach handlers as "builtin*<name>".
bool who_am_i(const char* user, agent_t*, NoInput&, WhoAmIOutput& out, qapid_result* result)
{
    // A user "builtin*admin" yields user-name "admin" and built-in-account 1; any other name is
    // returned whole with 0.
    const size_t prefix = std::strlen(AUTH_BUILTIN_PREFIX);
    const bool builtin = std::strncmp(user, AUTH_BUILTIN_PREFIX, prefix) == 0;
    out.built_in_account = builtin ? 1 : 0;
    return copy_string(builtin ? user + prefix : user, out.user_name, result);
}

// ---- Password options --------------------------------------------------------------------

// Whether an option value must stay out of traces: everything but the
// value of an option known not to be a password (an unknown or misspelt
// name may still carry one).
bool hides_value_of(agent_t* agent, const char* name)
{
    // A null name hides the value; otherwise the spec lookup holds the state lock, and a name with
    // no spec is treated like a password.
    if (!name) return true;
    AgentStateLock lock(agent);
    const opt_spec_t* spec = opt_find(agent->options, name);
    return !spec || core_opts_is_password(spec);
}

}  // namespace

// ---- Handlers ----------------------------------------------------------------------------------

void api_admin_create_role(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // The reader takes the role name; there is no writer, since the API declares no output.
    run(context, input, results,
        Api<RoleNameInput, NoOutput>{read_role_name, create_role, nullptr});
}

void api_admin_destroy_role(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    run(context, input, results,
        Api<RoleNameInput, NoOutput>{read_role_name, destroy_role, nullptr});
}

void api_admin_get_capabilities(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // No reader: the API declares no input, so only the operation and writer run.
    run(context, input, results,
        Api<NoInput, CapabilitiesOutput>{nullptr, get_capabilities, write_capabilities});
}

void api_admin_get_options(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    run(context, input, results, Api<NoInput, OptionsOutput>{nullptr, get_options, write_options});
}

void api_admin_get_role_table(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    run(context, input, results,
        Api<NoInput, RoleTableOutput>{nullptr, get_role_table, write_role_table});
}

void api_admin_get_user_map(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    run(context, input, results,
        Api<NoInput, UserMapOutput>{nullptr, get_user_map, write_user_map});
}

void api_admin_list_plugins(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    run(context, input, results, Api<NoInput, PluginsOutput>{nullptr, list_plugins, write_plugins});
}

void api_admin_modify_default_roles_enabled(ox_apicontext* context, ox_elem* input,
                                            ox_elem* results)
{
    run(context, input, results,
        Api<DefaultsInput, NoOutput>{read_defaults, set_defaults_enabled, nullptr});
}

void api_admin_modify_role(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // All four lists are optional, so a call may carry only the role name.
    run(context, input, results,
        Api<ModifyRoleInput, NoOutput>{read_modify_role, modify_role, nullptr});
}

void api_admin_modify_user_role_mapping(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    run(context, input, results,
        Api<UserMappingInput, NoOutput>{read_user_mapping, map_user, nullptr});
}

void api_admin_set_options(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // Result messages for invalid or failed options come from set_options, not from a writer.
    run(context, input, results,
        Api<SetOptionsInput, NoOutput>{read_set_options, set_options, nullptr});
}

void api_admin_who_am_i(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // The user name comes from the caller's identity passed to the operation, not from any input
    // element.
    run(context, input, results, Api<NoInput, WhoAmIOutput>{nullptr, who_am_i, write_who_am_i});
}

int api_admin_secret_element(const char* api_name, ox_elem* parent, ox_elem* element, void* agent)
{
    // Any null argument gives 0, so the value is not hidden.
    if (!api_name || !parent || !element || !agent) return 0;
    // Only the option-value element of an admin-set-options request may be hidden; every other API
    // and element gives 0.
    if (std::strcmp(api_name, "admin-set-options") != 0) return 0;
    if (std::strcmp(ox_elem_name(element), "option-value") != 0) return 0;
    // The option name is read from the option-value's parent, and hides_value_of decides from that
    // option's spec.
    return hides_value_of(static_cast<agent_t*>(agent), ox_child_get_string(parent, "option-name"))
               ? 1
               : 0;
}
