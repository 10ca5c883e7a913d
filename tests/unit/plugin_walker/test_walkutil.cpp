// Walk utilities on real file trees: the path rules, the escapings, the
// directory listing and file information (types, times, sizes, owners,
// paths past PATH_MAX) and their errors.  Reading as another account uses
// the accounts of tests/unit/accounts and needs root.
#include "walkutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "platform/logon.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

using tvx_test::take;
using tvx_test::TempDir;

// kBob is the uid the test accounts name bob. kUnknown has no account, so its owner name stays SID
// text.
constexpr uid_t kBob = 4102;
constexpr uid_t kUnknown = 777777;

// The account name the walker is expected to report: host short name, a backslash, then the
// account.
std::string host_name(const char* account)
{
    char host[256];
    logon_host_short_name(host, sizeof host);
    return std::string(host) + "\\" + account;
}

// Writes into a WALKUTIL_PATH_MAX buffer and maps a zero return to "<refused>", so refusals
// compare like any other result.
std::string long_path(const std::string& path)
{
    char buffer[WALKUTIL_PATH_MAX];
    return walkutil_long_path(path.c_str(), buffer, sizeof buffer) ? buffer : "<refused>";
}

using Entry = std::map<std::string, std::string>;

// Copies the string table into a std::map so that gtest can compare and print whole entries.
Entry entry_of(stab_t* table)
{
    Entry out;
    stab_iter_t iter;
    for (const char* key = stab_first(table, &iter); key; key = stab_next(table, &iter))
        out[key] = stab_get(table, key);
    return out;
}

// Keys the listing by WALKUTIL_ENTRY_FILENAME, so lookups by name work regardless of the library's
// order.
std::map<std::string, Entry> listing_of(array_t* entries)
{
    std::map<std::string, Entry> out;
    for (int i = 0; i < array_size(entries); ++i) {
        Entry e = entry_of(static_cast<stab_t*>(array_get(entries, i)));
        out[e[WALKUTIL_ENTRY_FILENAME]] = e;
    }
    return out;
}

// utimensat takes the access time first, then the modification time. AT_SYMLINK_NOFOLLOW would set
// a link's own times rather than its target's.
void set_times(const std::string& path, time_t modified, time_t accessed)
{
    const timespec times[2] = {{accessed, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class WalkUtil : public testing::Test {
protected:
    // Gives the temporary tree mode 0755 so other accounts can search it, which the credentials
    // test needs to reach its open directory.
    void SetUp() override { ::chmod(tree.path().c_str(), 0755); }
    std::string log() const { return logs.text(); }

    // Listing of path: the entries by name, or the error number and text.
    struct Listing {
        std::map<std::string, Entry> entries;
        int error = 0;
        std::string text;
    };
    Listing list(const std::string& path, const char* user = nullptr,
                 const char* password = nullptr)
    {
        Listing out;
        const char* text = nullptr;
        // errno is cleared first so that a failure is not confused with a value left over from
        // earlier calls.
        errno = 0;
        array_t* entries = walkutil_directory_list(path.c_str(), user, password, &text);
        // A failure is reported by a null result, with the number in errno and the text through
        // the out parameter. A missing text becomes "".
        out.error = entries ? 0 : errno;
        out.text = text ? text : "";
        if (entries) out.entries = listing_of(entries);
        array_delete(entries);
        return out;
    }

    struct Info {
        Entry entry;
        std::string corrected;
        int error = 0;
        std::string text;
    };
    Info info(const std::string& path, const char* user = nullptr, const char* password = nullptr)
    {
        Info out;
        const char* text = nullptr;
        // Receives the path as the library reports it back. All the failure cases expect it to
        // come out empty.
        char* corrected = nullptr;
        errno = 0;
        stab_t* table = walkutil_file_info(path.c_str(), user, password, &corrected, &text);
        out.error = table ? 0 : errno;
        out.text = text ? text : "";
        if (table) out.entry = entry_of(table);
        out.corrected = take(corrected, "");
        stab_delete(table);
        return out;
    }

    tvx_test::CapturedLog logs;
    TempDir tree;
};

}  // namespace

TEST(WalkUtilPaths, LongPathFormCollapsesAndResolvesTheFinalComponent)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/data", "/data"},
        {"/data/.", "/data"},
        {"/data/./", "/data/./"},  // only a final "." or ".." is resolved
        {"/a/b/..", "/a"},
        {"/a/..", "/"},
        {"/..", "/"},
        {"/.", "/"},
        {"//a///b//", "/a/b/"},
        {"/a/./b/../c", "/a/./b/../c"},
        {"/a\\b/..", "/"},  // a backslash is a name character
        {"/a/b\\..", "/a/b\\.."},
        {"data", "<refused>"},
        {"", "<refused>"},
        {"./data", "<refused>"},
        {"\\\\server\\share", "<refused>"},
        {"C:\\data", "<refused>"},
    };
    // Duplicate slashes collapse and a trailing slash stays, except on the root. Only a final "."
    // or ".." is resolved, and ".." never climbs above "/". Relative, empty, backslash-share and
    // drive-letter forms are refused.
    for (const auto& c : cases) EXPECT_EQ(long_path(c.in), c.out) << c.in;

    // "/" plus WALKUTIL_PATH_MAX-2 characters is WALKUTIL_PATH_MAX-1 bytes, which fills the buffer
    // together with its terminator. One more character is refused.
    const std::string longest = "/" + std::string(WALKUTIL_PATH_MAX - 2, 'x');
    EXPECT_EQ(long_path(longest), longest);
    EXPECT_EQ(long_path(longest + "y"), "<refused>");
    errno = 0;
    char small[4];
    // "/abcd" needs 6 bytes with its terminator, more than the 4 given. The call returns 0 with
    // WALKUTIL_ERR_INVALID_INPUT in errno, and a null path also returns 0.
    EXPECT_EQ(walkutil_long_path("/abcd", small, sizeof small), 0);
    EXPECT_EQ(errno, WALKUTIL_ERR_INVALID_INPUT);
    EXPECT_EQ(walkutil_long_path(nullptr, small, sizeof small), 0);
}

TEST(WalkUtilPaths, LastComponentIsTheTextAfterTheLastInnerSlash)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/c.txt", "c.txt"}, {"/a/b/", "b/"}, {"/", "/"},    {"name", "name"},
        {"/a\\b", "a\\b"},       {"//x", "x"},    {"/a//", "/"},
    };
    // The last character never serves as the split point, so "/a/b/" yields "b/" and "/a//" yields
    // "/". A string with no other slash, like "name" or "/", comes back whole.
    for (const auto& c : cases) EXPECT_STREQ(walkutil_last_component(c.in), c.out) << c.in;
    // A POSIX mount path is not a mapped drive, so nothing is resolved.
    EXPECT_EQ(walkutil_resolve_mapped_drive("/mnt/share/file"), nullptr);
}

TEST(WalkUtilEscapes, AreExactByteForByte)
{
    const struct {
        const char* in;
        const char* xml;
        const char* csv;
    } cases[] = {
        {"", "", ""},
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"a\"b&c'd<e>f", "a&quot;b&amp;c&apos;d&lt;e&gt;f", "a\"b&c''d<e>f"},
        {"line\nfeed\rreturn", "line\nfeed\rreturn", "line\\nfeed\\x0Areturn"},
        {"C:\\dir\\'x'", "C:\\dir\\&apos;x&apos;", "C:\\\\dir\\\\''x''"},
        {"&&", "&amp;&amp;", "&&"},
        {"caf\xC3\xA9\xFF", "caf\xC3\xA9\xFF", "caf\xC3\xA9\xFF"},
    };
    // XML turns the five markup characters into entities and leaves control characters alone. CSV
    // doubles single quotes and backslashes and writes a newline as backslash-n. Invalid UTF-8
    // bytes pass through both unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(take(walkutil_escape_xml(c.in)), c.xml) << c.in;
        EXPECT_EQ(take(walkutil_escape_csv(c.in)), c.csv) << c.in;
    }
    EXPECT_EQ(walkutil_escape_xml(nullptr), nullptr);
    EXPECT_EQ(walkutil_escape_csv(nullptr), nullptr);
}

// One small tree: a file with known times, a directory, a link, a sparse
// 5 GiB file and names that need care.
TEST_F(WalkUtil, ListingDescribesEveryEntry)
{
    // Builds the tree the listing must describe. The link points at sub, and the two odd names
    // carry quotes, a newline, a backslash and an invalid UTF-8 byte.
    const std::string dir = tree.file("data");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    tvx_test::write_file(dir + "/a.txt", "hello");
    set_times(dir + "/a.txt", 1600000000, 1600000100);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (dir + "/link").c_str()), 0);
    const int big = ::open((dir + "/big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(big, 0);
    // 5LL << 30 is 5368709120 bytes, the size expected for big. ftruncate extends the file without
    // writing data.
    ASSERT_EQ(::ftruncate(big, 5LL << 30), 0);
    ::close(big);
    const std::string odd = "q\"uote'\nback\\slash";
    tvx_test::write_file(dir + "/" + odd, "");
    tvx_test::write_file(dir + "/bad\xFFname", "");

    // The doubled and trailing slashes in this path are expected to be accepted.
    const Listing listing = list(tree.path() + "//data/");
    ASSERT_EQ(listing.error, 0) << listing.text;
    const auto& e = listing.entries;
    // The eight entries are ".", "..", a.txt, sub, link, big and the two odd names.
    EXPECT_EQ(e.size(), 8u);
    for (const char* name : {".", "..", "sub"}) {
        ASSERT_TRUE(e.count(name)) << name;
        EXPECT_EQ(e.at(name).at(WALKUTIL_ENTRY_TYPE), "directory") << name;
        // Directories carry no size key at all, rather than a zero size.
        EXPECT_FALSE(e.at(name).count(WALKUTIL_ENTRY_SIZE)) << name;
    }
    const Entry& a = e.at("a.txt");
    EXPECT_EQ(a.at(WALKUTIL_ENTRY_TYPE), "file");
    EXPECT_EQ(a.at(WALKUTIL_ENTRY_SIZE), "5");
    EXPECT_EQ(a.at(WALKUTIL_ENTRY_MODIFY_TIME), "1600000000");
    EXPECT_EQ(a.at(WALKUTIL_ENTRY_ACCESS_TIME), "1600000100");
    // Creation time is not set by the test, so only its presence is checked.
    EXPECT_NE(a.at(WALKUTIL_ENTRY_CREATE_TIME), "");
    EXPECT_EQ(e.at("link").at(WALKUTIL_ENTRY_TYPE), "file") << "a final link is not followed";
    EXPECT_EQ(e.at("big").at(WALKUTIL_ENTRY_SIZE), "5368709120");
    EXPECT_TRUE(e.count(odd));
    EXPECT_TRUE(e.count("bad\xEF\xBF\xBDname")) << "invalid UTF-8 is shown as U+FFFD";

    // The files belong to whoever runs the test, so the owner SID is built from the effective uid.
    // The name is only checked under root, whose account name is known.
    const std::string owner = "S-1-22-1-" + std::to_string(::geteuid());
    EXPECT_EQ(a.at(WALKUTIL_ENTRY_OWNER_ID), owner);
    if (::geteuid() == 0) {
        EXPECT_EQ(a.at(WALKUTIL_ENTRY_OWNER_NAME), host_name("root"));
    }
}

TEST_F(WalkUtil, OwnersAreNamedOrKeepTheirSidText)
{
    // chown to other uids requires root, so the test skips otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    const std::string dir = tree.file("owners");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    tvx_test::write_file(dir + "/bobs", "");
    tvx_test::write_file(dir + "/nobodys", "");
    ASSERT_EQ(::chown((dir + "/bobs").c_str(), kBob, kBob), 0);
    ASSERT_EQ(::chown((dir + "/nobodys").c_str(), kUnknown, kUnknown), 0);

    const Listing listing = list(dir);
    ASSERT_EQ(listing.error, 0);
    EXPECT_EQ(listing.entries.at("bobs").at(WALKUTIL_ENTRY_OWNER_ID), "S-1-22-1-4102");
    EXPECT_EQ(listing.entries.at("bobs").at(WALKUTIL_ENTRY_OWNER_NAME), host_name("bob"));
    EXPECT_EQ(listing.entries.at("nobodys").at(WALKUTIL_ENTRY_OWNER_NAME), "S-1-22-1-777777");

    usermap_s* map = usermap_new();
    EXPECT_STREQ(walkutil_owner((dir + "/nobodys").c_str(), map), "S-1-22-1-777777");
    // A missing file gives an empty owner and logs the failed lookup with error 2.
    EXPECT_STREQ(walkutil_owner((dir + "/missing").c_str(), map), "");
    EXPECT_NE(log().find("Failed to GetFileSecurity(" + dir + "/missing) 2\n"), std::string::npos);
    usermap_delete(map);
}

TEST_F(WalkUtil, FileInformationReportsTheCorrectedPath)
{
    const std::string dir = tree.file("data");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    set_times(dir, 1500000000, 1500000001);
    const struct {
        std::string in;
        std::string corrected;
        std::string name;
    } cases[] = {
        {dir + "/.", dir + "/.", "data"},  // the final "." is resolved for the look-up only
        {dir + "/", dir, "data"},
        {tree.path() + "//data", dir, "data"},
        {dir + "/sub/..", dir + "/sub/..", "data"},
        {"/", "/", ""},
    };
    for (const auto& c : cases) {
        const Info i = info(c.in);
        ASSERT_EQ(i.error, 0) << c.in << ": " << i.text;
        EXPECT_EQ(i.corrected, c.corrected) << c.in;
        EXPECT_EQ(i.entry.at(WALKUTIL_ENTRY_FILENAME), c.name) << c.in;
        EXPECT_EQ(i.entry.at(WALKUTIL_ENTRY_TYPE), "directory") << c.in;
    }
    EXPECT_EQ(info(dir).entry.at(WALKUTIL_ENTRY_MODIFY_TIME), "1500000000");
}

TEST_F(WalkUtil, ErrorsCarryTheirNumberAndText)
{
    tvx_test::write_file(tree.file("plain"), "x");
    // "/" plus WALKUTIL_PATH_MAX characters is one byte past the limit, and its log line expects
    // the string's length, 32769 bytes.
    const std::string too_long = "/" + std::string(WALKUTIL_PATH_MAX, 'x');
    const struct {
        std::string path;
        bool listing;
        int error;
        const char* text;
        const char* logged;
    } cases[] = {
        {"relative/path", true, 13115, "Path is not absolute", "Invalid path relative/path\n"},
        {"relative", false, 13115, "Path is not absolute", "Invalid filename relative\n"},
        {"", true, 13115, "Path is not absolute", "Invalid path \n"},
        {too_long, true, 13115, "Path too long", "Path too long (32769 bytes)"},
        {too_long, false, 13115, "Path too long", "Path too long (32769 bytes)"},
        {tree.file("missing"), true, 13113, "Path not found", "Error in FindFirstFile("},
        {tree.file("plain"), true, 13113, "Path not found", "Error in FindFirstFile("},
        {tree.file("missing"), false, 13113, "Path not found", "Error in GetFileAttributesEx("},
        {tree.file("plain/x"), false, 13113, "Path not found", "Error in GetFileAttributesEx("},
    };
    for (const auto& c : cases) {
        // Only 80 characters of the path are traced, so the overlong case does not flood the
        // output.
        SCOPED_TRACE(c.path.substr(0, 80));
        if (c.listing) {
            const Listing l = list(c.path);
            EXPECT_EQ(l.error, c.error);
            EXPECT_EQ(l.text, c.text);
        } else {
            const Info i = info(c.path);
            EXPECT_EQ(i.error, c.error);
            EXPECT_EQ(i.text, c.text);
            // A failed file lookup leaves the corrected path empty.
            EXPECT_EQ(i.corrected, "");
        }
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
}

// Depth and total length past PATH_MAX: everything is reached relative to
// an open parent.
TEST_F(WalkUtil, PathsPastPathMaxAreReached)
{
    std::string path = tree.path();
    // With 200-character components, each level adds 201 bytes to the path.
    const std::string component(200, 'd');
    // Removed from the top down, relative to each level: the library's own
    // removal works on whole paths, which the kernel refuses past PATH_MAX.
    struct RemoveDeepTree {
        std::string top;
        // The destructor runs at scope exit even when an ASSERT returns early, so the deep tree is
        // removed after a failure too.
        ~RemoveDeepTree() { EXPECT_EQ(std::system(("rm -rf -- '" + top + "'").c_str()), 0); }
    } cleanup{tree.path() + "/" + component};
    // O_PATH descriptors are enough to serve as the directory for mkdirat and openat.
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Each level is created and opened relative to the previous one until the path exceeds
    // PATH_MAX by 500 bytes. The old descriptor is closed once the next one is open.
    while (path.size() < PATH_MAX + 500) {
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0755), 0);
        const int next = ::openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + component;
    }
    const int file = ::openat(fd, "deep.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "abc", 3), 3);
    ::close(file);
    ::close(fd);

    // The library is then handed the whole overlong path, for listing and for file information
    // alike.
    const Listing listing = list(path);
    ASSERT_EQ(listing.error, 0) << listing.text;
    EXPECT_EQ(listing.entries.at("deep.txt").at(WALKUTIL_ENTRY_SIZE), "3");
    const Info i = info(path + "/deep.txt");
    ASSERT_EQ(i.error, 0) << i.text;
    EXPECT_EQ(i.entry.at(WALKUTIL_ENTRY_FILENAME), "deep.txt");
    EXPECT_EQ(i.corrected, path + "/deep.txt");
    // A missing name deep in the tree still gives the not-found number 13113.
    EXPECT_EQ(info(path + "/missing").error, 13113);
}

// What the account may not read is refused while the agent's own call
// passes; bad credentials never reach the files.
TEST_F(WalkUtil, CredentialsReadAsTheAccount)
{
    // Impersonating another account requires root, so the test skips otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    const std::string open_dir = tree.file("open");
    const std::string closed = tree.file("closed");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
    // Mode 0700 on a root-owned directory keeps bob out, while the open directory stays readable.
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    tvx_test::write_file(closed + "/inside", "x");

    EXPECT_EQ(list(open_dir, "bob", "builder").error, 0);
    const Listing refused = list(closed, "bob", "builder");
    // Under bob the closed directory yields 19003 and "Access denied". The same calls without
    // credentials, run as root, succeed.
    EXPECT_EQ(refused.error, 19003);
    EXPECT_EQ(refused.text, "Access denied");
    const Info hidden = info(closed + "/inside", "bob", "builder");
    EXPECT_EQ(hidden.error, 19003);
    EXPECT_EQ(hidden.text, "Access denied");
    EXPECT_EQ(list(closed).error, 0) << "the agent's own call";
    EXPECT_EQ(info(closed + "/inside").error, 0);

    const Listing bad = list(open_dir, "bob", "not-his");
    // A wrong password fails with 19001, as does an unknown user, before any file is read.
    EXPECT_EQ(bad.error, 19001);
    EXPECT_EQ(bad.text, "Failed to logon user");
    EXPECT_EQ(info(open_dir, "nosuchuser", "x").error, 19001);
    // Credentials only count as a pair.
    EXPECT_EQ(list(closed, "bob", nullptr).error, 0);
}

TEST_F(WalkUtil, WithoutRootCredentialsFailWith19002)
{
    ::chmod(logs.dir().path().c_str(), 0777);
    // The child drops to uid 65534 so the privilege change stays out of the test process. The log
    // directory was opened to everyone so the child can still write its log.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes before setuid, because after setuid the process can no longer change its
        // group. Exit code 10 means the drop failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        const char* text = nullptr;
        array_t* entries = walkutil_directory_list("/", "bob", "builder", &text);
        // errno is saved right after the call, before anything else can change it. Exit codes 11,
        // 12 and 13 mean, in turn: the listing succeeded, the number was wrong, the text was
        // wrong.
        const int error = errno;
        ::_exit(entries                                           ? 11
                : error != 19002                                  ? 12
                : std::strcmp(text, "Failed to impersonate user") ? 13
                                                                  : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED separates a normal exit from a crash before the exit status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
