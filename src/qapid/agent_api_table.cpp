/*
 * Declares the input and output elements of each of the agent's own APIs and binds each API name
 * to its handler in agent_api_table. Each declaration array lists elements as name, type name,
 * flags and a zero, and ends with kEnd, whose null name marks the end. A type name ending in "[]"
 * is a list of that type. Elements without kOut are request inputs, those with it are results;
 * kOpt, kInt and kBool mark optional, integer and boolean elements. Every table entry is built by
 * api(), so entries differ only in name, handler and declarations.
 */
#include "agent_api_table.h"

#include "api_admin.h"
#include "api_system.h"

namespace {

// Declaration flags, short.
constexpr unsigned kOut = QAPI_ELEM_OUTPUT;
// An optional input may be absent; an optional output may be left unfilled by the handler, as
// get_role_table does with the non-default lists.
constexpr unsigned kOpt = QAPI_ELEM_OPTIONAL;
constexpr unsigned kInt = QAPI_ELEM_INTEGER;
constexpr unsigned kBool = QAPI_ELEM_BOOLEAN;

// Terminator of every declaration array: the null element name ends the scan.
constexpr qapi_elem_decl_t kEnd = {nullptr, nullptr, 0, 0};

// Declarations of APIs that take no input and return no result.
constexpr qapi_elem_decl_t kNone[] = {kEnd};

// Shared by admin-create-role and admin-destroy-role, which both take only the role name.
constexpr qapi_elem_decl_t kRoleName[] = {
    {"role-name", "admin-role", 0, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kGetCapabilities[] = {
    {"capabilities", "admin-capability[]", kOut, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kGetOptions[] = {
    {"options", "admin-option-info[]", kOut, 0},
    kEnd,
};

// The two non-default lists are optional outputs because get_role_table leaves them unfilled
// whenever no-default-acls is true.
constexpr qapi_elem_decl_t kGetRoleTable[] = {
    {"default-roles", "admin-role-info[]", kOut, 0},
    {"defined-roles", "admin-role-info[]", kOut, 0},
    {"no-default-acls", "boolean", kOut | kBool, 0},
    {"non-default-roles", "admin-role[]", kOut | kOpt, 0},
    {"non-default-capabilities", "admin-capability[]", kOut | kOpt, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kGetUserMap[] = {
    {"user-mappings", "admin-user-map-info[]", kOut, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kListPlugins[] = {
    {"plugins", "admin-plugin-info[]", kOut, 0},
    kEnd,
};

// no-default-acls is a required input, while each of the four lists is optional, so one call may
// enable or disable any subset of roles and capabilities.
constexpr qapi_elem_decl_t kModifyDefaults[] = {
    {"no-default-acls", "boolean", kBool, 0},
    {"enable-default-roles", "admin-role[]", kOpt, 0},
    {"disable-default-roles", "admin-role[]", kOpt, 0},
    {"enable-default-capabilities", "admin-capability[]", kOpt, 0},
    {"disable-default-capabilities", "admin-capability[]", kOpt, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kModifyRole[] = {
    {"role-name", "admin-role", 0, 0},
    {"add-inherit-roles", "admin-role[]", kOpt, 0},
    {"remove-inherit-roles", "admin-role[]", kOpt, 0},
    {"add-capabilities", "admin-capability[]", kOpt, 0},
    {"remove-capabilities", "admin-capability[]", kOpt, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kModifyUserMapping[] = {
    {"user-name", "string", 0, 0},
    {"role-name", "admin-role", 0, 0},
    kEnd,
};

// The input uses the same admin-option-info[] type that admin-get-options returns, so a fetched
// option list can be edited and sent back.
constexpr qapi_elem_decl_t kSetOptions[] = {
    {"options", "admin-option-info[]", 0, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kWhoAmI[] = {
    {"user-name", "string", kOut, 0},
    {"built-in-account", "boolean", kOut | kBool, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kInterfaceList[] = {
    {"interfaces", "interface-info[]", kOut, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kApiVersion[] = {
    {"major-version", "integer", kOut | kInt, 0},
    {"minor-version", "integer", kOut | kInt, 0},
    kEnd,
};

// sample-milliseconds is an optional input; cpu-busy-percent is the only result.
constexpr qapi_elem_decl_t kCpuUsage[] = {
    {"sample-milliseconds", "integer", kOpt | kInt, 0},
    {"cpu-busy-percent", "integer", kOut | kInt, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kSystemInfo[] = {
    {"node-name", "string", kOut, 0},
    {"domain-name", "string", kOut, 0},
    {"os-type", "string", kOut, 0},
    {"os-release", "string", kOut, 0},
    {"os-build", "string", kOut, 0},
    {"machine", "string", kOut, 0},
    {"architecture", "string", kOut, 0},
    {"extra-info", "string", kOut, 0},
    {"uptime", "integer", kOut | kInt, 0},
    {"agent-release", "string", kOut, 0},
    {"agent-version", "string", kOut, 0},
    {"agent-features", "integer", kOut | kInt, 0},
    {"agent-feature-list", "string", kOut, 0},
    {"agent-uptime", "integer", kOut | kInt, 0},
    {"system-id", "string", kOut, 0},
    kEnd,
};

constexpr qapi_elem_decl_t kSystemVersion[] = {
    {"version", "string", kOut, 0},
    kEnd,
};

// The handler reports a missing string itself ("No string to echo"), so the
// input check lets it through.
constexpr qapi_elem_decl_t kEcho[] = {
    {"input-string", "string", kOpt, 0},
    {"echoed-string", "string", kOut, 0},
    kEnd,
};

// Fills every field but the API name, handler and declarations with the same values, including the
// "agent" and "administrator" strings.
constexpr qapi_spec_t api(const char* name, qapi_handler_fn handler, const qapi_elem_decl_t* decls)
{
    return {"agent", name, handler, "administrator", 0, -1, 0, decls};
}

}  // namespace

// The final record with a null API name ends the table; anything placed after it is never reached.
const qapi_spec_t agent_api_table[] = {
    api("admin-create-role", api_admin_create_role, kRoleName),
    api("admin-destroy-role", api_admin_destroy_role, kRoleName),
    api("admin-get-capabilities", api_admin_get_capabilities, kGetCapabilities),
    api("admin-get-options", api_admin_get_options, kGetOptions),
    api("admin-get-role-table", api_admin_get_role_table, kGetRoleTable),
    api("admin-get-user-map", api_admin_get_user_map, kGetUserMap),
    api("admin-list-plugins", api_admin_list_plugins, kListPlugins),
    api("admin-modify-default-roles-enabled", api_admin_modify_default_roles_enabled,
        kModifyDefaults),
    api("admin-modify-role", api_admin_modify_role, kModifyRole),
    api("admin-modify-user-role-mapping", api_admin_modify_user_role_mapping, kModifyUserMapping),
    api("admin-set-options", api_admin_set_options, kSetOptions),
    api("admin-who-am-i", api_admin_who_am_i, kWhoAmI),
    api("interface-list", api_interface_list, kInterfaceList),
    api("system-get-api-version", api_system_get_api_version, kApiVersion),
    api("system-get-cpu-usage", api_system_get_cpu_usage, kCpuUsage),
    api("system-get-info", api_system_get_info, kSystemInfo),
    api("system-get-version", api_system_get_version, kSystemVersion),
    api("xxx-crash", api_xxx_crash, kNone),
    api("xxx-echo", api_xxx_echo, kEcho),
    api("xxx-noop", api_xxx_noop, kNone),
    api("xxx-quit", api_xxx_quit, kNone),
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};
