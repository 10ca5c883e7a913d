/*
 * Keeps the agent's options, certificate and ACL under REG_HKEY_LOCAL_MACHINE and moves them from
 * the legacy root. Key and Block release what registry calls hand out on every return path.
 * persist_config_load turns a key's string and DWORD values into a name-to-text table, and
 * persist_config_save writes a table back, choosing each value's type. agent_load_options loads,
 * validates and sets the options, then saves them through agent_save_options. persist_legacy_move
 * runs the Config, Cert and Acl moves in that order before deleting the root.
 */
#include "persist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/opt.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "core_opts.h"
#include "platform/regstore.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// An open store key, closed when it goes.
struct Key {
    // Copying is deleted so each opened key is closed exactly once, by the destructor.
    reg_key_t* key = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { reg_close_key(key); }
};

// Holds a buffer filled by a registry call and frees it when the holder goes, including on early
// returns inside the enumeration loop.
struct Block {
    char* data = nullptr;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { pool_default_free(data); }
};

std::string subkey(const char* root, const char* name)
{
    return std::string(root) + "\\" + name;
}

bool key_exists(const std::string& path)
{
    Key key;
    const int rc = reg_open_key(REG_HKEY_LOCAL_MACHINE, path.c_str(), &key.key);
    if (rc == REG_OK) return true;
    if (rc == REG_ERR_NOT_FOUND) return false;
    // Something we cannot read is not proven absent.
    msgs_log(TVX_LOG_ERR, "Failed to open registry key %s for reading: %d\n", path.c_str(), rc);
    return true;
}

bool delete_key(const std::string& path)
{
    const int rc = reg_delete_key(REG_HKEY_LOCAL_MACHINE, path.c_str());
    // An already missing key counts as deleted, so a move run again after a partial failure is not
    // stopped by it.
    if (rc == REG_OK || rc == REG_ERR_NOT_FOUND) return true;
    msgs_log(TVX_LOG_ERR, "Failed to delete registry key %s: %d\n", path.c_str(), rc);
    return false;
}

// A plain decimal number that fits 32 bits, without sign or leading zeros
// (so "007" stays text and keeps its zeros).
bool canonical_dword(const char* text, uint32_t* value)
{
    if (!text || !*text) return false;
    // A leading zero is accepted only when the whole text is "0"; "007" and "0x10" return false
    // and stay text.
    if (text[0] == '0') {
        *value = 0;
        return text[1] == '\0';
    }
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    const unsigned long long n = std::strtoull(text, nullptr, 10);
    // "4294967295" still fits; "4294967296" exceeds UINT32_MAX and is stored as text.
    if (errno == ERANGE || n > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

bool save_value(reg_key_t* key, const char* name, const char* text)
{
    uint32_t type = 0;
    const bool exists = reg_query_value(key, name, nullptr, &type, nullptr, nullptr) == REG_OK;
    uint32_t number = 0;
    const bool numeric = canonical_dword(text, &number);
    // New values get their type from the text: "8080" becomes REG_DWORD and "auto" REG_SZ, while
    // an existing REG_SZ stays text even for "8080".
    if (!exists) type = numeric ? REG_DWORD : REG_SZ;
    // A number stored before keeps its type; text that is no number can
    // only be stored as text.
    if (type == REG_DWORD && !numeric) type = REG_SZ;
    if (type == REG_DWORD) {
        if (reg_set_dword(key, name, number) != REG_OK) {
            msgs_log(TVX_LOG_ERR, "Failed to set REG_DWORD registry value\n");
            return false;
        }
        return true;
    }
    if (type == REG_SZ) {
        if (reg_set_string(key, name, text) != REG_OK) {
            msgs_log(TVX_LOG_ERR, "Failed to set REG_SZ registry value\n");
            return false;
        }
        return true;
    }
    // A value of another type is left untouched and still counts as saved, so one odd value does
    // not fail the whole save.
    msgs_log(TVX_LOG_DEBUG, "Registry value not saved due to unknown type %u\n", type);
    return true;
}

bool open_for_writing(const char* key_path, reg_security_t security, Key& key)
{
    if (reg_create_key(REG_HKEY_LOCAL_MACHINE, key_path, &key.key) != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to create registry key\n");
        return false;
    }
    if (reg_set_key_security(key.key, security) != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to set security on registry key (%u)\n", unsigned{EACCES});
        return false;
    }
    return true;
}

uint32_t value_count(const std::string& path)
{
    Key key;
    uint32_t values = 0;
    if (reg_open_key(REG_HKEY_LOCAL_MACHINE, path.c_str(), &key.key) != REG_OK ||
        reg_query_info(key.key, nullptr, &values, nullptr, nullptr) != REG_OK)
        return 1;
    return values;
}

// Moves the legacy Config key.  True when the next step may run.
bool move_legacy_config(const std::string& old_path)
{
    // The old key is deleted only after its values were loaded and saved under AGENT_CONFIG_KEY;
    // the table is freed either way.
    if (!key_exists(old_path)) return true;
    stab_t* table = stab_new(nullptr);
    if (!table) {
        msgs_log_no_memory("legacy options");
        return false;
    }
    const bool moved = persist_config_load(old_path.c_str(), table) &&
                       persist_config_save(AGENT_CONFIG_KEY, table) && delete_key(old_path);
    stab_delete(table);
    return moved;
}

bool move_legacy_cert(const std::string& old_path)
{
    if (!key_exists(old_path)) return true;
    char* cert = persist_cert_load(old_path.c_str());
    if (!cert) return true;  // nothing read: left where it is
    // The old key is deleted only after the certificate was saved under AGENT_CERT_KEY.
    const bool moved = persist_cert_save(AGENT_CERT_KEY, cert) && delete_key(old_path);
    pool_default_free(cert);
    return moved;
}

bool move_legacy_acl(const std::string& old_path)
{
    if (!key_exists(old_path)) return true;
    char* t[4] = {};
    // A failed load leaves the old key in place and lets the next step run.
    if (!acl_store_load(old_path.c_str(), &t[0], &t[1], &t[2], &t[3])) return true;
    const bool nothing_read = !t[0] && !t[1] && !t[2] && !t[3];
    // Values that exist but could not be read are left where they are.
    if (nothing_read) return value_count(old_path) == 0 ? delete_key(old_path) : true;
    bool moved = false;
    if (t[0] && t[1] && t[2] && t[3]) {
        moved = acl_store_save(AGENT_ACL_KEY, t[0], t[1], t[2], t[3]) && delete_key(old_path);
    } else {
        // A partial legacy ACL: what is there replaces the new key's
        // values one by one.
        Key key;
        moved = open_for_writing(AGENT_ACL_KEY, REG_SECURITY_ADMIN_FULL_EVERYONE_READ, key);
        const char* names[4] = {"NonDefaultCaps", "NonDefaultRoles", "UserMap", "Roles"};
        // Stops at the first value that cannot be set; values that were not read are skipped, so
        // the new key keeps what it held for them.
        for (int i = 0; moved && i < 4; ++i)
            if (t[i] && reg_set_string(key.key, names[i], t[i]) != REG_OK) moved = false;
        moved = moved && delete_key(old_path);
    }
    for (char* text : t) pool_default_free(text);
    return moved;
}

void log_messages(array_t* messages)
{
    for (int i = 0; i < array_size(messages); ++i)
        msgs_log(TVX_LOG_WARNING, "%s\n", static_cast<const char*>(array_get(messages, i)));
}

}  // namespace

int persist_config_load(const char* key_path, stab_t* table)
{
    Key key;
    // A key that cannot be opened loads nothing but still returns 1, leaving the table as it was.
    if (reg_open_key(REG_HKEY_LOCAL_MACHINE, key_path, &key.key) != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to open registry key for reading\n");
        return 1;
    }
    uint32_t values = 0;
    if (reg_query_info(key.key, nullptr, &values, nullptr, nullptr) != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to query registry key info\n");
        return 0;
    }
    // Enumerates by index until REG_ERR_NO_MORE_ITEMS, the only success exit; name and data are
    // freed at the end of each pass.
    for (uint32_t index = 0;; ++index) {
        Block name, data;
        uint32_t type = 0;
        size_t size = 0;
        const int rc =
            reg_enum_value(key.key, index, nullptr, &name.data, &type, &data.data, &size);
        if (rc == REG_ERR_NO_MORE_ITEMS) return 1;
        if (rc != REG_OK) {
            msgs_log(TVX_LOG_ERR, "Failed to enum registry key values\n");
            return 0;
        }
        int added = 0;
        if (type == REG_SZ) {
            added = stab_add(table, name.data, data.data);
        } else if (type == REG_DWORD && size >= 4) {
            uint32_t number = 0;
            std::memcpy(&number, data.data, sizeof number);
            added = stab_addu(table, name.data, number);
        } else {
            msgs_log(TVX_LOG_DEBUG, "Registry value not loaded due to unknown type %u\n", type);
        }
        // A failed add stops the load with 0; entries added before it stay in the table for the
        // caller to free.
        if (added != 0) {
            msgs_log_no_memory("reg value data");
            return 0;
        }
    }
}

int persist_config_save(const char* key_path, stab_t* table)
{
    Key key;
    if (!open_for_writing(key_path, REG_SECURITY_ADMIN_FULL_EVERYONE_READ, key)) return 0;
    stab_iter_t iter{};
    // The first value that fails to save stops with 0; values written before it stay in the store.
    for (const char* name = stab_first(table, &iter); name; name = stab_next(table, &iter))
        if (!save_value(key.key, name, stab_get(table, name))) return 0;
    return 1;
}

char* persist_cert_load(const char* key_path)
{
    Key key;
    if (reg_open_key(REG_HKEY_LOCAL_MACHINE, key_path, &key.key) != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to open registry key for reading\n");
        return nullptr;
    }
    uint32_t type = 0;
    char* data = nullptr;
    // The certificate is the key's default value, the one with the empty name.
    const int rc = reg_query_value(key.key, "", nullptr, &type, &data, nullptr);
    if (rc != REG_OK) {
        if (rc == REG_ERR_NO_MEMORY) msgs_log_no_memory("cert buffer");
        msgs_log(TVX_LOG_ERR, "Failed to read registry value\n");
        return nullptr;
    }
    if (type != REG_SZ) {
        msgs_log(TVX_LOG_ERR, "Cert not loaded due to unexpected registry to unexpected type %u\n",
                 type);
        pool_default_free(data);
        return nullptr;
    }
    return data;
}

int persist_cert_save(const char* key_path, const char* certificate)
{
    Key key;
    if (!open_for_writing(key_path, REG_SECURITY_ADMIN_ONLY, key)) return 0;
    if (reg_set_string(key.key, "", certificate ? certificate : "") != REG_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to set cert registry value\n");
        return 0;
    }
    return 1;
}

int persist_legacy_move(void)
{
    const std::string root = AGENT_LEGACY_ROOT;
    if (!key_exists(root)) return 1;
    // The && chain runs Config, Cert and Acl in order and deletes the root last; any false stops
    // the remaining steps.
    const bool moved = move_legacy_config(subkey(root.c_str(), "Config")) &&
                       move_legacy_cert(subkey(root.c_str(), "Cert")) &&
                       move_legacy_acl(subkey(root.c_str(), "Acl")) && delete_key(root);
    // The move counts only when the root is shown to be gone, since key_exists also reports true
    // for a root it cannot read.
    if (!moved || key_exists(root)) {
        msgs_log(TVX_LOG_ERR, "Failed to move the settings under %s\n", AGENT_LEGACY_ROOT);
        return 0;
    }
    return 1;
}

int agent_load_options(agent_t* agent)
{
    stab_t* table = stab_new(nullptr);
    array_t* messages = array_new(pool_default_free);
    if (!table || !messages) {
        msgs_log_no_memory("options table");
        stab_delete(table);
        array_delete(messages);
        return 0;
    }
    // A store that cannot be opened still loads as success, and the save at the end then writes
    // the exported options through reg_create_key.
    bool ok = persist_config_load(AGENT_CONFIG_KEY, table) != 0;
    if (ok) {
        // Validation only logs its messages here; its result does not stop the load.
        opt_validate_options(agent->options, table, messages);
        log_messages(messages);
        // Emptied between the two steps so the second log shows only the messages of
        // opt_set_options.
        array_empty(messages);
        ok = opt_set_options(agent->options, table, 0, messages) != 0;
        log_messages(messages);
    }
    stab_delete(table);
    array_delete(messages);
    if (!ok) return 0;
    // A failed save leaves the agent running on what it loaded.
    return agent_save_options(agent) != PERSIST_EXPORT_FAILED ? 1 : 0;
}

int agent_save_options(agent_t* agent)
{
    // Exports into a fresh table and writes it: a failed export gives PERSIST_EXPORT_FAILED and a
    // failed write PERSIST_SAVE_FAILED, and each is logged.
    stab_t* exported = stab_new(nullptr);
    if (!exported || !opt_export_options(agent->options, exported)) {
        msgs_log(TVX_LOG_ERR, "Failed to export options\n");
        stab_delete(exported);
        return PERSIST_EXPORT_FAILED;
    }
    const int saved = persist_config_save(AGENT_CONFIG_KEY, exported);
    stab_delete(exported);
    return saved ? PERSIST_SAVED : PERSIST_SAVE_FAILED;
}

uint16_t read_http_port(void)
{
    Key key;
    if (reg_open_key(REG_HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, &key.key) != REG_OK)
        return CORE_OPTS_HTTP_PORT;
    uint32_t number = 0;
    char* text = nullptr;
    if (reg_query_dword(key.key, "HTTP-Port", &number) == REG_OK) {
        // taken as it is
    } else if (reg_query_string(key.key, "HTTP-Port", nullptr, &text) == REG_OK) {
        if (!canonical_dword(text, &number)) number = 0;
        pool_default_free(text);
    }
    // Anything outside 1 to 65535 gives CORE_OPTS_HTTP_PORT: a missing value and "08080" both
    // leave 0, and a DWORD 70000 is out of range.
    return number > 0 && number <= 65535 ? static_cast<uint16_t>(number) : CORE_OPTS_HTTP_PORT;
}
