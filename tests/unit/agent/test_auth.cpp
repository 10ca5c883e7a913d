#include "auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/array.h"
#include "base/digest.h"
#include "base/pool.h"
#include "password.h"
#include "platform/logon.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"
#include "support.h"

namespace {

using tvx_test::take;

// A fake account database for the logon: name -> (password, status).
std::map<std::string, std::pair<std::string, int>> accounts;
int logons = 0;
time_t fake_now = 1000000;

int fake_logon(const char* user, const char* password, char** full_name)
{
    ++logons;
    *full_name = nullptr;
    auto found = accounts.find(user);
    if (found == accounts.end()) return LOGON_UNKNOWN_USER;
    if (found->second.first != password) return LOGON_BAD_PASSWORD;
    *full_name = PSTRDUP(nullptr, (std::string("HOST\\") + user).c_str());
    return found->second.second;
}

time_t fake_clock()
{
    return fake_now;
}

// Just enough of an agent for the gate: locks, access control and caches.
class AuthTest : public testing::Test {
protected:
    void SetUp() override
    {
        accounts = {{"alice", {"Wonder1", LOGON_ADMINISTRATOR}},
                    {"bob", {"builder", LOGON_USER}},
                    {"admin", {"account-pw", LOGON_USER}}};
        logons = 0;
        fake_now = 1000000;
        agent.state_lock = zthread_rmutex_new();
        agent.authz_lock = zthread_rmutex_new();
        agent.acl = acl_new(agent.authz_lock, agent.state_lock, nullptr);
        agent.auth = auth_caches_new();
        ASSERT_TRUE(agent.acl && agent.auth);
        auth_caches_set_hooks(agent.auth, fake_logon, fake_clock);
        agent.guest_password = password_hash_new("marble");
        agent.certificate = PSTRDUP(nullptr, "-----BEGIN PRIVATE KEY-----\nxyz\n");
    }
    void TearDown() override
    {
        auth_caches_delete(agent.auth);
        acl_delete(agent.acl);
        zthread_rmutex_delete(agent.authz_lock);
        zthread_rmutex_delete(agent.state_lock);
        for (char* p :
             {agent.guest_password, agent.admin_password, agent.diag_password, agent.certificate})
            pool_default_free(p);
    }
    std::string login(const char* user, const char* password)
    {
        return take(agent_check_login(&agent, user, password, "192.0.2.7"));
    }
    agent_t agent{};
};

}  // namespace

TEST_F(AuthTest, BuiltinUsersAndAccounts)
{
    char cmdline[33];
    ASSERT_TRUE(digest_md5_hex(agent.certificate, cmdline));
    for (char& c : cmdline) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"guest", "marble", "builtin*guest"},
        {"cmdline", cmdline, "builtin*cmdline"},  // any case of the hex digest
        {"cmdline", "marble", "<none>"},
        {"Guest", "marble", "<none>"},  // built-in names are case-sensitive
        {"guest", "Marble", "<none>"},
        {"alice", "Wonder1", "HOST\\alice"},
        {"bob", "builder", "HOST\\bob"},
        {"bob", "wrong", "<none>"},
        {"nobody", "x", "<none>"},
        // No admin password: the name is tried as an account.
        {"admin", "account-pw", "HOST\\admin"},
        {"diag", "anything", "<none>"},
    };
    for (const auto& [user, password, expected] : cases)
        EXPECT_EQ(login(user, password), expected) << user << "/" << password;
}

TEST_F(AuthTest, CachedForThreeMinutesIncludingFailures)
{
    EXPECT_EQ(login("bob", "builder"), "HOST\\bob");
    EXPECT_EQ(login("BOB", "builder"), "HOST\\bob");  // user names ignore case
    EXPECT_EQ(login("bob", "wrong"), "<none>");
    EXPECT_EQ(login("bob", "wrong"), "<none>");
    EXPECT_EQ(logons, 2);
    // A password differing only in case is another password.
    EXPECT_EQ(login("bob", "BUILDER"), "<none>");
    EXPECT_EQ(logons, 3);
    fake_now += AUTH_CACHE_SECONDS;
    EXPECT_EQ(login("bob", "builder"), "HOST\\bob");
    EXPECT_EQ(logons, 3);
    fake_now += 1;
    accounts["bob"].first = "changed";
    EXPECT_EQ(login("bob", "builder"), "<none>");
    EXPECT_EQ(logons, 4);
}

TEST_F(AuthTest, CacheStaysBoundedUnderManyWrongPasswords)
{
    for (int i = 0; i < AUTH_CACHE_MAX_ENTRIES + 500; ++i)
        login("bob", ("guess" + std::to_string(i)).c_str());
    EXPECT_EQ(auth_caches_size(agent.auth), size_t{AUTH_CACHE_MAX_ENTRIES});
    // The newest are kept, the oldest went.
    const int before = logons;
    login("bob", ("guess" + std::to_string(AUTH_CACHE_MAX_ENTRIES + 499)).c_str());
    EXPECT_EQ(logons, before);
    login("bob", "guess0");
    EXPECT_EQ(logons, before + 1);
}

TEST_F(AuthTest, RolesAndCapabilities)
{
    login("alice", "Wonder1");
    login("bob", "builder");
    ASSERT_EQ(acl_map_user(agent.acl, "HOST\\carol", ROLE_MANAGEMENT_USER, nullptr), 0);
    const std::tuple<const char*, const char*> roles[] = {
        {"builtin*cmdline", ROLE_SUPER_USER},    {"builtin*guest", ROLE_MONITORING_USER},
        {"builtin*admin", ROLE_MANAGEMENT_USER}, {"builtin*diag", ROLE_AUTHENTICATED_USER},
        {"HOST\\alice", ROLE_SUPER_USER},        {"host\\ALICE", ROLE_SUPER_USER},
        {"HOST\\bob", ROLE_AUTHENTICATED_USER},  {"HOST\\carol", ROLE_MANAGEMENT_USER},
    };
    for (const auto& [user, role] : roles)
        EXPECT_EQ(take(agent_user_role(&agent, user)), role) << user;

    const std::tuple<const char*, const char*, int> checks[] = {
        {"builtin*guest", "/api/xxx-noop", 0},
        {"builtin*guest", "/api/admin-list-plugins", 13003},
        {"builtin*admin", "/api/admin-list-plugins", 0},
        {"builtin*admin", "/api/xxx-quit", 13003},
        {"builtin*diag", "/api/xxx-noop", 0},
        {"HOST\\bob", "/api/system-get-info", 0},
        {"HOST\\bob", "/api/xxx-quit", 13003},
        {"HOST\\alice", "/api/xxx-quit", 0},
        {"builtin*cmdline", "/anything/at/all", 0},
        {"", "/api/xxx-noop", 13003},
        {nullptr, "/api/xxx-noop", 13003},
    };
    for (const auto& [user, capability, expected] : checks)
        EXPECT_EQ(agent_check_capability(&agent, capability, user), expected)
            << (user ? user : "null") << " " << capability;
}

TEST_F(AuthTest, AdministratorFlagFollowsTheLatestLogon)
{
    login("alice", "Wonder1");
    EXPECT_EQ(take(agent_user_role(&agent, "HOST\\alice")), ROLE_SUPER_USER);
    accounts["alice"] = {"Wonder2", LOGON_USER};
    login("alice", "Wonder2");
    EXPECT_EQ(take(agent_user_role(&agent, "HOST\\alice")), ROLE_AUTHENTICATED_USER);
}

TEST_F(AuthTest, PermissionReasons)
{
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"admin-list-plugins", "builtin*guest", 13003,
         "Builtin user guest is not allowed to execute admin-list-plugins\n"},
        {"xxx-noop", "", 13003, "Unauthenticated user is not allowed to execute xxx-noop\n"},
        {"xxx-quit", "HOST\\bob", 13003, "User HOST\\bob is not allowed to execute xxx-quit\n"},
        {"xxx-noop", "builtin*guest", 0, ""},
    };
    for (const auto& [api, user, code, reason] : cases) {
        char buffer[QAPI_REASON_SIZE] = "";
        EXPECT_EQ(agent_api_permission(api, user, &agent, buffer), code) << api;
        EXPECT_STREQ(buffer, reason);
        EXPECT_EQ(agent_api_permission(api, user, &agent, nullptr), code);
    }
    // A long API name is cut to fit the buffer.
    const std::string api(400, 'z');
    char buffer[QAPI_REASON_SIZE];
    EXPECT_EQ(agent_api_permission(api.c_str(), "builtin*guest", &agent, buffer), 13003);
    EXPECT_EQ(std::strlen(buffer), size_t{QAPI_REASON_SIZE - 1});
}

TEST_F(AuthTest, TracesNeverShowPasswords)
{
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    tracelog_set_verbosity(128);
    tracelog_set_module_enabled("authentication", 1);
    login("guest", "marble");
    login("bob", "pa55word-bob");
    login("nobody", "pa55word-nobody");
    tracelog_set_module_enabled("authentication", 0);
    tracelog_set_verbosity(0);
    const std::string trace = tvx_test::read_file(dir.file("trace.log"));
    EXPECT_NE(trace.find("Authentication attempt: Host 192.0.2.7 Username \"bob\" Password: "
                         "\"********\""),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Authentication successful: guest recognized as builtin*guest"),
              std::string::npos);
    EXPECT_NE(trace.find("192.0.2.7: Incorrect password for bob"), std::string::npos);
    EXPECT_NE(trace.find("192.0.2.7: Unknown user 'nobody'"), std::string::npos);
    for (const char* secret : {"marble", "pa55word"})
        EXPECT_EQ(trace.find(secret), std::string::npos);
}

TEST_F(AuthTest, RepeatedBuiltinLoginsFollowPasswordChanges)
{
    EXPECT_EQ(login("guest", "marble"), "builtin*guest");
    EXPECT_EQ(login("guest", "marble"), "builtin*guest");
    EXPECT_EQ(login("guest", "marble2"), "<none>");
    EXPECT_EQ(login("guest", "marbl"), "<none>");
    // The same password under another built-in name is not that user's.
    EXPECT_EQ(login("admin", "marble"), "<none>");
    // A new stored hash: the old password stops working at once.
    pool_default_free(agent.guest_password);
    agent.guest_password = password_hash_new("granite");
    EXPECT_EQ(login("guest", "marble"), "<none>");
    EXPECT_EQ(login("guest", "granite"), "builtin*guest");
    agent.guest_password[0] = '\0';
    EXPECT_EQ(login("guest", "granite"), "<none>");
}

// The check reads the lookup table while changes drop and rebuild it: every
// answer is a verdict (never a failure), and a change made is seen by the
// next check.
TEST_F(AuthTest, PermissionChecksRunAlongsideAclChanges)
{
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const int carol =
                    agent_check_capability(&agent, "/api/admin-list-plugins", "HOST\\carol");
                if (carol != 0 && carol != 13003) ++unexpected;
                if (agent_check_capability(&agent, "/api/xxx-noop", "builtin*guest") != 0)
                    ++unexpected;
                char reason[QAPI_REASON_SIZE];
                if (agent_api_permission("xxx-quit", "builtin*guest", &agent, reason) != 13003)
                    ++unexpected;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const bool manager = i % 2 == 1;
        ASSERT_EQ(acl_map_user(agent.acl, "HOST\\carol",
                               manager ? ROLE_MANAGEMENT_USER : ROLE_MONITORING_USER, nullptr),
                  0);
        EXPECT_EQ(agent_check_capability(&agent, "/api/admin-list-plugins", "HOST\\carol"),
                  manager ? 0 : 13003);
        if (i % 10 == 0) acl_invalidate(agent.acl);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(unexpected.load(), 0);
}
