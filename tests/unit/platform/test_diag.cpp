#include "platform/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/pool.h"
#include "support.h"

namespace {

using tvx_test::ScopedEnv;
using tvx_test::TempDir;

void collect(void* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    if (vasprintf(&text, format, args) >= 0) {
        *static_cast<std::string*>(context) += text;
        std::free(text);
    }
    va_end(args);
}

std::string report()
{
    std::string text;
    EXPECT_EQ(diag_print(collect, &text), 1);
    return text;
}

// The part of the report from one section heading to the next.
std::string section(const std::string& text, const std::string& heading)
{
    const size_t start = text.find("\n" + heading + ":\n");
    if (start == std::string::npos) return {};
    const size_t end = text.find("\n\n", start + 1);
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

TEST(DiagMask, SecretsInNamesAndAddresses)
{
    const struct {
        const char* entry;
        const char* shown;
    } cases[] = {
        {"PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
        {"DB_PASSWORD=hunter2", "DB_PASSWORD=********"},
        {"my_api_key=abc", "my_api_key=********"},
        {"Session_Cookie=x", "Session_Cookie=********"},
        {"GITHUB_TOKEN=", "GITHUB_TOKEN=********"},
        {"AWS_SECRET_ACCESS_KEY=s", "AWS_SECRET_ACCESS_KEY=********"},
        {"HTTP_AUTHORIZATION=Basic x", "HTTP_AUTHORIZATION=********"},
        {"CREDENTIALS_FILE=/x", "CREDENTIALS_FILE=********"},
        {"http_proxy=http://joe:pa55@proxy:3128/", "http_proxy=http://joe:********@proxy:3128/"},
        {"MIRRORS=ftp://a:b@one/x https://c:d:e@two", "MIRRORS=ftp://a:********@one/x "
                                                      "https://c:********@two"},
        {"URL=https://user@host/path:x@y", "URL=https://user@host/path:x@y"},
        {"URL=https://host:443/a@b", "URL=https://host:443/a@b"},
        {"ODD=://:@", "ODD=://:********@"},
        {"NOEQUALS", "NOEQUALS"},
    };
    for (const auto& c : cases) {
        char* shown = diag_mask_environment_entry(c.entry);
        EXPECT_STREQ(shown, c.shown) << c.entry;
        pool_default_free(shown);
    }
}

TEST(DiagPrint, SectionsInOrderWithTheProcessAndItsDirectory)
{
    TempDir dir;
    ScopedEnv secret("TVX_TEST_DIAG_PASSWORD", "not-for-eyes");
    tvx_test::write_file(dir.file("b-file"), "12345");
    tvx_test::write_file(dir.file("a-read-only"), "x");
    ASSERT_EQ(::chmod(dir.file("a-read-only").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir(dir.file("c-dir").c_str(), 0755), 0);
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const std::string text = report();
    ASSERT_EQ(::chdir(old), 0);

    ASSERT_EQ(text.rfind("Diagnostics\n\nEnvironment:\n", 0), 0u);
    EXPECT_NE(text.find("\tTVX_TEST_DIAG_PASSWORD=********\n"), std::string::npos);
    EXPECT_EQ(text.find("not-for-eyes"), std::string::npos);
    const size_t processes = text.find("\nProcesses:\n");
    const size_t process = text.find("\nProcess:\n");
    const size_t files = text.find("\nFile System:\n");
    EXPECT_TRUE(processes < process && process < files) << text;
    const std::string pid = std::to_string(::getpid());
    EXPECT_NE(section(text, "Process").find("\tPID: " + pid + "\n"), std::string::npos);
    EXPECT_NE(section(text, "Processes").find("\t" + pid + ": test_diag\n"), std::string::npos);
    const std::string own = section(text, "Process");
    EXPECT_NE(own.find("[enabled] [enabled by default] [mandatory] [owner]\n"),
              std::string::npos)
        << own;
    EXPECT_NE(own.find("\tPrivileges ("), std::string::npos);

    const std::string listing = "\tCwd: " + dir.path() +
                                "\n\tFile list:\n"
                                "\t\tdrwxrwxrwx";
    EXPECT_NE(text.find(listing), std::string::npos) << section(text, "File System");
    EXPECT_NE(text.find(" .\n\t\tdrwxrwxrwx"), std::string::npos);
    EXPECT_NE(text.find(" ..\n\t\t-r-xr-xr-x         1 a-read-only\n"
                        "\t\t-rwxrwxrwx         5 b-file\n"
                        "\t\tdrwxrwxrwx"),
              std::string::npos)
        << section(text, "File System");
    EXPECT_EQ(text.substr(text.size() - 7), " c-dir\n");
}

TEST(DiagPrint, ProcessesFromTheProcessTreeInNumericOrder)
{
    TempDir root;
    for (const char* pid : {"10", "2", "300"}) ASSERT_EQ(::mkdir(root.file(pid).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.file("self").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.file("0").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/usr/sbin/sshd", root.file("10/exe").c_str()), 0);
    ASSERT_EQ(::symlink("/opt/tarvex/agent/tvx_agent (deleted)", root.file("300/exe").c_str()),
              0);
    ScopedEnv proc("TARVEX_PROC_ROOT", root.path());
    const std::string text = section(report(), "Processes");
    EXPECT_EQ(text, "Processes:\n\t2: System\n\t10: sshd\n\t300: tvx_agent (deleted)\n");
}

TEST(DiagPrint, AnUnreadableProcessTreeFailsTheReport)
{
    ScopedEnv proc("TARVEX_PROC_ROOT", "/nonexistent/proc");
    std::string text;
    EXPECT_EQ(diag_print(collect, &text), 0);
    EXPECT_NE(text.find("\nProcesses:\n"), std::string::npos);
    EXPECT_EQ(text.find("\nProcess:\n"), std::string::npos);
}
