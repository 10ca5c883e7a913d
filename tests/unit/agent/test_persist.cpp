/*
 * Tests for the settings store. Each test points the registry store at its own temporary directory
 * through an environment variable. put(), type_of() and exists() read and write keys directly to
 * set up a scene or inspect it. The tests cover how saved values choose their type, reading the
 * HTTP port, certificate storage and permissions, moving legacy keys once, and loading options
 * into an agent and writing them back.
 */
#include "persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "base/pool.h"
#include "base/stab.h"
#include "core_opts.h"
#include "platform/regstore.h"
#include "support.h"

namespace {

// Every test gets its own store.
class PersistTest : public testing::Test {
protected:
    // Set before each test and removed after it, so every registry call in the test uses this
    // directory.
    void SetUp() override { ::setenv("TARVEX_REGISTRY", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TARVEX_REGISTRY"); }

    // Writes a DWORD parsed as base-10 text, or writes the text as a string value.
    static void put(const char* path, const char* name, uint32_t type, const char* text)
    {
        reg_key_t* key = nullptr;
        ASSERT_EQ(reg_create_key(REG_HKEY_LOCAL_MACHINE, path, &key), REG_OK);
        if (type == REG_DWORD)
            reg_set_dword(key, name, static_cast<uint32_t>(std::strtoul(text, nullptr, 10)));
        else
            reg_set_string(key, name, text);
        reg_close_key(key);
    }
    // Returns 0 when the key cannot be opened. The type also stays 0 when the value is absent.
    static uint32_t type_of(const char* path, const char* name)
    {
        reg_key_t* key = nullptr;
        if (reg_open_key(REG_HKEY_LOCAL_MACHINE, path, &key) != REG_OK) return 0;
        uint32_t type = 0;
        reg_query_value(key, name, nullptr, &type, nullptr, nullptr);
        reg_close_key(key);
        return type;
    }
    static bool exists(const char* path)
    {
        reg_key_t* key = nullptr;
        if (reg_open_key(REG_HKEY_LOCAL_MACHINE, path, &key) != REG_OK) return false;
        reg_close_key(key);
        return true;
    }
    tvx_test::TempDir dir;
};

// An agent with only its options and the lock the port changes take.
struct OptionsAgent {
    agent_t agent{};
    // Registration needs the lock and option set in place first. The destructor frees the six
    // option strings before the lock.
    OptionsAgent()
    {
        agent.state_lock = zthread_rmutex_new();
        agent.options = opt_options_new();
        core_opts_register(&agent);
    }
    ~OptionsAgent()
    {
        opt_options_delete(agent.options);
        for (char* p : {agent.guest_password, agent.admin_password, agent.diag_password,
                        agent.plx_name, agent.system_id, agent.tracelog_modules})
            pool_default_free(p);
        zthread_rmutex_delete(agent.state_lock);
    }
};

}  // namespace

TEST_F(PersistTest, SaveChoosesTypesAndKeepsExistingOnes)
{
    // HTTPS-Port already exists as a string, to check that saving keeps an existing value's type.
    put(AGENT_CONFIG_KEY, "HTTPS-Port", REG_SZ, "4093");
    stab_t* table = stab_new("HTTP-Port", "4092", "HTTPS-Port", "5000", "Zero", "0", "Padded",
                             "007", "Huge", "4294967296", "Name", "pm", "Empty", "", nullptr);
    ASSERT_TRUE(persist_config_save(AGENT_CONFIG_KEY, table));
    stab_delete(table);
    // Canonical numbers that fit 32 bits become DWORDs. Leading zeros, values above 32 bits, text
    // and empty values become strings, and the existing string type of HTTPS-Port is kept.
    const std::tuple<const char*, uint32_t> cases[] = {
        {"HTTP-Port", REG_DWORD}, {"HTTPS-Port", REG_SZ}, {"Zero", REG_DWORD}, {"Padded", REG_SZ},
        {"Huge", REG_SZ},         {"Name", REG_SZ},       {"Empty", REG_SZ},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(type_of(AGENT_CONFIG_KEY, name), type) << name;

    stab_t* loaded = stab_new(nullptr);
    ASSERT_TRUE(persist_config_load(AGENT_CONFIG_KEY, loaded));
    EXPECT_STREQ(stab_get(loaded, "HTTP-Port"), "4092");
    EXPECT_STREQ(stab_get(loaded, "HTTPS-Port"), "5000");
    // Keeping "007" as a string preserves its leading zeros on reload.
    EXPECT_STREQ(stab_get(loaded, "Padded"), "007");
    stab_delete(loaded);

    struct stat st {};
    const std::string key_dir = dir.path() + "/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config";
    ASSERT_EQ(::stat(key_dir.c_str(), &st), 0);
    // The Config key directory gets mode 0755, while the certificate key gets 0700 below.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PersistTest, MissingKeysReadAsNothing)
{
    stab_t* loaded = stab_new(nullptr);
    EXPECT_TRUE(persist_config_load(AGENT_CONFIG_KEY, loaded));
    EXPECT_EQ(stab_size(loaded), 0);
    stab_delete(loaded);
    EXPECT_EQ(persist_cert_load(AGENT_CERT_KEY), nullptr);
    // With no stored value the port falls back to 4092.
    EXPECT_EQ(read_http_port(), 4092);
}

TEST_F(PersistTest, ReadHttpPort)
{
    // 0 and 70000 lie outside the port range and non-numeric text does not parse, so all three
    // give 4092. A numeric string is read like a DWORD.
    const std::tuple<uint32_t, const char*, uint16_t> cases[] = {
        {REG_DWORD, "8092", 8092},  {REG_SZ, "8093", 8093}, {REG_DWORD, "0", 4092},
        {REG_DWORD, "70000", 4092}, {REG_SZ, "abc", 4092},
    };
    for (const auto& [type, text, port] : cases) {
        // Dropping the key each round keeps an earlier value's type from carrying over.
        reg_delete_key(REG_HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY);
        put(AGENT_CONFIG_KEY, "HTTP-Port", type, text);
        EXPECT_EQ(read_http_port(), port) << text;
    }
}

TEST_F(PersistTest, CertificateIsForAdministratorsOnly)
{
    ASSERT_TRUE(persist_cert_save(AGENT_CERT_KEY, "PEM TEXT\n"));
    char* cert = persist_cert_load(AGENT_CERT_KEY);
    ASSERT_NE(cert, nullptr);
    EXPECT_STREQ(cert, "PEM TEXT\n");
    pool_default_free(cert);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Cert").c_str(), &st),
              0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A certificate stored as a DWORD is not read as one.
    put(AGENT_CERT_KEY, "", REG_DWORD, "5");
    EXPECT_EQ(persist_cert_load(AGENT_CERT_KEY), nullptr);
}

TEST_F(PersistTest, LegacySettingsMoveOnce)
{
    // Legacy config, certificate and ACL values are set up, along with a PLX-Port that already
    // exists in the new location.
    put(AGENT_LEGACY_ROOT "\\Config", "HTTP-Port", REG_DWORD, "5092");
    put(AGENT_LEGACY_ROOT "\\Config", "PLX-Name", REG_SZ, "old-manager");
    put(AGENT_LEGACY_ROOT "\\Cert", "", REG_SZ, "OLD PEM\n");
    ASSERT_TRUE(acl_store_save(AGENT_LEGACY_ROOT "\\Acl", "", "", "bob:Monitoring User", ""));
    put(AGENT_CONFIG_KEY, "PLX-Port", REG_DWORD, "81");

    // After the move, the legacy root is gone and its port, certificate and user map appear under
    // the new keys. The value that already existed keeps its DWORD type.
    ASSERT_TRUE(persist_legacy_move());
    EXPECT_FALSE(exists(AGENT_LEGACY_ROOT));
    EXPECT_EQ(read_http_port(), 5092);
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "PLX-Port"), uint32_t{REG_DWORD});  // kept
    char* cert = persist_cert_load(AGENT_CERT_KEY);
    EXPECT_STREQ(cert, "OLD PEM\n");
    pool_default_free(cert);
    char* t[4] = {};
    ASSERT_TRUE(acl_store_load(AGENT_ACL_KEY, &t[0], &t[1], &t[2], &t[3]));
    EXPECT_STREQ(t[2], "bob:Monitoring User");
    for (char* p : t) pool_default_free(p);
    // Nothing left to move: succeeds at once.
    EXPECT_TRUE(persist_legacy_move());
}

TEST_F(PersistTest, LegacyKeyThatCannotBeReadStopsTheStart)
{
    // A user map stored as a DWORD cannot be read, so the move fails and the legacy key stays in
    // place.
    put(AGENT_LEGACY_ROOT "\\Acl", "UserMap", REG_DWORD, "1");
    EXPECT_FALSE(persist_legacy_move());
    EXPECT_TRUE(exists(AGENT_LEGACY_ROOT "\\Acl"));
}

TEST_F(PersistTest, LoadDropsInvalidValuesAndStoresEveryOption)
{
    // 70000 is invalid and is dropped, leaving the default. The unknown option is ignored.
    put(AGENT_CONFIG_KEY, "HTTP-Port", REG_DWORD, "70000");
    put(AGENT_CONFIG_KEY, "HTTPS-Port", REG_SZ, "5093");
    put(AGENT_CONFIG_KEY, "Unknown-Option", REG_SZ, "x");
    {
        OptionsAgent a;
        ASSERT_TRUE(agent_load_options(&a.agent));
        EXPECT_EQ(a.agent.http_port, 4092);
        EXPECT_EQ(a.agent.https_port, 5093);
    }
    // Loading writes every option back: the dropped port is rewritten as 4092, and the unset admin
    // password is stored as an empty string.
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "HTTP-Port"), uint32_t{REG_DWORD});
    EXPECT_EQ(read_http_port(), 4092);
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "HTTPS-Port"), uint32_t{REG_SZ});
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "Remote-Upgrade-Enabled"), uint32_t{REG_DWORD});
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "PLX-Name"), uint32_t{REG_SZ});
    // Only checks that the ID is stored, whatever its type.
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "System-ID") != 0, true);
    EXPECT_EQ(type_of(AGENT_CONFIG_KEY, "Admin-Password"), uint32_t{REG_SZ});
}

TEST_F(PersistTest, ClearedPasswordStaysCleared)
{
    {
        OptionsAgent a;
        ASSERT_TRUE(agent_load_options(&a.agent));
        ASSERT_NE(a.agent.guest_password, nullptr);
        // Clearing the guest password and saving it stores an empty value, so the restarted agent
        // loads null instead of the default.
        stab_t* change = stab_new("Guest-Password", "", nullptr);
        opt_set_options(a.agent.options, change, 1, nullptr);
        stab_delete(change);
        stab_t* exported = stab_new(nullptr);
        opt_export_options(a.agent.options, exported);
        ASSERT_TRUE(persist_config_save(AGENT_CONFIG_KEY, exported));
        stab_delete(exported);
    }
    OptionsAgent restarted;
    ASSERT_TRUE(agent_load_options(&restarted.agent));
    EXPECT_EQ(restarted.agent.guest_password, nullptr);
}
