/*
 * Tests the trace log. SetUp points syslog output at a temporary directory, sets verbosity 48 and
 * disables every module, so each test starts from the same process-wide state. The tests then
 * write through tracelog_log or tracelog_printf and read trace.log back. They cover the line
 * format, the verbosity limit, per-module enabling, replacing the enabled set from a table, and
 * size-based rotation.
 */
#include "runtime/tracelog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "base/stab.h"
#include "runtime/syslog.h"
#include "support.h"

namespace {

// Verbosity and modules are process-wide: each test starts with verbosity
// 48 and every known module disabled.
class TracelogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // This comes first so that every later write lands in this test's own directory.
        syslog_force_directory(dir.path().c_str());
        tracelog_set_verbosity(48);
        // Module state is process-wide, so modules enabled by an earlier test would otherwise
        // still pass here.
        tracelog_clear_enabled_modules();
    }
    void TearDown() override { tracelog_set_verbosity(0); }
    // The whole file is reread on each call, so traced() sees everything written so far in the
    // test.
    std::string trace() const { return tvx_test::read_file(dir.file("trace.log")); }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

    tvx_test::TempDir dir;
};

}  // namespace

using Tracelog = TracelogTest;

TEST_F(Tracelog, LineFormat)
{
    tracelog_log(16, "request %d", 7);
    // A message that already ends in a newline gets no second one: the regex allows exactly one
    // "\n" after each message.
    tracelog_log(16, "ends in newline\n");
    // Each line starts with a three-letter month, the day, hh:mm:ss and the thread id in
    // lower-case hex in brackets, then the message.
    const std::regex line(
        "^[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\[TID:0x[0-9a-f]+\\] "
        "request 7\n"
        "[A-Z][a-z][a-z] [^\n]*\\] ends in newline\n$");
    EXPECT_TRUE(std::regex_match(trace(), line)) << trace();
    // Trace output must not also create application.log.
    EXPECT_FALSE(std::ifstream(dir.file("application.log")).good());
}

TEST_F(Tracelog, VerbosityFilters)
{
    // 64 is above the verbosity of 48 and is dropped, while 48 itself passes, so the limit is
    // inclusive.
    tracelog_log(64, "too detailed");
    tracelog_log(48, "at the limit");
    EXPECT_FALSE(traced("too detailed"));
    EXPECT_TRUE(traced("at the limit"));
    EXPECT_EQ(tracelog_get_verbosity(), 48);
}

TEST_F(Tracelog, ModulesMustBeEnabled)
{
    tracelog_printf("httpd", 48, "before");
    tracelog_set_module_enabled("httpd", 1);
    tracelog_printf("httpd", 48, "after");
    // Module names match regardless of case.
    tracelog_printf("HTTPD", 48, "any case");
    tracelog_printf("httpd", 64, "too detailed");
    // A module that was never enabled is dropped even at a low level such as 16.
    tracelog_printf("never-configured", 16, "unknown module");
    tracelog_set_module_enabled("httpd", 0);
    tracelog_printf("httpd", 16, "switched off");
    EXPECT_FALSE(traced("before"));
    EXPECT_TRUE(traced("after"));
    EXPECT_TRUE(traced("any case"));
    EXPECT_FALSE(traced("too detailed"));
    EXPECT_FALSE(traced("unknown module"));
    EXPECT_FALSE(traced("switched off"));
}

TEST_F(Tracelog, UpdateEnablesExactlyTheGivenModules)
{
    tracelog_set_module_enabled("authentication", 1);
    tracelog_set_module_enabled("zworkq", 1);
    // The table names httpd and zworkq but not authentication, which was enabled just above.
    stab_t* wanted = stab_new("httpd", "1", "zworkq", "1", nullptr);
    ASSERT_NE(wanted, nullptr);
    tracelog_update_enabled_modules(wanted);
    stab_delete(wanted);
    tracelog_printf("httpd", 16, "m-httpd");
    tracelog_printf("zworkq", 16, "m-zworkq");
    tracelog_printf("authentication", 16, "m-authentication");
    EXPECT_TRUE(traced("m-httpd"));
    EXPECT_TRUE(traced("m-zworkq"));
    EXPECT_FALSE(traced("m-authentication"));
    tracelog_update_enabled_modules(nullptr);  // no table: nothing enabled
    tracelog_printf("httpd", 16, "m-none");
    EXPECT_FALSE(traced("m-none"));
}

TEST_F(Tracelog, RotatesAtTwoMillionBytesKeepingFiveGenerations)
{
    // A trace.log of exactly 2,000,000 bytes makes the next write rotate.
    tvx_test::write_file(dir.file("trace.log"), std::string(2000000, 't'));
    // Generations trace-0 to trace-4 each hold their own index, so every shift can be traced.
    for (int g = 0; g < 5; ++g)
        tvx_test::write_file(dir.file("trace-" + std::to_string(g) + ".log"), std::to_string(g));
    tracelog_log(16, "fresh");
    EXPECT_EQ(tvx_test::read_file(dir.file("trace-0.log")).size(), 2000000u);
    // Each generation moves up by one: trace-1 now holds "0" and trace-4 holds "3". The old
    // trace-4 is dropped rather than becoming trace-5.
    for (int g = 1; g < 5; ++g)
        EXPECT_EQ(tvx_test::read_file(dir.file("trace-" + std::to_string(g) + ".log")),
                  std::to_string(g - 1));
    EXPECT_NE(access(dir.file("trace-5.log").c_str(), F_OK), 0);
    EXPECT_TRUE(traced("fresh"));
    // The new trace.log holds only the fresh line.
    EXPECT_LT(trace().size(), 100u);
}
