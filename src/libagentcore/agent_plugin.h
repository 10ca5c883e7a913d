// The interface between the agent and its plugins.  A plugin is a shared
// library in the agent's program directory named "plugin_<name>.so" that
// exports "plugin_main2" (or, for the older generation, "plugin_main").
// The agent calls that entry once with a table of agent services, which
// lives only for the call (the plugin copies what it needs), and a function
// table the plugin fills.  Both tables have a fixed layout: a plugin built
// against this header keeps working with any agent that uses it.
//
// The agent is opaque to a plugin; strings handed across (the capability
// and grant texts) come from the core's default pool, and the receiver
// frees them with pool_default_free.
//
// The header is plain C, so a plugin may be written in C or C++.
#pragma once

#include <stdint.h>

struct agent_s;
struct html_buffer_s;
struct opt_options_s;
struct qapi_spec_s;
struct qapid_s;

#ifdef __cplusplus
extern "C" {
#endif

// Interface generations, as agent_plugin_inst_t::interface_version.
#define AGENT_PLUGIN_INTERFACE_1 1  // bound through "plugin_main"
#define AGENT_PLUGIN_INTERFACE_2 2  // bound through "plugin_main2"

// Number of entries of the plugin function table a generation fills.
#define AGENT_PLUGIN_ENTRIES_1 10
#define AGENT_PLUGIN_ENTRIES_2 12

// ---- Filled by the plugin ------------------------------------------------------

// The plugin function table.  A generation-1 plugin fills the first ten
// entries; generation 2 all twelve.  Nonzero results mean success.
typedef struct agent_plugin_ops_s {
    // Four 16-bit numbers (major, minor, build, revision); the plugin's
    // release string follows them in its memory.
    const uint16_t* (*get_version)(void);
    const char* (*get_release)(void);  // "2.7"
    void* (*create)(void);             // the plugin's context, or null on failure
    int (*add_options)(void* context, struct opt_options_s* options);
    int (*start)(void* context, struct agent_s* agent);
    int (*stop)(void* context, struct agent_s* agent);                    // never called
    int (*remove_options)(void* context, struct opt_options_s* options);  // never called
    void (*destroy)(void* context);
    int (*settings_form)(void* context, struct html_buffer_s* page, int advanced);
    int (*about_details)(void* context, struct html_buffer_s* page);
    // Generation 2 only: the capabilities the plugin knows, joined by ",",
    // and its default role grants in the stored role-table text form
    // ("role:parent,...:cap,...;...").  New strings from the default pool.
    char* (*get_all_capabilities)(void);
    char* (*get_default_role_grants)(void);
} agent_plugin_ops_t;

// ---- Offered by the agent -------------------------------------------------------

// Generation 2 services, in this order.
typedef struct agent_services2_s {
    // Registers the table with the agent's API server; handlers get
    // plugin_context as their handler context.
    int (*add_api_handlers)(struct agent_s* agent, const struct qapi_spec_s* table,
                            void* plugin_context);
    int (*remove_api_handlers)(struct agent_s* agent, const struct qapi_spec_s* table);
    // ORs mask into the agent's feature bits, or clears it when on is 0.
    void (*set_features)(struct agent_s* agent, uint32_t mask, int on);
    // Switches a feature name of the discovery page on or off.
    int (*set_feature_name)(struct agent_s* agent, const char* name, int on);
    // The agent's API daemon, through which the HTTP server is reached.
    struct qapid_s* (*get_api_daemon)(struct agent_s* agent);
    // The caller's full user name (free with pool_default_free), or null.
    char* (*check_login)(struct agent_s* agent, const char* user, const char* password,
                         const char* host);
    // 0 granted, 13003 denied, 13114 out of memory.
    int (*check_capability)(struct agent_s* agent, const char* capability, const char* user);
} agent_services2_t;

// Generation 1 services, in this order.
typedef struct agent_services1_s {
    int (*add_api_handlers)(struct agent_s* agent, const struct qapi_spec_s* table,
                            void* plugin_context);
    int (*remove_api_handlers)(struct agent_s* agent, const struct qapi_spec_s* table);
    // Grants (grant nonzero) or revokes an API for a built-in user's role.
    int (*set_api_capability)(struct agent_s* agent, const char* builtin_user, const char* api_name,
                              int grant);
    void (*set_features)(struct agent_s* agent, uint32_t mask, int on);
    struct qapid_s* (*get_api_daemon)(struct agent_s* agent);
    // Nonzero when the credentials log on.
    int (*check_login)(struct agent_s* agent, const char* user, const char* password,
                       const char* host);
    // The API-permission check: 0 allowed, else the error number with a
    // reason (QAPI_REASON_SIZE bytes) in reason.
    int (*check_api_permission)(struct agent_s* agent, const char* api_name, const char* user_name,
                                char* reason);
} agent_services1_t;

// Entry points a plugin exports (as plain C symbols).
typedef void (*agent_plugin_main2_fn)(const agent_services2_t* services, agent_plugin_ops_t* ops);
typedef void (*agent_plugin_main_fn)(const agent_services1_t* services, agent_plugin_ops_t* ops);

#define AGENT_PLUGIN_MAIN2 "plugin_main2"
#define AGENT_PLUGIN_MAIN "plugin_main"

// Marks a plugin's entry point for export from its library (the project
// builds with hidden symbols by default), with C linkage from C++:
//   AGENT_PLUGIN_EXPORT void plugin_main2(const agent_services2_t*, agent_plugin_ops_t*);
#ifdef __cplusplus
#define AGENT_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define AGENT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
}
#endif
