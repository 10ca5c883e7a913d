// The access-control tables in the persistent store: four text values of
// one key, read and written together.
#include <array>

#include "api/role.h"
#include "base/pool.h"
#include "platform/regstore.h"
#include "runtime/msgs.h"

namespace {

constexpr std::array<const char*, 4> kValueNames = {"NonDefaultCaps", "NonDefaultRoles", "UserMap",
                                                    "Roles"};

// Closes the key when it goes out of scope.
struct Key {
    ~Key() { reg_close_key(key); }
    reg_key_t* key = nullptr;
};

// The texts read so far, freed unless handed out.
struct Texts {
    ~Texts()
    {
        for (char* text : texts) pool_default_free(text);
    }
    void clear()
    {
        for (char*& text : texts) {
            pool_default_free(text);
            text = nullptr;
        }
    }
    std::array<char*, 4> texts{};
};

}  // namespace

AC_API int acl_store_load(const char* key_path, char** non_default_caps, char** non_default_roles,
                          char** user_map, char** roles)
{
    AC_ASSERT(0 != key_path);
    char** out[] = {non_default_caps, non_default_roles, user_map, roles};
    for (char** text : out) {
        AC_ASSERT(0 != text);
        *text = nullptr;
    }
    Key key;
    const int opened = reg_open_key(REG_HKEY_LOCAL_MACHINE, key_path, &key.key);
    if (opened != REG_OK) {
        msgs_log(3, "Failed to open registry key for reading\n");
        // A key that is not there yet is a first start; one that cannot be
        // read must not be mistaken for that, or the defaults would replace
        // the stored tables at the next save.
        return opened == REG_ERR_NOT_FOUND;
    }
    Texts texts;
    for (size_t i = 0; i < kValueNames.size(); ++i) {
        uint32_t type = 0;
        char* data = nullptr;
        const int read = reg_query_value(key.key, kValueNames[i], nullptr, &type, &data, nullptr);
        if (read == REG_ERR_NOT_FOUND) continue;
        if (read != REG_OK) {
            msgs_log(3, "Failed to read registry value\n");
            return 0;
        }
        if (type != REG_SZ) {
            pool_default_free(data);
            msgs_log(3, "Acl not loaded due to unexpected registry type %u\n", type);
            texts.clear();
            return 1;
        }
        texts.texts[i] = data;
    }
    for (size_t i = 0; i < texts.texts.size(); ++i) {
        *out[i] = texts.texts[i];
        texts.texts[i] = nullptr;
    }
    return 1;
}

AC_API int acl_store_save(const char* key_path, const char* non_default_caps,
                          const char* non_default_roles, const char* user_map, const char* roles)
{
    AC_ASSERT(0 != key_path);
    const char* values[] = {non_default_caps, non_default_roles, user_map, roles};
    for (const char* value : values) AC_ASSERT(0 != value);
    Key key;
    if (reg_create_key(REG_HKEY_LOCAL_MACHINE, key_path, &key.key) != REG_OK) {
        msgs_log(3, "Failed to create registry key\n");
        return 0;
    }
    const int secured = reg_set_key_security(key.key, REG_SECURITY_ADMIN_FULL_EVERYONE_READ);
    if (secured != REG_OK) {
        msgs_log(3, "Failed to set security on registry key (%u)\n", unsigned(secured));
        return 0;
    }
    for (size_t i = 0; i < kValueNames.size(); ++i) {
        if (reg_set_string(key.key, kValueNames[i], values[i]) != REG_OK) {
            msgs_log(3, "Failed to set registry value\n");
            return 0;
        }
    }
    return 1;
}
