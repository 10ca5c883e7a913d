// Storing upgrade packages: whole or not at all, never replacing a file,
// comparisons in pieces, and concurrent uploads of one name.
#include "upgrade.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

using tvx_test::TempDir;

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened gives an empty set.
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

std::string package(size_t size, char fill)
{
    std::string text(size, fill);
    // Every 97th byte is set to i % 251, so the package is not one repeated byte.
    for (size_t i = 0; i < size; i += 97) text[i] = static_cast<char>(i % 251);
    return text;
}

class UpgradeStore : public testing::Test {
protected:
    std::string log() const { return logs.text(); }
    // Returns the status code: 0 when stored, 409 on a conflict, 500 on failure.
    int store(const std::string& path, const std::string& body)
    {
        return upgrade_store_package(path.c_str(), body.data(), body.size());
    }

    tvx_test::CapturedLog logs;
    TempDir dir;
};

}  // namespace

TEST_F(UpgradeStore, StoresOnceAndComparesWhatIsThere)
{
    const std::string path = dir.file("setup.run");
    const std::string body = package(200000, 'a');
    ASSERT_EQ(store(path, body), 0);
    EXPECT_EQ(tvx_test::read_file(path), body);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The package is stored with mode 0755 and leaves no other file in the directory.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"setup.run"});

    // The same contents again succeed. Shorter contents give 409 and log both sizes.
    EXPECT_EQ(store(path, body), 0) << "the same package again";
    EXPECT_EQ(store(path, body.substr(1)), 409);
    EXPECT_NE(
        log().find("File " + path + " already exists with size 200000 (new file is size 199999)\n"),
        std::string::npos)
        << log();
    // One byte differs, in the last piece of the comparison.
    std::string changed = body;
    // Flipping the last byte keeps the size equal, so only the content comparison can catch it.
    changed[changed.size() - 1] ^= 1;
    EXPECT_EQ(store(path, changed), 409);
    EXPECT_NE(log().find("File " + path + " already exists with different contents\n"),
              std::string::npos);
    EXPECT_EQ(tvx_test::read_file(path), body) << "a conflict changed the stored package";
}

TEST_F(UpgradeStore, PlacesThatCannotHoldAPackageGive500)
{
    ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0755), 0);
    const struct {
        std::string path;
        const char* logged;
    } cases[] = {
        {dir.file("missing/setup.run"), "Failed to create upgrade file\n"},
        {"/proc/tvx-upgrade-test.run", "Failed to create upgrade file\n"},
        {dir.file("adir"), "Failed to open upgrade file\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store(c.path, "package"), 500) << c.path;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.path;
    }
    // None of the failures left a file behind.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"adir"});
}

// A write cut short (here by a file-size limit) leaves nothing, so a retry
// stores the package instead of finding a partial one in the way.
TEST_F(UpgradeStore, AWriteCutShortLeavesNothing)
{
    const std::string path = dir.file("setup.run");
    const std::string body = package(300000, 'b');
    ::chmod(logs.dir().path().c_str(), 0777);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the 100000-byte limit fail with an error instead of
        // ending the process. The 300000-byte package passes that limit.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(store(path, body) == 500 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(log().find("Failed to write upgrade file\n"), std::string::npos) << log();
    // The cut-short write left nothing, so the parent's unlimited retry below stores the whole
    // package.
    EXPECT_TRUE(names_in(dir.path()).empty());

    EXPECT_EQ(store(path, body), 0);
    EXPECT_EQ(tvx_test::read_file(path), body);
}

TEST_F(UpgradeStore, ConcurrentUploadsOfOneName)
{
    constexpr int kUploads = 6;
    const std::string same = dir.file("same.run");
    const std::string contested = dir.file("contested.run");
    std::vector<std::string> bodies;
    for (int i = 0; i < kUploads; ++i)
        bodies.push_back(package(150000, static_cast<char>('c' + i)));
    // Atomic, because all six threads update these counters.
    std::atomic<int> identical_ok{0}, winners{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
        threads.emplace_back([&, i] {
            // Every thread stores the same body under the same name, and all must succeed.
            if (store(same, bodies[0]) == 0) ++identical_ok;
            // Each thread stores a different body under the contested name. Exactly one wins and
            // the other five get 409.
            const int rc = store(contested, bodies[i]);
            if (rc == 0) ++winners;
            if (rc == 409) ++conflicts;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(identical_ok.load(), kUploads);
    EXPECT_EQ(tvx_test::read_file(same), bodies[0]);
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(conflicts.load(), kUploads - 1);
    const std::string stored = tvx_test::read_file(contested);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end())
        << "the stored package is not one of the uploads, whole";
    // No temporary or partial files remain after the concurrent uploads.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"contested.run", "same.run"}));
}

TEST(Upgrade, DefaultCommandText)
{
    // The file name is quoted and followed by the installer switches.
    EXPECT_EQ(tvx_test::take(upgrade_default_command("setup.exe")), "\"setup.exe\" /v\"/qr\"");
}
