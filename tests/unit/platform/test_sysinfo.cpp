/*
 * Checks how sysinfo_get and the CPU-busy functions read host facts. Most tests build a fake host:
 * a FakeHost object points the proc-root and os-release environment variables at a temporary
 * directory holding hand-written uptime, kernel release and os-release files. This lets each case
 * test the parsing of one file: the kernel release split, uptime converted to microseconds,
 * PRETTY_NAME read with shell quoting rules, and the busy fraction between two /proc/stat
 * snapshots. The last tests unset the variables and accept any plausible values from the real
 * host, its names and its network interfaces.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/pool.h"
#include "support.h"

namespace {

using tvx_test::ScopedEnv;
using tvx_test::TempDir;
using tvx_test::write_file;

// A prepared /proc and os-release file, pointed at for the object's life.
struct FakeHost {
    // dir is declared before the two ScopedEnv members because they use its paths when they are
    // built. Destruction runs in reverse, so the variables are restored before the directory goes
    // away.
    TempDir dir;
    ScopedEnv proc{SYSINFO_PROC_ROOT_ENV, dir.path()};
    ScopedEnv os_release{SYSINFO_OS_RELEASE_ENV, dir.file("os-release")};

    FakeHost(const std::string& uptime, const std::string& kernel, const std::string& os_release)
    {
        // An empty argument leaves that file out, which the tests for missing files rely on.
        if (!uptime.empty()) write_file(dir.file("uptime"), uptime);
        ::mkdir(dir.file("sys").c_str(), 0700);
        ::mkdir(dir.file("sys/kernel").c_str(), 0700);
        if (!kernel.empty()) write_file(dir.file("sys/kernel/osrelease"), kernel + "\n");
        if (!os_release.empty()) write_file(dir.file("os-release"), os_release);
    }
};

const char* const kDebian =
    "NAME=\"Debian GNU/Linux\"\n"
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "VERSION_ID=\"12\"\n";

TEST(Sysinfo, FactsFromPreparedFiles)
{
    // "12345.67" seconds becomes 12345670000 µs. The second field on the line is ignored.
    FakeHost host("12345.67 2345.01\n", "6.1.0-18-amd64", kDebian);
    sysinfo_t info;
    ASSERT_EQ(0, sysinfo_get(&info));
    EXPECT_STREQ("Linux", info.si_os_type);
    EXPECT_STREQ("6.1", info.si_os_release);
    // "6.1.0-18-amd64" splits after major.minor into "6.1", and the separating dot is dropped,
    // leaving "0-18-amd64".
    EXPECT_STREQ("0-18-amd64", info.si_os_build);
    EXPECT_STREQ("Debian GNU/Linux 12 (bookworm)", info.si_extra);
    EXPECT_EQ(12345670000, info.si_uptime);
    utsname names{};
    ASSERT_EQ(0, ::uname(&names));
    EXPECT_STREQ(names.machine, info.si_machine);
    EXPECT_STREQ(names.machine, info.si_architecture);
}

TEST(Sysinfo, KernelReleaseSplitsIntoReleaseAndBuild)
{
    struct Case {
        const char* kernel;
        const char* release;
        const char* build;
    };
    // The release is major.minor, and the rest is the build. A following '.' or '-' is dropped
    // ("10.2.3" gives "3", "4.19-rc1" gives "rc1"), but '+' is kept ("+deb12"). If the minor part
    // is not a number, or there is no dot, the whole string is the release and the build is empty.
    const Case cases[] = {
        {"6.1.0-18-amd64", "6.1", "0-18-amd64"},
        {"5.15.0-91-generic", "5.15", "0-91-generic"},
        {"10.2.3", "10.2", "3"},
        {"6.8", "6.8", ""},
        {"4.19-rc1", "4.19", "rc1"},
        {"6.1+deb12", "6.1", "+deb12"},
        {"6.x-custom", "6.x-custom", ""},
        {"custom", "custom", ""},
    };
    for (const Case& c : cases) {
        FakeHost host("1.00 1.00\n", c.kernel, kDebian);
        sysinfo_t info;
        ASSERT_EQ(0, sysinfo_get(&info)) << c.kernel;
        EXPECT_STREQ(c.release, info.si_os_release) << c.kernel;
        EXPECT_STREQ(c.build, info.si_os_build) << c.kernel;
    }
}

TEST(Sysinfo, UptimeInMicroseconds)
{
    struct Case {
        const char* text;
        int64_t micros;  // -1: unreadable
    };
    // Digits past the sixth decimal are cut off, not rounded, so 3.1234567 gives 3123456. Leading
    // blanks, letters and an empty line are unreadable.
    const Case cases[] = {
        {"0.00 0.00\n", 0},
        {"5 1\n", 5000000},
        {"1.5 0.1\n", 1500000},
        {"3.1234567 1.0\n", 3123456},
        // Forty years, where a double would start to lose microseconds.
        {"1262304000.99 1.0\n", 1262304000990000},
        {"abc 1.0\n", -1},
        {" 5.00 1.0\n", -1},
        {"\n", -1},
    };
    for (const Case& c : cases) {
        FakeHost host(c.text, "6.1.0", kDebian);
        sysinfo_t info;
        errno = 0;
        const int rc = sysinfo_get(&info);
        if (c.micros < 0) {
            EXPECT_EQ(-1, rc) << c.text;
            // Every parse failure returns -1 with the same errno value that the missing-file test
            // expects.
            EXPECT_EQ(13114, errno) << c.text;
        } else {
            ASSERT_EQ(0, rc) << c.text;
            EXPECT_EQ(c.micros, info.si_uptime) << c.text;
        }
    }
}

TEST(Sysinfo, MissingUptimeFails)
{
    FakeHost host("", "6.1.0", kDebian);
    sysinfo_t info;
    errno = 0;
    EXPECT_EQ(-1, sysinfo_get(&info));
    EXPECT_EQ(13114, errno);
}

TEST(Sysinfo, PrettyNameAsTheShellReadsIt)
{
    struct Case {
        const char* file;  // "" : no file at all
        const char* extra;
    };
    // In double quotes, backslash escapes '"', '\\' and '$'. Single quotes are literal, and a bare
    // value is taken as is. Trailing spaces and CR are dropped, a last line without a newline is
    // still read, and commented lines are ignored. With no file at all, the result is empty.
    const Case cases[] = {
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "Say \"hi\" \\ $HOME"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=Bare\n", "Bare"},
        {"PRETTY_NAME=\"Trailing\"  \r\n", "Trailing"},
        {"NAME=x\nPRETTY_NAME=\"Last line, no end\"", "Last line, no end"},
        {"# PRETTY_NAME=\"comment\"\nNAME=x\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        FakeHost host("1.00 1.00\n", "6.1.0", c.file);
        sysinfo_t info;
        ASSERT_EQ(0, sysinfo_get(&info)) << c.file;
        EXPECT_STREQ(c.extra, info.si_extra) << c.file;
    }
}

// busy is the share of non-idle ticks: 1 minus the change in idle plus iowait, divided by the
// change in the total. In the first case the total rises by 100 (10+10+70+10) and idle plus iowait
// by 80, giving 0.2.
TEST(Sysinfo, CpuBusyBetweenTwoReadings)
{
    // user nice system idle iowait irq softirq steal guest guest_nice
    const char* const before = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\nintr 5\n";
    struct Case {
        const char* after;
        double busy;
    };
    const Case cases[] = {
        // 100 ticks passed, 70 idle and 10 waiting for I/O.
        {"cpu  110 0 110 770 110 0 0 0 0 0\n", 0.2},
        // Guest time is already in user time; counting it twice would
        // report 30 % busy.
        {"cpu  120 0 100 780 100 0 0 0 20 0\n", 0.2},
        {"cpu  200 0 100 700 100 0 0 0 0 0\n", 1.0},
        {"cpu  100 0 100 800 100 0 0 0 0 0\n", 0.0},
        // No tick passed, or counters went backwards: nothing measured.
        {before, 0.0},
        {"cpu  50 0 50 300 50 0 0 0 0 0\n", 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.busy, sysinfo_cpu_busy_between(before, c.after)) << c.after;
    // Older kernels give only four fields.
    EXPECT_DOUBLE_EQ(0.5, sysinfo_cpu_busy_between("cpu 100 0 100 800\n", "cpu 150 0 150 900\n"));

    // The bad readings are empty text, only a per-CPU line, fewer than four fields, and fields
    // that are not numbers.
    for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu  1 2 3\n", "intr 1\ncpu x y z w\n"}) {
        errno = 0;
        EXPECT_EQ(-1.0, sysinfo_cpu_busy_between(before, bad)) << bad;
        EXPECT_EQ(13114, errno) << bad;
    }
}

TEST(Sysinfo, CpuBusySamplesTheCounters)
{
    errno = 0;
    // A zero or negative interval argument is refused with a different errno from a read failure.
    EXPECT_EQ(-1.0, sysinfo_cpu_busy(0));
    EXPECT_EQ(13115, errno);
    EXPECT_EQ(-1.0, sysinfo_cpu_busy(-5));

    {
        FakeHost host("1.00 1.00\n", "6.1.0", kDebian);
        errno = 0;
        EXPECT_EQ(-1.0, sysinfo_cpu_busy(1));  // no stat file there
        EXPECT_EQ(13114, errno);
        write_file(host.dir.file("stat"), "cpu  1 2 3 4 5 6 7 8 0 0\n");
        // The same file is read before and after, so no tick passes and the result is 0.
        EXPECT_EQ(0.0, sysinfo_cpu_busy(1));  // the counters did not move
    }

    // nullopt unsets the variable, so the reading comes from the real /proc.
    ScopedEnv real(SYSINFO_PROC_ROOT_ENV, std::nullopt);
    const double busy = sysinfo_cpu_busy(20);
    EXPECT_GE(busy, 0.0);
    EXPECT_LE(busy, 1.0);
}

TEST(Sysinfo, RealHostIsPlausible)
{
    ScopedEnv proc(SYSINFO_PROC_ROOT_ENV, std::nullopt);
    ScopedEnv os_release(SYSINFO_OS_RELEASE_ENV, std::nullopt);
    sysinfo_t info;
    ASSERT_EQ(0, sysinfo_get(&info));
    EXPECT_STREQ("Linux", info.si_os_type);
    EXPECT_GT(info.si_uptime, 0);
    utsname names{};
    ASSERT_EQ(0, ::uname(&names));
    // The reported release must be a prefix of the kernel's full release string.
    EXPECT_EQ(0, std::string(names.release).rfind(info.si_os_release, 0)) << names.release;

    char host[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
    // name is cut.
    ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
    const std::string short_name = std::string(host).substr(0, std::string(host).find('.'));
    EXPECT_EQ(short_name, info.si_node_name);
    char node[256];
    sysinfo_node_name(node, sizeof node);
    EXPECT_EQ(short_name, node);

    // The fully qualified name is the short name, lowercase, with the
    // domain after it.
    char fqdn[256];
    sysinfo_fqdn(fqdn, sizeof fqdn);
    std::string lower = short_name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string domain = info.si_domain_name;
    EXPECT_EQ(domain.empty() ? lower : lower + "." + domain, fqdn);

    char tiny[4];
    sysinfo_fqdn(tiny, sizeof tiny);
    // A 4-byte buffer holds the first three characters and the terminator.
    EXPECT_EQ(std::string(fqdn).substr(0, 3), tiny);
}

TEST(Sysinfo, InterfacesIncludeLoopback)
{
    sysinfo_interface_t* list = nullptr;
    size_t count = 0;
    pool_t* pool = pool_new();
    ASSERT_EQ(0, sysinfo_interfaces(pool, &list, &count));
    bool loopback = false;
    for (size_t i = 0; i < count; ++i) {
        // Every listed interface has an address, so interfaces without IPv4 addresses are not
        // listed.
        EXPECT_NE('\0', list[i].sif_address[0]) << list[i].sif_name;  // only IPv4 ones
        if (std::string(list[i].sif_name) != "lo") continue;
        loopback = true;
        EXPECT_STREQ("127.0.0.1", list[i].sif_address);
        EXPECT_STREQ("255.0.0.0", list[i].sif_netmask);
        EXPECT_STREQ("00:00:00:00:00:00", list[i].sif_mac);
    }
    EXPECT_TRUE(loopback);
    pool_delete(pool);  // releases the list
}

}  // namespace
