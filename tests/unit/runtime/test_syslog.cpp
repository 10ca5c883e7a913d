/*
 * Tests the syslog runtime: line format, named and custom logs, size-based rotation, file modes,
 * open failures, level names, console echo, openlog with event-source registration,
 * install-directory lookup, and syslog_report parsing log files into arrays of string tables.
 * Logging settings are process-wide, so the fixture points every log at a fresh temporary
 * directory before each test. Tests that change the environment, file descriptors or echo state do
 * so in a forked child (run_on_terminal or EXPECT_EXIT), leaving the test process untouched.
 * Reports are read back through the field helper and freed with array_delete.
 */
#include "runtime/syslog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/stab.h"
#include "support.h"

namespace {

// Every test logs into its own directory; the settings are process-wide,
// so each test sets what it relies on.
class SyslogTest : public testing::Test {
protected:
    // Both settings are reset for every test because they outlive a test, and FileModeIsApplied
    // and UnopenableLogReportsFailure change them.
    void SetUp() override
    {
        syslog_force_directory(dir.path().c_str());
        syslog_set_file_permissions(0600);
    }
    // Reads the whole log file of that name inside the test directory, for example
    // "application.log".
    std::string log(const std::string& name) const { return tvx_test::read_file(dir.file(name)); }
    // Uses access with F_OK, so only existence counts and not readability.
    bool exists(const std::string& name) const { return access(dir.file(name).c_str(), F_OK) == 0; }

    tvx_test::TempDir dir;
};

// Splits on '\n' without producing an empty last element: "a\nb\n" and "a\nb" both give {"a","b"},
// "a\n\nb" gives {"a","","b"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs body in a child process with stdout and stderr on a fresh pseudo
// terminal and returns what the terminal received.
std::string run_on_terminal(void (*body)(int saved_stderr))
{
    int master = -1, slave = -1;
    // A failure comes back as text rather than output, so the caller's find or equality checks
    // fail and show the reason.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    // The body runs in a forked child, so its dup2 calls and echo settings never reach the test
    // process.
    pid_t child = fork();
    if (child == 0) {
        close(master);
        // The child keeps a copy of its original stderr for the body before stdout and stderr both
        // move to the terminal.
        int saved = dup(2);
        dup2(slave, 1);
        dup2(slave, 2);
        body(saved);
        // _exit skips atexit handlers and stdio flushing, so anything the body prints with stdio
        // must be flushed by the body itself.
        _exit(0);
    }
    // The parent drops its slave copy so that reading the master stops once the child's copies
    // close; if the parent kept it, the loop below would never end.
    close(slave);
    std::string received;
    char buffer[256];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    close(master);
    int status = 0;
    // Only reaps the child; its exit status is ignored and only the captured text is checked.
    waitpid(child, &status, 0);
    return received;
}

}  // namespace

using Syslog = SyslogTest;

TEST_F(Syslog, LineFormat)
{
    // A successful write returns a positive value; UnopenableLogReportsFailure shows -1 on
    // failure.
    EXPECT_GT(tvx_applog(nullptr, 4, "hello %d", 5), 0);
    tvx_applog(nullptr, 11, "low bits only\n");  // 11 & 7 == 3
    tvx_dbglog("debugging");
    tvx_syslog(7, "debug stays in the file");
    const auto lines = lines_of(log("application.log"));
    // Four messages give four lines, so a message that ends in its own newline does not produce an
    // empty line.
    ASSERT_EQ(lines.size(), 4u);
    // The stamp is a three-letter month, a two-digit day and hh:mm:ss, followed by a space; level
    // names are padded to five characters, as in " WARN".
    const std::regex stamp("^[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_NE(lines[0].find(" [application: WARN]: hello 5"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" [application:ERROR]: low bits only"), std::string::npos);
    EXPECT_NE(lines[2].find(" [application:DEBUG]: debugging"), std::string::npos);
    EXPECT_NE(lines[3].find(" [application:DEBUG]: debug stays in the file"), std::string::npos);
    // One newline per message, whether or not the message brought its own.
    EXPECT_EQ(log("application.log").back(), '\n');
}

TEST_F(Syslog, LongLinesAreWrittenWhole)
{
    const std::string big(5000, 'x');
    // The 5000-character argument checks that long formatted messages reach the file whole,
    // trailing text included.
    tvx_applog(nullptr, 6, "%s|end", big.c_str());
    tvx_customlog("custom", 0, 0, "%s|bare", big.c_str());
    EXPECT_NE(log("application.log").find(big + "|end\n"), std::string::npos);
    // Exact equality shows that a custom log gets the bare formatted text, with no stamp and no
    // added newline.
    EXPECT_EQ(log("custom.log"), big + "|bare");
}

TEST_F(Syslog, NamedAndCustomLogs)
{
    // The first argument chooses the file, audit.log, while the source label stays "application";
    // application.log is never created.
    tvx_applog("audit", 5, "named");
    tvx_customlog("plain", 0, 0, "bare %s\n", "text");
    EXPECT_NE(log("audit.log").find("[application:NOTIC]: named\n"), std::string::npos);
    EXPECT_EQ(log("plain.log"), "bare text\n");
    EXPECT_FALSE(exists("application.log"));
}

// Worked case for the application log: the file starts at 2,999,999 bytes, "fills" pushes it past
// 3,000,000 without rotating, and the next write first shifts .log to -0, -0 to -1 and -1 to -2,
// dropping the old -2. The named log behaves the same way at 300,000 bytes.
TEST_F(Syslog, RotatesAtTheSizeLimit)
{
    struct Case {
        const char* file;  // argument to tvx_applog; null is the application log
        const char* log;
        size_t limit;
    };
    for (const Case& c : {Case{nullptr, "application", 3000000}, Case{"named", "named", 300000}}) {
        SCOPED_TRACE(c.log);
        const std::string base = c.log;
        // Filled to one byte under the limit, so only the next write decides whether rotation
        // happens.
        tvx_test::write_file(dir.file(base + ".log"), std::string(c.limit - 1, 'a'));
        tvx_test::write_file(dir.file(base + "-0.log"), "gen0");
        tvx_test::write_file(dir.file(base + "-1.log"), "gen1");
        tvx_test::write_file(dir.file(base + "-2.log"), "gen2");
        // One byte short of the limit: no rotation, the file grows past it.
        tvx_applog(c.file, 6, "fills");
        EXPECT_EQ(log(base + "-0.log"), "gen0");
        const size_t full = log(base + ".log").size();
        EXPECT_GT(full, c.limit);
        // At or over the limit: the next write rotates first.
        tvx_applog(c.file, 6, "fresh");
        // The whole previous current file, "fills" line included, is now generation 0.
        EXPECT_EQ(log(base + "-0.log").size(), full);
        EXPECT_EQ(log(base + "-1.log"), "gen0");
        EXPECT_EQ(log(base + "-2.log"), "gen1");
        // Three generations are kept: gen2 is discarded, not shifted to -3.
        EXPECT_FALSE(exists(base + "-3.log"));
        const auto current = lines_of(log(base + ".log"));
        ASSERT_EQ(current.size(), 1u);
        EXPECT_NE(current[0].find("fresh"), std::string::npos);
    }
}

// With a limit of 100 and five generations, the 100-byte file is already at its limit, so the
// write rotates first: each five-g moves to five-(g+1), the old five-4 ("4") is dropped and five-5
// never appears.
TEST_F(Syslog, CustomLogRotationKeepsItsGenerations)
{
    tvx_test::write_file(dir.file("five.log"), std::string(100, 'z'));
    for (int g = 0; g < 5; ++g)
        tvx_test::write_file(dir.file("five-" + std::to_string(g) + ".log"), std::to_string(g));
    tvx_customlog("five", 100, 5, "new\n");
    EXPECT_EQ(log("five.log"), "new\n");
    EXPECT_EQ(log("five-0.log"), std::string(100, 'z'));
    for (int g = 1; g < 5; ++g)
        EXPECT_EQ(log("five-" + std::to_string(g) + ".log"), std::to_string(g - 1));
    EXPECT_FALSE(exists("five-5.log"));
}

TEST_F(Syslog, FileModeIsApplied)
{
    tvx_test::write_file(dir.file("application.log"), "");
    // The existing file starts as 0666; after one write it must be 0640, so the mode is applied to
    // files that already exist, not only to new ones.
    chmod(dir.file("application.log").c_str(), 0666);
    syslog_set_file_permissions(0640);
    tvx_applog(nullptr, 6, "mode");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("application.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Puts back the mode SetUp uses for the tests that follow in this process.
    syslog_set_file_permissions(0600);
}

TEST_F(Syslog, UnopenableLogReportsFailure)
{
    // Neither level of this path exists; both calls return -1 instead of creating directories.
    syslog_force_directory(dir.file("missing/deeper").c_str());
    EXPECT_EQ(tvx_applog(nullptr, 3, "lost"), -1);
    EXPECT_EQ(tvx_customlog("x", 0, 0, "lost"), -1);
}

TEST_F(Syslog, LevelNames)
{
    // Each name is exactly five characters, with a leading space for the short ones.
    const char* names[8] = {"EMERG", "ALERT", " CRIT", "ERROR", " WARN", "NOTIC", " INFO", "DEBUG"};
    for (int level = 0; level < 8; ++level) {
        EXPECT_STREQ(syslog_level_name(level), names[level]);
        // Only the low three bits of a level count, so level + 8 gives the same name.
        EXPECT_STREQ(syslog_level_name(level + 8), names[level]);
        EXPECT_EQ(syslog_level_from_name(names[level]), level);
    }
    // Matching ignores case but keeps the padding; names that do not match, and null, map to 7
    // (DEBUG).
    EXPECT_EQ(syslog_level_from_name(" warn"), 4);
    EXPECT_EQ(syslog_level_from_name("WARN"), 7);  // the padding is part of the name
    EXPECT_EQ(syslog_level_from_name("nonsense"), 7);
    EXPECT_EQ(syslog_level_from_name(nullptr), 7);
}

TEST_F(Syslog, EchoFollowsTheLevelStreamWhileItIsATerminal)
{
    const std::string seen = run_on_terminal([](int) {
        // The log directory cannot be opened, so anything that reaches the terminal comes from the
        // echo and not from the file writes.
        syslog_force_directory("/nonexistent-dir/");  // the echo does not depend on the file
        syslog_echo_to_console(1);
        tvx_log(3, "to the terminal");
        tvx_log(6, "info line\n");
        tvx_applog(nullptr, 3, "file only");
        tvx_dbglog("file only too");
    });
    // The terminal's output processing turns each "\n" into "\r\n"; a message with its own newline
    // still ends in a single one.
    EXPECT_NE(seen.find("to the terminal\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("info line\r\n"), std::string::npos) << seen;
    // Only tvx_log is echoed; tvx_applog and tvx_dbglog write to the file alone.
    EXPECT_EQ(seen.find("file only"), std::string::npos) << seen;
}

TEST_F(Syslog, EchoSwitchesOffForGoodWhenStderrIsNotATerminal)
{
    // While stderr points at /dev/null, one tvx_log turns echo off; syslog_echo_enabled then
    // reports it off, and putting the terminal back does not turn it on again, so the terminal
    // receives nothing.
    const std::string seen = run_on_terminal([](int) {
        syslog_force_directory("/nonexistent-dir/");
        syslog_echo_to_console(1);
        int file = open("/dev/null", O_WRONLY);
        int terminal = dup(2);
        dup2(file, 2);
        tvx_log(3, "redirected");
        if (syslog_echo_enabled()) std::printf("still on\n");
        dup2(terminal, 2);
        tvx_log(3, "back on the terminal");  // echo stays off
        // Needed because the child ends with _exit; without it "still on" could be lost and the
        // empty result would prove nothing.
        std::fflush(stdout);
    });
    EXPECT_EQ(seen, "");
}

TEST_F(Syslog, OpenlogNamesTheLogAndRegistersTheEventSource)
{
    // Runs in a child so the TARVEX_REGISTRY variable and the log name set by tvx_openlog stay out
    // of the test process.
    EXPECT_EXIT(
        {
            setenv("TARVEX_REGISTRY", dir.file("registry").c_str(), 1);
            syslog_force_directory(dir.path().c_str());
            int registered = tvx_openlog("tvxtest", TVX_LOG_THREAD_IDS);
            tvx_log(6, "named");
            tvx_closelog();
            std::exit(registered == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The log file takes the name given to tvx_openlog, and TVX_LOG_THREAD_IDS puts "Thread
    // 0x<hex>: " before each message.
    const std::string line = tvx_test::read_file(dir.file("tvxtest.log"));
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"( \[tvxtest: INFO\]: Thread 0x[0-9a-f]+: named\n$)")))
        << line;
    // The registry is a directory tree under TARVEX_REGISTRY: each key path becomes directories
    // and its values are kept in a ".values" file.
    const std::string values = tvx_test::read_file(
        dir.file("registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/EventLog/"
                 "Application/tvxtest/.values"));
    EXPECT_NE(values.find("EventMessageFile"), std::string::npos) << values;
    EXPECT_NE(values.find("messages.so"), std::string::npos) << values;
    EXPECT_NE(values.find("TypesSupported"), std::string::npos) << values;
}

TEST_F(Syslog, OpenlogWithoutAStoreStillLogs)
{
    EXPECT_EXIT(
        {
            setenv("TARVEX_REGISTRY", "/proc/no-store-here", 1);
            syslog_force_directory(dir.path().c_str());
            int registered = tvx_openlog("nostore", 0);
            tvx_log(6, "still logged");
            std::exit(registered == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_NE(tvx_test::read_file(dir.file("nostore.log")).find("still logged"), std::string::npos);
}

TEST_F(Syslog, InstallationDirectory)
{
    struct Case {
        const char* tarvex_dir;
        const char* script;
        const char* top;
    };
    // TARVEX_DIR takes precedence over SCRIPT_FILENAME and gets a trailing slash; without it, the
    // script's directory is used. The log and bin directories are "log/" and "bin/" under that
    // directory.
    const Case cases[] = {
        {"/opt/tarvex/agent", "/srv/web/cgi-bin/page.cgi", "/opt/tarvex/agent/"},
        {"/opt/tarvex/agent/", nullptr, "/opt/tarvex/agent/"},
        {nullptr, "/srv/www/tool.cgi", "/srv/www/"},
    };
    for (const Case& c : cases) {
        // Each case runs in its own child so its environment changes stay there.
        EXPECT_EXIT(
            {
                unsetenv("TARVEX_DIR");
                unsetenv("SCRIPT_FILENAME");
                if (c.tarvex_dir) setenv("TARVEX_DIR", c.tarvex_dir, 1);
                if (c.script) setenv("SCRIPT_FILENAME", c.script, 1);
                const std::string top = c.top;
                bool ok = syslog_install_directory() == top &&
                          syslog_log_directory() == top + "log/" &&
                          syslog_binary_directory() == top + "bin/";
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.top;
    }
}

namespace {

std::string field(array_t* report, int index, const char* key)
{
    const char* value = stab_get(static_cast<stab_t*>(array_get(report, index)), key);
    // A missing key gives "<missing>", so the comparison fails readably instead of building a
    // std::string from null.
    return value ? value : "<missing>";
}

}  // namespace

TEST_F(Syslog, ReportOfOwnLogFormat)
{
    // 20,000 characters after the header: the record is cut to its first piece, and the rest of
    // the line does not become a record of its own.
    const std::string long_line = "Jan 02 01:02:03 [agent: WARN]: " + std::string(20000, 'L');
    tvx_test::write_file(dir.file("fixture.log"),
                         "Dec 12 13:51:10 [tvx_agent:ERROR]: disk <sda> & \"b\" 'c'\n"
                         "not a log line\n"
                         "Mar 05 10:00:00 [tvx_agent:DEBUG]: chatter\n" +
                             long_line +
                             "\n"
                             "Feb 29 23:59:59 [tvx_agent: INFO]: after the long line\r\n"
                             "Xyz 99 10:00:00 [other:NOTIC]: odd date\n");
    // The second argument is the highest level kept: with 6, the ERROR, WARN, INFO and NOTIC lines
    // pass, the DEBUG line and the unparseable line drop out, leaving four records.
    array_t* report = syslog_report("fixture", 6);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(array_size(report), 4);
    EXPECT_EQ(field(report, 0, "logDate"), "Dec 12 13:51:10");
    EXPECT_EQ(field(report, 0, "logSource"), "tvx_agent");
    EXPECT_EQ(field(report, 0, "logPriority"), "ERROR");
    // Messages are XML-escaped: the characters <, >, &, " and ' become entities.
    EXPECT_EQ(field(report, 0, "logMessage"), "disk &lt;sda&gt; &amp; &quot;b&quot; &apos;c&apos;");
    // The long line is cut at its first piece; its tail is not a record.
    EXPECT_EQ(field(report, 1, "logPriority"), " WARN");
    EXPECT_LT(field(report, 1, "logMessage").size(), 10240u);
    // The trailing "\r\n" is stripped from the message.
    EXPECT_EQ(field(report, 2, "logMessage"), "after the long line");
    EXPECT_EQ(field(report, 3, "logSource"), "other");

    // The time stamp is the local time of that day within the last year.
    const time_t now = time(nullptr);
    const time_t stamp = std::strtoll(field(report, 0, "logTimestamp").c_str(), nullptr, 10);
    struct tm local {};
    localtime_r(&stamp, &local);
    EXPECT_EQ(local.tm_mon, 11);
    EXPECT_EQ(local.tm_mday, 12);
    EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 13 * 3600 + 51 * 60 + 10);
    EXPECT_LE(stamp, now + 86400);
    EXPECT_GT(stamp, now - 367 * 86400);
    // A date that cannot be parsed still gives a positive timestamp no later than now.
    const time_t odd = std::strtoll(field(report, 3, "logTimestamp").c_str(), nullptr, 10);
    EXPECT_GT(odd, 0);
    EXPECT_LE(odd, now);
    array_delete(report);

    // With 3, only the ERROR record is at or under the level.
    report = syslog_report("fixture", 3);
    EXPECT_EQ(array_size(report), 1);
    array_delete(report);
}

TEST_F(Syslog, ReportOfDatabaseFormatAndMissingFiles)
{
    // Database lines are "letter. MM/DD hh:mm:ss. message"; here the letters give INFO, WARN,
    // ERROR and DEBUG. With level 4 the W and E lines pass, and the E line counts even though
    // 13/45 is not a real date.
    tvx_test::write_file(dir.file("sybase.log"),
                         "I. 01/15 12:00:00. Server started\n"
                         "W. 02/01 00:00:01. Low space. Check disk\n"
                         "E. 13/45 00:00:01. Bad date\n"
                         "D. 03/03 03:03:03. Debugging\n");
    array_t* report = syslog_report("sybase", 4);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(array_size(report), 2);
    EXPECT_EQ(field(report, 0, "logPriority"), " WARN");
    EXPECT_EQ(field(report, 0, "logDate"), "02/01 00:00:01");
    // Only the first ". " after the time ends the header; later ones stay in the message.
    EXPECT_EQ(field(report, 0, "logMessage"), "Low space. Check disk");
    EXPECT_EQ(field(report, 0, "logSource"), "sybase");
    EXPECT_EQ(field(report, 1, "logPriority"), "ERROR");
    const time_t stamp = std::strtoll(field(report, 0, "logTimestamp").c_str(), nullptr, 10);
    struct tm local {};
    localtime_r(&stamp, &local);
    EXPECT_EQ(local.tm_mon, 1);
    EXPECT_EQ(local.tm_mday, 1);
    array_delete(report);

    for (const char* missing : {"absent", "", static_cast<const char*>(nullptr)}) {
        // A missing file gives an empty array, not null.
        report = syslog_report(missing, 7);  // "" and null read "monitor.log"
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(array_size(report), 0);
        array_delete(report);
    }
    tvx_test::write_file(dir.file("monitor.log"), "Jan 01 00:00:00 [m:ALERT]: from monitor\n");
    report = syslog_report(nullptr, 7);
    ASSERT_EQ(array_size(report), 1);
    EXPECT_EQ(field(report, 0, "logMessage"), "from monitor");
    array_delete(report);
}
