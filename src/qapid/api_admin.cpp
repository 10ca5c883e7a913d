#include "api_admin.h"

#include <cstring>

#include "auth.h"
#include "ox.h"

namespace {

void not_yet(ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    qapid_result_set(&result, 13012, "Operation not supported");
    qapid_result_to_elem(&result, results);
    qapid_result_cleanup(&result);
}

}  // namespace

void api_admin_create_role(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_destroy_role(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_get_capabilities(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_get_options(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_get_role_table(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_get_user_map(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_list_plugins(ox_apicontext*, ox_elem*, ox_elem* results)
{
    if (!ox_child_add(results, ox_elem_new("plugins"))) not_yet(results);
}

void api_admin_modify_default_roles_enabled(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_modify_role(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_modify_user_role_mapping(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_set_options(ox_apicontext*, ox_elem*, ox_elem* results)
{
    not_yet(results);
}

void api_admin_who_am_i(ox_apicontext* context, ox_elem*, ox_elem* results)
{
    qapid_result result;
    qapid_result_init(&result);
    const char* user = context->ac_user ? context->ac_user : "";
    const size_t prefix = std::strlen(AUTH_BUILTIN_PREFIX);
    const bool builtin = std::strncmp(user, AUTH_BUILTIN_PREFIX, prefix) == 0;
    if (qapid_util_add_string(results, "user-name", builtin ? user + prefix : user, &result) == 0)
        qapid_util_add_boolean(results, "built-in-account", builtin, &result);
    if (result.qr_errno != 0) qapid_result_to_elem(&result, results);
    qapid_result_cleanup(&result);
}

int api_admin_secret_element(const char*, ox_elem*, ox_elem*, void*)
{
    return 0;
}
