// The agent's administration APIs over options, plugins, roles and the
// user map.  Every handler takes the agent as its handler context.
#pragma once

#include "api/qapid.h"

void api_admin_create_role(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_destroy_role(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_get_capabilities(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_get_options(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_get_role_table(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_get_user_map(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_list_plugins(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_modify_default_roles_enabled(ox_apicontext* context, ox_elem* input,
                                            ox_elem* results);
void api_admin_modify_role(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_modify_user_role_mapping(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_set_options(ox_apicontext* context, ox_elem* input, ox_elem* results);
void api_admin_who_am_i(ox_apicontext* context, ox_elem* input, ox_elem* results);

// The API server's secret callback (context: the agent): the "option-value"
// of an "admin-set-options" item is hidden from request traces unless its
// "option-name" names an option that is not a password (an unknown or
// misspelt name may still carry one).
int api_admin_secret_element(const char* api_name, ox_elem* parent, ox_elem* element, void* agent);
