// The persistent store: its file format, crash safety, locking and modes.
#include "platform/regstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/stab.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

using tvx_test::read_file;
using tvx_test::TempDir;
using tvx_test::write_file;

// Lets each Key close its handle through reg_close_key when it goes out of scope, even after a
// failed assertion.
struct KeyCloser {
    void operator()(reg_key_t* k) const { reg_close_key(k); }
};
using Key = std::unique_ptr<reg_key_t, KeyCloser>;

// Every test gets its own store root.
class Regstore : public ::testing::Test {
protected:
    // The store root comes from TARVEX_REGISTRY. Setting it to the fixture's temporary directory
    // keeps every test's keys apart.
    void SetUp() override { setenv("TARVEX_REGISTRY", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("TARVEX_REGISTRY"); }

    // A failed create or open is recorded through EXPECT rather than ASSERT, so these helpers can
    // still hand back a null Key to the test.
    Key create(const char* path)
    {
        reg_key_t* k = nullptr;
        EXPECT_EQ(REG_OK, reg_create_key(REG_HKEY_LOCAL_MACHINE, path, &k));
        return Key(k);
    }
    Key open(const char* path)
    {
        reg_key_t* k = nullptr;
        EXPECT_EQ(REG_OK, reg_open_key(REG_HKEY_LOCAL_MACHINE, path, &k));
        return Key(k);
    }
    // A backslash key path maps to nested directories under the hive's directory. rel is written
    // with slashes.
    std::string key_dir(const std::string& rel)
    {
        return dir.path() + "/HKEY_LOCAL_MACHINE/" + rel;
    }
    // Each key keeps all of its values in one .values file, one line per value.
    std::string values_of(const std::string& rel) { return read_file(key_dir(rel) + "/.values"); }
    // Any query failure turns into "<missing>", so tests can compare the result as a plain string.
    // The buffer comes from the default pool and is freed here.
    std::string string_of(reg_key_t* k, const char* name)
    {
        char* v = nullptr;
        if (reg_query_string(k, name, nullptr, &v) != REG_OK) return "<missing>";
        std::string s = v;
        pool_default_free(v);
        return s;
    }

    TempDir dir;
};

TEST_F(Regstore, WritesTheDocumentedLineFormatAndReadsItBack)
{
    Key k = create("Software\\Tarvex\\Agent\\Config");
    const char multi[] = "WinMgmt\0QLSvc\0";  // plus the literal's own NUL: 15 bytes
    // The empty name is the key's default value. The data holds '&', '=', '%' and a newline, which
    // the line format must escape, and a UTF-8 pair that it keeps as raw bytes.
    ASSERT_EQ(REG_OK, reg_set_string(k.get(), "", "PEM a&b=c%\n\xC3\xA9"));
    ASSERT_EQ(REG_OK, reg_set_dword(k.get(), "HTTP-Port", 4092));
    ASSERT_EQ(REG_OK, reg_set_multi_string(k.get(), "Deps", multi, sizeof multi));
    // This is the largest 32-bit value, to check that the decimal text neither wraps nor gains a
    // sign.
    ASSERT_EQ(REG_OK, reg_set_dword(k.get(), "Max", 4294967295u));
    // A single NUL is the empty multi-string.
    ASSERT_EQ(REG_OK, reg_set_multi_string(k.get(), "Empty", "\0", 1));
    // Replacing a value keeps its place and first spelling.
    ASSERT_EQ(REG_OK, reg_set_dword(k.get(), "http-port", 4094));

    // The fields always appear in the order name, type, data. Spaces become '+', reserved bytes
    // and NULs become %XX, and type codes 1, 4 and 7 match REG_SZ, REG_DWORD and REG_MULTI_SZ in
    // the enumeration below. The HTTP-Port line holds 4094 but keeps the spelling it was first
    // given.
    EXPECT_EQ(
        "name=&type=1&data=PEM+a%26b%3Dc%25%0A\xC3\xA9\n"
        "name=HTTP-Port&type=4&data=4094\n"
        "name=Deps&type=7&data=WinMgmt%00QLSvc%00%00\n"
        "name=Max&type=4&data=4294967295\n"
        "name=Empty&type=7&data=%00\n",
        values_of("Software/Tarvex/Agent/Config"));

    Key r = open("software\\TARVEX\\agent\\config");  // names match ignoring case
    // A null name reads the value stored under "".
    EXPECT_EQ("PEM a&b=c%\n\xC3\xA9", string_of(r.get(), nullptr));
    uint32_t n = 0;
    ASSERT_EQ(REG_OK, reg_query_dword(r.get(), "HTTP-PORT", &n));
    EXPECT_EQ(4094u, n);
    char* m = nullptr;
    size_t size = 0;
    ASSERT_EQ(REG_OK, reg_query_multi_string(r.get(), "Deps", nullptr, &m, &size));
    // All 15 bytes come back, including the final pair of NULs.
    EXPECT_EQ(std::string(multi, sizeof multi), std::string(m, size));
    pool_default_free(m);

    // Enumeration follows first-set order and reports types and sizes.
    std::vector<std::pair<std::string, uint32_t>> seen;
    char* name = nullptr;
    uint32_t type = 0;
    // The index runs up until the first non-OK result. Each name is a pool allocation, so it is
    // freed on every round.
    for (uint32_t i = 0;
         reg_enum_value(r.get(), i, nullptr, &name, &type, nullptr, nullptr) == REG_OK; ++i) {
        seen.emplace_back(name, type);
        pool_default_free(name);
    }
    EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"", REG_SZ},
                                                             {"HTTP-Port", REG_DWORD},
                                                             {"Deps", REG_MULTI_SZ},
                                                             {"Max", REG_DWORD},
                                                             {"Empty", REG_MULTI_SZ}}),
              seen);
    // subkeys starts at 9, so reading 0 proves the call wrote it.
    uint32_t subkeys = 9, values = 0, max_name = 0, max_data = 0;
    ASSERT_EQ(REG_OK, reg_query_info(r.get(), &subkeys, &values, &max_name, &max_data));
    EXPECT_EQ(0u, subkeys);
    EXPECT_EQ(5u, values);
    EXPECT_EQ(9u, max_name);   // "HTTP-Port"
    EXPECT_EQ(15u, max_data);  // the multi-string with its NULs
}

// Lines written by other tools: the keys in any order, as the string table
// writes them.
TEST_F(Regstore, ReadsLinesOfTheStringTableTextForm)
{
    // stab_new takes key/value pairs ended by nullptr. Putting data first checks that the reader
    // finds fields by key, not by position.
    stab_t* t = stab_new("data", "a b&c", "type", "1", "name", "Greeting", nullptr);
    char* line = stab_encode(t);
    stab_delete(t);
    std::filesystem::create_directories(key_dir("K"));
    write_file(key_dir("K") + "/.values", std::string(line) + "\n");
    pool_default_free(line);
    Key k = open("K");
    EXPECT_EQ("a b&c", string_of(k.get(), "Greeting"));

    // And our lines decode as string tables.
    Key w = create("K");
    ASSERT_EQ(REG_OK, reg_set_string(w.get(), "Path", "/opt/x y"));
    std::string text = values_of("K");
    // The second line is the newly written Path, because Greeting from the file stays first.
    // pop_back drops its newline before decoding.
    std::string second = text.substr(text.find('\n') + 1);
    second.pop_back();
    stab_t* back = stab_new(nullptr);
    ASSERT_EQ(0, stab_decode(back, second.c_str()));
    EXPECT_STREQ("Path", stab_get(back, "name"));
    EXPECT_STREQ("1", stab_get(back, "type"));
    EXPECT_STREQ("/opt/x y", stab_get(back, "data"));
    stab_delete(back);
}

TEST_F(Regstore, SkipsMalformedLinesAndNeverLosesThem)
{
    std::filesystem::create_directories(key_dir("Fixture"));
    // bad1 has no name, and bad2 is a dword whose text is not a number.
    const std::string bad1 = "type=1&data=no+name";
    const std::string bad2 = "name=Port&type=4&data=12x";
    write_file(key_dir("Fixture") + "/.values",
               "data=7&name=Count&type=4\r\n"  // keys reordered, CRLF
                   + bad1 + "\n\n" +           // no name; then a blank line
                   "type=7&data=a%00b%00%00&name=List\n" + bad2 + "\n");
    // Opening the existing directory for writing is what allows the rewrite further down.
    Key k = create("Fixture");
    uint32_t n = 0;
    ASSERT_EQ(REG_OK, reg_query_dword(k.get(), "Count", &n));
    EXPECT_EQ(7u, n);
    EXPECT_EQ(REG_ERR_NOT_FOUND, reg_query_dword(k.get(), "Port", &n));
    uint32_t values = 0;
    ASSERT_EQ(REG_OK, reg_query_info(k.get(), nullptr, &values, nullptr, nullptr));
    // Only Count and List parse. The two bad lines and the blank line are not counted as values.
    EXPECT_EQ(2u, values);

    // A rewrite keeps the unreadable lines for an administrator to mend.
    ASSERT_EQ(REG_OK, reg_set_string(k.get(), "New", "v"));
    std::string text = values_of("Fixture");
    EXPECT_NE(std::string::npos, text.find(bad1 + "\n"));
    EXPECT_NE(std::string::npos, text.find(bad2 + "\n"));
    EXPECT_NE(std::string::npos, text.find("name=New&type=1&data=v\n"));
}

TEST_F(Regstore, ReportsErrors)
{
    reg_key_t* raw = nullptr;
    EXPECT_EQ(REG_ERR_NOT_FOUND, reg_open_key(REG_HKEY_LOCAL_MACHINE, "Nope", &raw));
    EXPECT_EQ(nullptr, raw);
    // Rejected paths include a ".." step, a '/' inside a name, a component named like the store's
    // own .values or temporary files, and ".".
    for (const char* bad : {"a\\..\\b", "a/b", "x\\.values", ".", "a\\.values.tmp.1"})
        EXPECT_EQ(REG_ERR_INVALID_PARAMETER, reg_create_key(REG_HKEY_LOCAL_MACHINE, bad, &raw))
            << bad;
    // 7 is outside the hive enumeration.
    EXPECT_EQ(REG_ERR_INVALID_PARAMETER,
              reg_create_key(static_cast<reg_hive_t>(7), "Software", &raw));

    Key w = create("A\\B");
    ASSERT_EQ(REG_OK, reg_set_string(w.get(), "S", "text"));
    Key r = open("A\\B");
    // A key from reg_open_key is read-only, so both writing and deleting are refused.
    EXPECT_EQ(REG_ERR_ACCESS_DENIED, reg_set_dword(r.get(), "D", 1));
    EXPECT_EQ(REG_ERR_ACCESS_DENIED, reg_delete_value(r.get(), "S"));
    uint32_t n = 0;
    // S holds a string, so reading it as a dword is a type mismatch, which is a different result
    // from a name that is missing.
    EXPECT_EQ(REG_ERR_INVALID_DATA, reg_query_dword(r.get(), "S", &n));
    EXPECT_EQ(REG_ERR_NOT_FOUND, reg_query_dword(r.get(), "Missing", &n));
    // Two bytes without a terminating NUL are not a valid multi-string.
    EXPECT_EQ(REG_ERR_INVALID_DATA, reg_set_multi_string(w.get(), "M", "ab", 2));
    // The key holds only S, so index 1 is already past the end.
    EXPECT_EQ(REG_ERR_NO_MORE_ITEMS,
              reg_enum_value(r.get(), 1, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(REG_ERR_NOT_FOUND, reg_delete_value(w.get(), "Missing"));

    // Only a key without subkeys can be deleted; its values go with it.
    EXPECT_EQ(REG_ERR_KEY_HAS_SUBKEYS, reg_delete_key(REG_HKEY_LOCAL_MACHINE, "A"));
    // The path differs in case from "A\\B" yet still deletes it.
    EXPECT_EQ(REG_OK, reg_delete_key(REG_HKEY_LOCAL_MACHINE, "a\\b"));
    EXPECT_FALSE(std::filesystem::exists(key_dir("A/B")));
    // A write through a handle to a deleted key fails and does not recreate the directory.
    EXPECT_EQ(REG_ERR_NOT_FOUND, reg_set_string(w.get(), "S", "after delete"));
    EXPECT_FALSE(std::filesystem::exists(key_dir("A/B")));
    EXPECT_EQ(REG_OK, reg_delete_key(REG_HKEY_LOCAL_MACHINE, "A"));
    // The empty path names the hive itself, which cannot be deleted.
    EXPECT_EQ(REG_ERR_INVALID_PARAMETER, reg_delete_key(REG_HKEY_LOCAL_MACHINE, ""));
}

TEST_F(Regstore, EnumeratesSubkeysAndDeletesValues)
{
    Key top = create("Cluster\\Resources");
    for (const char* name : {"ip-b", "IP-a", "ip-c"}) {
        std::string path = std::string("Cluster\\Resources\\") + name;
        Key sub = create(path.c_str());
        ASSERT_EQ(REG_OK, reg_set_string(sub.get(), "Address", "10.0.0.1"));
    }
    std::vector<std::string> names;
    char* name = nullptr;
    // Subkeys come back sorted regardless of case ("IP-a" before "ip-b"), each with the spelling
    // it was created with.
    for (uint32_t i = 0; reg_enum_key(top.get(), i, nullptr, &name) == REG_OK; ++i) {
        names.emplace_back(name);
        pool_default_free(name);
    }
    EXPECT_EQ((std::vector<std::string>{"IP-a", "ip-b", "ip-c"}), names);

    reg_key_t* raw = nullptr;
    ASSERT_EQ(REG_OK, reg_open_subkey(top.get(), "IP-B", &raw));
    Key sub(raw);
    EXPECT_EQ("10.0.0.1", string_of(sub.get(), "address"));
    ASSERT_EQ(REG_OK, reg_delete_value(sub.get(), "ADDRESS"));
    // After its only value is deleted, the key's values file reads as empty.
    EXPECT_EQ("", values_of("Cluster/Resources/ip-b"));
}

// A writer that dies between writing its temporary file and the rename must
// leave the old values whole; the next writer clears its leftovers.
TEST_F(Regstore, WriterKilledBeforeRenameLeavesOldValues)
{
    {
        Key k = create("Crash");
        ASSERT_EQ(REG_OK, reg_set_string(k.get(), "Kept", "old"));
    }
    // Arms the reg module's before-rename test point to deliver SIGKILL. The spec is read only by
    // the child, through TARVEX_TESTPOINTS.
    std::string spec = dir.file("testpoints");
    write_file(spec, "testpoint -m reg -n before-rename -e 1 -r " + std::to_string(SIGKILL) + "\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child is the writer that dies. The parent checks the directory it leaves behind.
    if (child == 0) {
        setenv("TARVEX_TESTPOINTS", spec.c_str(), 1);
        testpoint_start("regstore-test", 0);
        reg_key_t* k = nullptr;
        reg_create_key(REG_HKEY_LOCAL_MACHINE, "Crash", &k);
        reg_set_string(k, "Kept", "new");
        _exit(0);  // not reached: the test point kills the writer
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    // Counts the files whose names start with ".values.tmp.", which are the temporary files a
    // writer renames over .values.
    auto leftovers = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(key_dir("Crash")))
            n += e.path().filename().string().rfind(".values.tmp.", 0) == 0;
        return n;
    };
    // Exactly one leftover from the killed writer, while .values still holds "old".
    EXPECT_EQ(1, leftovers());
    Key k = create("Crash");
    EXPECT_EQ("old", string_of(k.get(), "Kept"));
    // The next successful write clears the leftover and keeps the earlier value.
    ASSERT_EQ(REG_OK, reg_set_string(k.get(), "Other", "x"));
    EXPECT_EQ(0, leftovers());
    EXPECT_EQ("old", string_of(k.get(), "Kept"));
}

// Concurrent writers to one key each read-modify-write under the key's lock:
// no update is lost.
TEST_F(Regstore, ConcurrentWritersLoseNothing)
{
    // The key exists before any writer starts. The returned Key is a temporary and is closed at
    // once.
    create("Shared");
    constexpr int kWriters = 4, kValues = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            reg_key_t* k = nullptr;
            // Any failed call sets bad, and the exit status carries it to the parent. _exit keeps
            // the child from running the test framework's exit handlers.
            int bad = reg_create_key(REG_HKEY_LOCAL_MACHINE, "Shared", &k) != REG_OK;
            for (int i = 0; i < kValues; ++i) {
                std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                bad |= reg_set_dword(k, name.c_str(), static_cast<uint32_t>(i)) != REG_OK;
            }
            _exit(bad);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Key k = open("Shared");
    uint32_t values = 0;
    ASSERT_EQ(REG_OK, reg_query_info(k.get(), nullptr, &values, nullptr, nullptr));
    // 4 writers times 25 distinct names gives 100. A lost read-modify-write would show up as fewer
    // values.
    EXPECT_EQ(static_cast<uint32_t>(kWriters * kValues), values);
}

TEST_F(Regstore, KeySecuritySetsModesAndNewKeysInheritThem)
{
    // A fixed umask keeps the expected modes independent of the shell running the tests. The old
    // mask is restored at the end.
    mode_t old_mask = umask(022);
    auto mode_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
        // Keeps only the permission and special bits and drops the file type.
        return st.st_mode & 07777;
    };
    Key k = create("Software\\Tarvex\\Agent\\Cert");
    ASSERT_EQ(REG_OK, reg_set_string(k.get(), "", "secret"));
    std::string d = key_dir("Software/Tarvex/Agent/Cert");

    // Admin-only means 0700 on the key directory and 0600 on its values file.
    ASSERT_EQ(REG_OK, reg_set_key_security(k.get(), REG_SECURITY_ADMIN_ONLY));
    EXPECT_EQ(0700u, mode_of(d));
    EXPECT_EQ(0600u, mode_of(d + "/.values"));
    // Rewrites keep the file's mode; subkeys inherit the directory's.
    ASSERT_EQ(REG_OK, reg_set_string(k.get(), "", "secret2"));
    EXPECT_EQ(0600u, mode_of(d + "/.values"));
    Key sub = create("Software\\Tarvex\\Agent\\Cert\\Sub");
    ASSERT_EQ(REG_OK, reg_set_dword(sub.get(), "x", 1));
    EXPECT_EQ(0700u, mode_of(d + "/Sub"));
    EXPECT_EQ(0600u, mode_of(d + "/Sub/.values"));

    // Everyone-read loosens the same two paths to 0755 and 0644.
    ASSERT_EQ(REG_OK, reg_set_key_security(k.get(), REG_SECURITY_ADMIN_FULL_EVERYONE_READ));
    EXPECT_EQ(0755u, mode_of(d));
    EXPECT_EQ(0644u, mode_of(d + "/.values"));

    Key r = open("Software\\Tarvex\\Agent\\Cert");
    // A read-only handle cannot change a key's security.
    EXPECT_EQ(REG_ERR_ACCESS_DENIED, reg_set_key_security(r.get(), REG_SECURITY_ADMIN_ONLY));
    umask(old_mask);
}

}  // namespace
