/*
 * Registers the agent's core options and supplies the validators, updaters and exporters they use.
 * Each opt_add pairs an update function and its target, an export function and its target, and a
 * validator. Validators parse text into an opt_value_t and report reasons in messages; updaters
 * then compare with the current value, replace owned strings through the default pool, and add
 * "Changed" or "Failed" messages only when interactive. core_opts_register must run on an agent
 * whose options table exists; it first fills defaults, including a random system ID and a hashed
 * default guest password.
 */
#include "core_opts.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/random.h"
#include "base/stab.h"
#include "base/str.h"
#include "password.h"
#include "runtime/msgs.h"
#include "runtime/tracelog.h"

namespace {

// Empty text is not a number, and any sign, space or other character rejects it.
bool all_digits(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A whole decimal number; false when it is not one or overflows 32 bits.
bool parse_decimal(const char* text, uint32_t* value)
{
    // all_digits rejects "-1", "+5" and " 5", which strtoull alone would accept.
    if (!text || !all_digits(text)) return false;
    errno = 0;
    const unsigned long long n = std::strtoull(text, nullptr, 10);
    // "4294967296" passes strtoull but exceeds UINT32_MAX and is rejected; longer digit strings
    // set ERANGE.
    if (errno == ERANGE || n > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

// The view points into text, so text must outlive it; null gives an empty view.
std::string_view trimmed(const char* text)
{
    std::string_view view(text ? text : "");
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front())))
        view.remove_prefix(1);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back())))
        view.remove_suffix(1);
    return view;
}

// The family of a numeric address, or AF_UNSPEC when it is none.
int numeric_family(const std::string& text)
{
    // AI_NUMERICHOST accepts only literal addresses and never looks up a host name.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result) return AF_UNSPEC;
    const int family = result->ai_family;
    ::freeaddrinfo(result);
    return family;
}

bool plx_name_valid(std::string_view name)
{
    if (name.empty()) return true;
    if (all_digits(name)) return false;
    const std::string text(name);
    if (name.find(':') != std::string_view::npos && numeric_family(text) != AF_INET6) return false;
    if (name.find('.') != std::string_view::npos) {
        bool digits_and_dots = true;
        for (char c : name)
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') digits_and_dots = false;
        if (digits_and_dots)
            return std::count(name.begin(), name.end(), '.') == 3 &&
                   numeric_family(text) == AF_INET;
    }
    return true;
}

// On allocation failure logs the out-of-memory case under what and returns null.
char* copy_text(std::string_view text, const char* what)
{
    const std::string owned(text);
    char* out = PSTRDUP(nullptr, owned.c_str());
    if (!out) msgs_log_no_memory(what);
    return out;
}

// "password" in a description becomes "access" for the disabling message.
std::string access_description(const char* description)
{
    std::string text(description);
    // Only the first "password" is replaced: "management API password" becomes "management API
    // access".
    if (size_t at = text.find("password"); at != std::string::npos) text.replace(at, 8, "access");
    return text;
}

// ---- Updates ----------------------------------------------------------------

// target: the char* holding the stored hash.
int update_password(void* target, const char*, const char* description, const opt_value_t* value,
                    int interactive, array_t* messages)
{
    auto** current = static_cast<char**>(target);
    const char* text = value->ov_string ? value->ov_string : "";
    // Non-interactive values come from the store and are taken as hashes already; interactive text
    // is hashed below.
    if (!interactive) {
        // The store holds the hash; an empty one means no password.
        char* stored = *text ? copy_text(text, "password hash") : nullptr;
        // When copying fails the current hash stays and the update fails.
        if (*text && !stored) return 0;
        pool_default_free(*current);
        *current = stored;
        return 1;
    }
    // The mask echoed back means the password was left unchanged.
    if (std::strcmp(text, AUTH_PASSWORD_MASK) == 0) return 1;
    if (!*text) {
        // Empty input disables the password; the message appears only when one was set.
        if (!*current) return 1;
        pool_default_free(*current);
        *current = nullptr;
        opt_message(messages, "Disabled %s.", access_description(description).c_str());
        return 1;
    }
    char* hash = password_hash_new(text);
    if (!hash) {
        opt_message(messages, "Failed to change %s.", description);
        return 0;
    }
    pool_default_free(*current);
    *current = hash;
    opt_message(messages, "Changed %s.", description);
    return 1;
}

int update_port(agent_t* agent, uint16_t current, uint16_t wanted, bool https,
                const char* description, int interactive, array_t* messages)
{
    // A zero port or the current one needs no change and counts as success.
    if (wanted == 0 || wanted == current) return 1;
    // The agent applies the new port itself; on failure the update fails with no change made here.
    const int ok = https ? agent_set_https_port(agent, wanted) : agent_set_http_port(agent, wanted);
    if (!ok) {
        if (interactive) opt_message(messages, "Failed to change %s.", description);
        return 0;
    }
    if (interactive) opt_message(messages, "Changed %s to %u.", description, unsigned{wanted});
    return 1;
}

int update_http_port(void* target, const char*, const char* description, const opt_value_t* value,
                     int interactive, array_t* messages)
{
    auto* agent = static_cast<agent_t*>(target);
    return update_port(agent, agent->http_port, value->ov_port, false, description, interactive,
                       messages);
}

int update_https_port(void* target, const char*, const char* description, const opt_value_t* value,
                      int interactive, array_t* messages)
{
    auto* agent = static_cast<agent_t*>(target);
    return update_port(agent, agent->https_port, value->ov_port, true, description, interactive,
                       messages);
}

int update_plx_name(void* target, const char*, const char* description, const opt_value_t* value,
                    int interactive, array_t* messages)
{
    auto** current = static_cast<char**>(target);
    // Compared after trimming, so " host " matches a stored "host" and changes nothing.
    const std::string_view name = trimmed(value->ov_string);
    const std::string_view before = *current ? *current : "";
    if (name == before) return 1;
    char* copy = nullptr;
    // An empty name stores nullptr, clearing the server.
    if (!name.empty()) {
        copy = copy_text(name, "update_plx_server");
        if (!copy) {
            if (interactive) opt_message(messages, "Failed to change %s.", description);
            return 0;
        }
    }
    pool_default_free(*current);
    *current = copy;
    if (interactive) {
        if (copy)
            opt_message(messages, "Changed %s to %s.", description, copy);
        else
            opt_message(messages, "Cleared %s.", description);
    }
    return 1;
}

int update_plx_port(void* target, const char*, const char* description, const opt_value_t* value,
                    int interactive, array_t* messages)
{
    auto* current = static_cast<uint16_t*>(target);
    // The port is only stored; nothing else is told of the change here.
    if (value->ov_port == 0 || value->ov_port == *current) return 1;
    *current = value->ov_port;
    if (interactive) opt_message(messages, "Changed %s to %u.", description, unsigned{*current});
    return 1;
}

int update_system_id(void* target, const char*, const char* description, const opt_value_t* value,
                     int interactive, array_t* messages)
{
    auto** current = static_cast<char**>(target);
    const char* text = value->ov_string ? value->ov_string : "";
    // Unlike the server name, empty text is stored as an empty copy rather than nullptr.
    if (*current && std::strcmp(*current, text) == 0) return 1;
    char* copy = copy_text(text, "core_opts_update_system_id");
    if (!copy) {
        if (interactive) opt_message(messages, "Failed to change %s.", description);
        return 0;
    }
    pool_default_free(*current);
    *current = copy;
    if (interactive) opt_message(messages, "Changed %s to \"%s\".", description, copy);
    return 1;
}

int update_verbosity(void* target, const char*, const char* description, const opt_value_t* value,
                     int interactive, array_t* messages)
{
    auto* current = static_cast<unsigned*>(target);
    if (value->ov_uint == *current) return 1;
    *current = value->ov_uint;
    // The new verbosity takes effect in the trace log at once.
    tracelog_set_verbosity(static_cast<int>(*current));
    if (interactive) opt_message(messages, "Changed %s to %u.", description, *current);
    return 1;
}

// Enables exactly the modules named in the comma-separated list.
bool enable_trace_modules(const char* list)
{
    // Builds the set of wanted names; empty entries are skipped, so " net, ,disk" enables net and
    // disk, and an empty list enables none. The trace log is updated only when every name was
    // added.
    stab_t* wanted = stab_new(nullptr);
    if (!wanted) return false;
    bool ok = true;
    std::string_view rest(list);
    while (ok) {
        const size_t comma = rest.find(',');
        // The temporary copy lives until the end of the statement, long enough for name to copy
        // the trimmed view.
        const std::string name(trimmed(std::string(rest.substr(0, comma)).c_str()));
        if (!name.empty() && stab_addb(wanted, name.c_str(), 1) != 0) ok = false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ok) tracelog_update_enabled_modules(wanted);
    stab_delete(wanted);
    return ok;
}

int update_modules(void* target, const char*, const char* description, const opt_value_t* value,
                   int interactive, array_t* messages)
{
    auto** current = static_cast<char**>(target);
    const char* text = value->ov_string ? value->ov_string : "";
    // A null current value compares as empty text.
    if (std::strcmp(*current ? *current : "", text) == 0) return 1;
    char* copy = copy_text(text, "core_opts_update_tracelog_modules");
    if (!copy || !enable_trace_modules(text)) {
        if (copy) msgs_log_no_memory("core_opts_update_tracelog_modules");
        pool_default_free(copy);
        if (interactive) opt_message(messages, "Failed to change %s.", description);
        return 0;
    }
    pool_default_free(*current);
    *current = copy;
    if (interactive) opt_message(messages, "Changed %s to \"%s\".", description, copy);
    return 1;
}

// Text options export empty text when unset, so clearing one is stored
// and survives a restart.
int export_text(void* target, const char* name, stab_t* table)
{
    // Returns 1 when the table accepted the entry, 0 otherwise.
    const char* text = *static_cast<char**>(target);
    return stab_add(table, name, text ? text : "") == 0 ? 1 : 0;
}

// 16 lowercase hexadecimal digits from 8 random bytes.
char* new_system_id()
{
    // Half the ID length in bytes, since each byte prints as two digits; each snprintf's NUL is
    // overwritten by the next pair, and the last one ends the text.
    unsigned char bytes[CORE_OPTS_SYSTEM_ID_LENGTH / 2];
    tarvex_rand_bytes(bytes, sizeof bytes);
    char text[CORE_OPTS_SYSTEM_ID_LENGTH + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return copy_text(text, "system id");
}

bool set_defaults(agent_t* agent)
{
    // The guest password starts as the hashed default, while admin and diag start disabled.
    agent->guest_password = password_hash_new(CORE_OPTS_GUEST_DEFAULT);
    agent->admin_password = nullptr;
    agent->diag_password = nullptr;
    agent->remote_upgrade_enabled = 0;
    agent->http_port = CORE_OPTS_HTTP_PORT;
    agent->https_port = CORE_OPTS_HTTPS_PORT;
    agent->plx_name = copy_text(CORE_OPTS_PLX_NAME, "plx name");
    agent->plx_port = CORE_OPTS_PLX_PORT;
    agent->system_id = new_system_id();
    agent->tracelog_verbosity = 0;
    agent->tracelog_modules = nullptr;
    // Fails when any of the three allocations failed.
    return agent->guest_password && agent->plx_name && agent->system_id;
}

}  // namespace

int core_opts_validate_port(const char* name, const char* value, opt_value_t* parsed,
                            array_t* messages)
{
    uint32_t number = 0;
    // "8o" fails here as not a number, while "0" and "70000" fail the range check below.
    if (!parse_decimal(value, &number)) {
        opt_message(messages, "%s: \"%s\" is not a valid number.", name, value ? value : "");
        return 0;
    }
    if (number < 1 || number > 65535) {
        opt_message(messages, "%s: \"%u\" is not a valid port number.", name, number);
        return 0;
    }
    // parsed may be null when only checking.
    if (parsed) parsed->ov_port = static_cast<uint16_t>(number);
    return 1;
}

int core_opts_validate_plx_name(const char* name, const char* value, opt_value_t* parsed,
                                array_t* messages)
{
    if (!plx_name_valid(trimmed(value))) {
        opt_message(messages, "%s: \"%s\" is not a valid address.", name, value ? value : "");
        return 0;
    }
    // The value is kept untrimmed; update_plx_name trims it.
    if (parsed) parsed->ov_string = value;
    return 1;
}

int core_opts_validate_system_id(const char* name, const char* value, opt_value_t* parsed,
                                 array_t* messages)
{
    const char* text = value ? value : "";
    // Exactly CORE_OPTS_SYSTEM_ID_LENGTH hex digits of either case; generated IDs use lowercase.
    if (std::strlen(text) != CORE_OPTS_SYSTEM_ID_LENGTH) {
        opt_message(messages, "%s: must be %d characters long.", name, CORE_OPTS_SYSTEM_ID_LENGTH);
        return 0;
    }
    for (const char* p = text; *p; ++p) {
        if (!std::isxdigit(static_cast<unsigned char>(*p))) {
            opt_message(messages, "%s: '%c' is not a valid character.", name, *p);
            return 0;
        }
    }
    if (parsed) parsed->ov_string = value;
    return 1;
}

int core_opts_validate_verbosity(const char* name, const char* value, opt_value_t* parsed,
                                 array_t* messages)
{
    uint32_t number = 0;
    if (!parse_decimal(value, &number)) {
        opt_message(messages, "%s: \"%s\" is not a valid number.", name, value ? value : "");
        return 0;
    }
    // Numbers above CORE_OPTS_MAX_VERBOSITY are rejected.
    if (number > CORE_OPTS_MAX_VERBOSITY) {
        opt_message(messages, "%s: \"%u\" is not in range [0-128].", name, number);
        return 0;
    }
    if (parsed) parsed->ov_uint = number;
    return 1;
}

int core_opts_validate_modules(const char* name, const char* value, opt_value_t* parsed,
                               array_t* messages)
{
    // A null value passes and reaches the updater, which treats it as empty text.
    if (value && std::strlen(value) > CORE_OPTS_MAX_MODULES_LENGTH) {
        opt_message(messages, "%s: string too long.", name);
        return 0;
    }
    if (parsed) parsed->ov_string = value;
    return 1;
}

int core_opts_register(agent_t* agent)
{
    AC_ASSERT(agent != nullptr);
    AC_ASSERT(agent->options != nullptr);
    // Defaults are set first so every registered target already holds a value.
    if (!set_defaults(agent)) return 0;
    opt_options_t* o = agent->options;
    // && stops at the first opt_add that fails. Port options update through the agent itself but
    // export the port fields.
    const bool ok =
        opt_add(o, "Guest-Password", "monitoring API password", update_password,
                &agent->guest_password, export_text, &agent->guest_password, opt_validate_string) &&
        opt_add(o, "Admin-Password", "management API password", update_password,
                &agent->admin_password, export_text, &agent->admin_password, opt_validate_string) &&
        opt_add(o, "Diag-Password", "diagnostic API password", update_password,
                &agent->diag_password, export_text, &agent->diag_password, opt_validate_string) &&
        opt_add(o, "Remote-Upgrade-Enabled", "remote upgrade", opt_update_bool,
                &agent->remote_upgrade_enabled, opt_export_bool, &agent->remote_upgrade_enabled,
                opt_validate_bool) &&
        opt_add(o, "HTTP-Port", "HTTP Port", update_http_port, agent, opt_export_ushort,
                &agent->http_port, core_opts_validate_port) &&
        opt_add(o, "HTTPS-Port", "HTTPS Port", update_https_port, agent, opt_export_ushort,
                &agent->https_port, core_opts_validate_port) &&
        opt_add(o, "PLX-Name", "Palomer Manager server", update_plx_name, &agent->plx_name,
                export_text, &agent->plx_name, core_opts_validate_plx_name) &&
        opt_add(o, "PLX-Port", "Palomer Manager Port", update_plx_port, &agent->plx_port,
                opt_export_ushort, &agent->plx_port, core_opts_validate_port) &&
        opt_add(o, "System-ID", "agent ID", update_system_id, &agent->system_id, opt_export_string,
                &agent->system_id, core_opts_validate_system_id) &&
        opt_add(o, "Tracelog-Verbosity", "tracelog verbosity", update_verbosity,
                &agent->tracelog_verbosity, opt_export_uint, &agent->tracelog_verbosity,
                core_opts_validate_verbosity) &&
        opt_add(o, "Tracelog-Modules", "tracelog modules", update_modules, &agent->tracelog_modules,
                export_text, &agent->tracelog_modules, core_opts_validate_modules);
    return ok ? 1 : 0;
}

int core_opts_is_password(const opt_spec_t* spec)
{
    // Password options are recognised by their update function, so any option added with
    // update_password counts.
    return spec && spec->os_update == update_password ? 1 : 0;
}
