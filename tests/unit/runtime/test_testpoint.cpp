// Test points: the line grammar, replacement values, module patterns,
// firing rates, timers, reloading, the file search order, and failing pool
// allocations through the "mem"/"alloc" hook.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

// Matched against the -p option: "-p tptest" lines are used and "-p other" lines are skipped.
constexpr const char* kProgram = "tptest";

// Collects what the facility reports.
class MessageLog {
public:
    // A static callback that recovers the MessageLog from its context pointer; the lock is needed
    // because the timer and reload tests report from several threads.
    static void sink(const char* message, void* context)
    {
        auto* self = static_cast<MessageLog*>(context);
        std::lock_guard guard(self->lock_);
        self->messages_.emplace_back(message);
    }
    // Returns and clears the messages, so each check sees only what was reported since the
    // previous take.
    std::vector<std::string> take()
    {
        std::lock_guard guard(lock_);
        return std::exchange(messages_, {});
    }
    bool contains(const std::string& text)
    {
        std::lock_guard guard(lock_);
        for (const auto& m : messages_)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> messages_;
};

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // name_ stores the pointer and not a copy, so the name must outlive the guard; every use
    // passes a string literal.
    explicit EnvGuard(const char* name) : name_(name)
    {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
    void unset() { unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Testpoint : public ::testing::Test {
protected:
    // One log directory serves the whole suite, and echo is off so the facility's logging stays
    // out of the test output.
    static void SetUpTestSuite()
    {
        logs_ = std::make_unique<tvx_test::TempDir>();
        syslog_force_directory(logs_->path().c_str());
        syslog_echo_to_console(0);
    }
    static void TearDownTestSuite() { logs_.reset(); }

    void SetUp() override
    {
        // The sink points at this test's log_, and TARVEX_TESTPOINTS points at this test's
        // specification file.
        testpoint_set_message_sink(&MessageLog::sink, &log_);
        spec_env_.set(spec_path());
    }
    void TearDown() override
    {
        // The facility is stopped before the sink is cleared, so messages written while stopping
        // still arrive while log_ exists; clearing it afterwards keeps later messages away from
        // the destroyed MessageLog.
        testpoint_stop();
        testpoint_set_message_sink(nullptr, nullptr);
    }

    std::string spec_path() const { return dir_.file("testpoints"); }

    // Restarts the facility with the given specification file.
    void load(const std::string& text, int reload = 0)
    {
        testpoint_stop();
        tvx_test::write_file(spec_path(), text);
        // Clears old messages after the write so that what follows contains only this start's
        // reports, and error_at(1) refers to this file.
        log_.take();
        testpoint_start(kProgram, reload);
    }

    // The default of -7 differs from every replacement used, so a result of -7 means the point did
    // not fire.
    int hitn(const char* module, const char* point, int value = -7)
    {
        return testpoint_hitn(value, module, point, AC_HERE);
    }

    // The exact text reported for each rejected line.
    std::string error_at(int line) const
    {
        return "Error in testpoint file " + spec_path() + ", line " + std::to_string(line) + ".\n";
    }

    static inline std::unique_ptr<tvx_test::TempDir> logs_;
    tvx_test::TempDir dir_;
    MessageLog log_;
    EnvGuard spec_env_{"TARVEX_TESTPOINTS"};
};

TEST_F(Testpoint, InactiveWithoutSpecificationsPassesValuesThrough)
{
    load("# nothing but a comment\n");
    EXPECT_EQ(testpoint_count(), 0);
    int object = 0;
    // With no specification, every hit returns its input unchanged.
    EXPECT_EQ(testpoint_hitp(&object, "mem", "alloc", AC_HERE), &object);
    EXPECT_EQ(hitn("any", "point", 5), 5);
    EXPECT_STREQ(testpoint_hits("text", "any", "point", AC_HERE), "text");

    const char* original = "default";
    // testpoint_hitsc returns a fresh copy from the default pool even when inactive; the caller
    // frees it with pool_default_free, and null comes back as null.
    char* copy = testpoint_hitsc(original, "any", "point", AC_HERE);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    pool_default_free(copy);
    EXPECT_EQ(testpoint_hitsc(nullptr, "any", "point", AC_HERE), nullptr);
}

TEST_F(Testpoint, LineGrammar)
{
    // A line counts only if it starts with "testpoint" in column 0 and is followed by whitespace;
    // commented, indented or misspelled lines are skipped without a report, and malformed options
    // produce error_at for that line.
    enum Outcome { Accepted, Skipped, Error };
    struct Case {
        std::string line;
        Outcome outcome;
    } cases[] = {
        {"testpoint -m mem -n alloc -e 1 -r 0", Accepted},
        {"testpoint -qv -mhttp -ndebug -e1 -r1", Accepted},  // grouped flags, attached values
        {"testpoint\t-m\tmem  -n alloc", Accepted},
        {"testpoint -p tptest -m mem", Accepted},
        {"testpoint -n p -- ", Accepted},
        {"testpoint -p other -m mem", Skipped},
        {"#testpoint -m mem", Skipped},
        {"0testpoint -m mem", Skipped},
        {"", Skipped},
        {"testpoints -m mem", Skipped},
        {" testpoint -m mem", Skipped},
        {"testpoint -d 1 -m mem", Error},
        {"testpoint -m mem -x", Error},
        {"testpoint -m mem -n", Error},  // value missing
        {"testpoint -m mem -e ten", Error},
        {"testpoint -m mem stray", Error},
        {"testpoint -m " + std::string(65, 'a'), Error},
        {"testpoint -v -v -v -v -v -v -v -v -v -v -v -v -v -v -v -v -v -v", Error},  // 19 words
        {"testpoint -n " + std::string(2100, 'x'), Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        load(c.line + "\n");
        const auto messages = log_.take();
        // Skipped and rejected lines both leave zero points; only rejected ones are reported.
        EXPECT_EQ(testpoint_count(), c.outcome == Accepted ? 1 : 0);
        const bool reported =
            std::find(messages.begin(), messages.end(), error_at(1)) != messages.end();
        EXPECT_EQ(reported, c.outcome == Error);
        if (c.outcome == Accepted) {
            EXPECT_EQ(messages.back(), "Loaded 1 testpoints from " + spec_path() + ".\n");
        }
    }

    // A line of exactly 64-character names is still fine.
    load("testpoint -m " + std::string(64, 'm') + " -n " + std::string(64, 'n') + "\n");
    EXPECT_EQ(testpoint_count(), 1);
}

TEST_F(Testpoint, BadModulePatternIsReportedAndTheRestOfTheFileLoads)
{
    // A module pattern that fails to compile produces the regcomp message and then the line error,
    // and loading continues with the next line.
    load("testpoint -m ( -n x\ntestpoint -m ok -n y -e 1 -r 3\n");
    const auto messages = log_.take();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].rfind("Regcomp failed on (: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], error_at(1));
    EXPECT_EQ(messages.back(), "Loaded 1 testpoints from " + spec_path() + ".\n");
    EXPECT_EQ(hitn("ok", "y"), 3);
}

TEST_F(Testpoint, DuplicatesAndTheSixtyFourPerFileLimit)
{
    // The second dup/p line is rejected as a duplicate, so dup/p plus many/p0 to p62 make the 64
    // kept points, and p63 is the 65th valid line.
    std::string text = "testpoint -m dup -n p -e 1 -r 1\ntestpoint -m dup -n p -e 1 -r 2\n";
    for (int i = 0; i < 64; ++i)
        text += "testpoint -m many -n p" + std::to_string(i) + " -e 1 -r 1\n";
    load(text);
    EXPECT_TRUE(log_.contains("Duplicate specification for testpoint dup/p ignored.\n"));
    EXPECT_EQ(testpoint_count(), 64);
    EXPECT_EQ(hitn("dup", "p"), 1);      // the first one stays
    EXPECT_EQ(hitn("many", "p62"), 1);   // the 64th accepted line
    EXPECT_EQ(hitn("many", "p63"), -7);  // the 65th is not taken
    EXPECT_TRUE(log_.contains("Loaded 64 testpoints from " + spec_path() + ".\n"));
}

TEST_F(Testpoint, ReplacementInEveryForm)
{
    struct Case {
        const char* value;
        int n;
        int64_t l;
        double d;
    } cases[] = {
        {"0x10", 16, 16, 16.0},
        {"010", 8, 8, 10.0},
        {"-1", -1, -1, -1.0},
        {"2.5", 2, 2, 2.5},
        {"0x100000000", 0, 0x100000000, 4294967296.0},
        {"word", 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        load(std::string("testpoint -m val -n p -e 1 -r ") + c.value + "\n");
        EXPECT_EQ(hitn("val", "p"), c.n);
        EXPECT_EQ(testpoint_hitl(99, "val", "p", AC_HERE), c.l);
        EXPECT_EQ(testpoint_hitd(9.5, "val", "p", AC_HERE), c.d);
        // The pointer form returns the integer value cast to a pointer.
        EXPECT_EQ(testpoint_hitp(&cases, "val", "p", AC_HERE),
                  reinterpret_cast<void*>(static_cast<intptr_t>(c.n)));
        // The text forms return the -r text as written.
        EXPECT_STREQ(testpoint_hits("default", "val", "p", AC_HERE), c.value);
        char* copy = testpoint_hitsc("default", "val", "p", AC_HERE);
        EXPECT_STREQ(copy, c.value);
        pool_default_free(copy);
    }

    // Firing without a replacement yields zero and null; texts handed out
    // stay valid after the specifications are discarded.
    load("testpoint -m val -n p -e 1\ntestpoint -m keep -n p -e 1 -r kept\n");
    EXPECT_EQ(hitn("val", "p"), 0);
    EXPECT_EQ(testpoint_hits("default", "val", "p", AC_HERE), nullptr);
    EXPECT_EQ(testpoint_hitsc("default", "val", "p", AC_HERE), nullptr);
    const char* kept = testpoint_hits("default", "keep", "p", AC_HERE);
    testpoint_stop();
    // The text from testpoint_hits must still be readable after testpoint_stop discards the
    // specifications.
    EXPECT_STREQ(kept, "kept");
}

TEST_F(Testpoint, ModulePatternsAndPointNames)
{
    load(
        "testpoint -m ^ht+p$ -n open -e 1 -r 1\n"
        "testpoint -m ^disk[0-9]$ -e 1 -r 2\n"
        "testpoint -n anywhere -e 1 -r 3\n");
    struct Case {
        const char* module;
        const char* point;
        int expected;
    } cases[] = {
        {"http", "open", 1},   {"HTTP", "open", 1},  {"htttp", "open", 1},
        {"https", "open", -7}, {"http", "Open", -7},  // point names are exact
        {"disk3", "any", 2},   {"disk", "any", -7},  {"whatever", "anywhere", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hitn(c.module, c.point), c.expected) << c.module << "/" << c.point;

    // The module argument is a format.
    EXPECT_EQ(testpoint_hitn(0, "disk%d", "x", AC_HERE, 7), 2);
    EXPECT_EQ(testpoint_hitn(0, "disk%d", "x", AC_HERE, 17), 0);
}

TEST_F(Testpoint, FiringRate)
{
    // -e N fires about once in N hits: "ten" is expected near 1,000 in 10,000 hits, while -e 0 and
    // a missing -e never fire.
    load(
        "testpoint -m rate -n ten -e 10 -r 1\n"
        "testpoint -m rate -n never -e 0 -r 1\n"
        "testpoint -m rate -n unset -r 1\n");
    int ten = 0, never = 0, unset = 0;
    for (int i = 0; i < 10000; ++i) {
        ten += hitn("rate", "ten", 0);
        never += hitn("rate", "never", 0);
        unset += hitn("rate", "unset", 0);
    }
    EXPECT_GT(ten, 800);  // about 1,000; the bounds are over 6 standard deviations away
    EXPECT_LT(ten, 1200);
    EXPECT_EQ(never, 0);
    EXPECT_EQ(unset, 0);
}

TEST_F(Testpoint, VerboseHitsAreLogged)
{
    // -v logs each hit as "file: line: hit module/point testpoint"; adding -q silences it.
    load("testpoint -m loud -n p -e 1 -v\ntestpoint -m quiet -n p -e 1 -v -q\n");
    log_.take();
    testpoint_hitn(0, "loud", "p", "site.cpp", 12);
    testpoint_hitn(0, "quiet", "p", "site.cpp", 13);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"site.cpp: 12: hit loud/p testpoint\n"});
}

TEST_F(Testpoint, TimerBetweenTwoPoints)
{
    // -s names the point that starts a timer for this module; hitting finish-open ends it and
    // reports the elapsed seconds.
    load("testpoint -m http -s open -n finish-open\n");
    const std::string prefix = "http (thread ";
    log_.take();

    hitn("http", "finish-open");  // nothing started
    EXPECT_TRUE(log_.take().empty());

    hitn("http", "open");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hitn("http", "finish-open");
    auto messages = log_.take();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& m = messages[0];
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
    const auto to = m.find("): open to finish-open in ");
    ASSERT_NE(to, std::string::npos) << m;
    // 26 is the length of "): open to finish-open in ", so the number that follows is parsed.
    const double seconds = std::stod(m.substr(to + 26));
    EXPECT_GE(seconds, 0.02);
    EXPECT_EQ(m.substr(m.size() - 9), " seconds\n");

    hitn("http", "finish-open");  // the slot was freed
    EXPECT_TRUE(log_.take().empty());

    hitn("http", "open");
    hitn("http", "open");
    // A second start on the same thread is refused with a warning, and the first timing continues.
    EXPECT_TRUE(log_.contains("is already timing http/open.\n"));
    hitn("http", "finish-open");
    log_.take();

    // Threads time independently; two threads that share a slot (thread id
    // mod 16) at the same moment get a warning instead of a timing.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] {
            hitn("http", "open");
            hitn("http", "finish-open");
        });
    }
    for (auto& t : threads) t.join();
    int timings = 0, refused = 0;
    for (const auto& msg : log_.take()) {
        timings += msg.find(" to finish-open in ") != std::string::npos;
        refused += msg.find("can't time http/open because thread") != std::string::npos;
    }
    EXPECT_GE(timings, 1);
    EXPECT_EQ(timings + refused, 4);
}

TEST_F(Testpoint, ReloadPicksUpChanges)
{
    load("testpoint -m cfg -n p -e 1 -r 1\n");
    // Returns 0 when the file is unchanged; a rewrite, a removal or a new file returns 1 and
    // restarts with the current contents.
    EXPECT_EQ(testpoint_reload_check(), 0);  // nothing changed
    EXPECT_EQ(hitn("cfg", "p"), 1);

    tvx_test::write_file(spec_path(), "testpoint -m cfg -n p -e 1 -r 22\n");
    EXPECT_EQ(testpoint_reload_check(), 1);
    EXPECT_TRUE(log_.contains("Restarting testpoints.\n"));
    EXPECT_EQ(hitn("cfg", "p"), 22);

    ASSERT_EQ(unlink(spec_path().c_str()), 0);
    EXPECT_EQ(testpoint_reload_check(), 1);
    EXPECT_EQ(testpoint_count(), 0);
    EXPECT_EQ(hitn("cfg", "p"), -7);

    tvx_test::write_file(spec_path(), "testpoint -m cfg -n p -e 1 -r 3\n");
    EXPECT_EQ(testpoint_reload_check(), 1);  // a file that appears counts
    EXPECT_EQ(hitn("cfg", "p"), 3);
}

TEST_F(Testpoint, HitsStaySafeDuringReloads)
{
    load("testpoint -m race -n p -e 1 -r 1\n");
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // A hit racing with a restart may find no specification and return 0; the text check
            // only requires a non-null result. ASSERT failures here return only from the lambda.
            while (!done) {
                const int v = hitn("race", "p", 0);
                ASSERT_TRUE(v == 0 || v == 1 || v == 2) << v;
                const char* text = testpoint_hits("d", "race", "p", AC_HERE);
                ASSERT_TRUE(text != nullptr);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Each write adds i spaces, so every version differs in size from the previous one, and
        // the value alternates between 1 and 2.
        tvx_test::write_file(spec_path(), "testpoint -m race -n p -e 1 -r " +
                                              std::to_string(1 + i % 2) + std::string(i, ' ') +
                                              "\n");
        testpoint_reload_check();
    }
    done = true;
    for (auto& t : threads) t.join();
}

TEST_F(Testpoint, StopEndsTheReloadThreadPromptly)
{
    // A reload argument of 1 starts background reloading, which testpoint_stop must end in under
    // five seconds.
    load("testpoint -m cfg -n p -e 1 -r 1\n", 1);
    const auto begin = std::chrono::steady_clock::now();
    testpoint_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(hitn("cfg", "p"), -7);
}

TEST_F(Testpoint, StartAndStopPassTheirOwnHooks)
{
    // The facility hits its own "testpoint/start" and "testpoint/stop" points; -m without -n
    // matches both.
    load("testpoint -m testpoint -e 1 -v\n");
    EXPECT_TRUE(log_.contains("hit testpoint/start testpoint\n"));
    testpoint_stop();
    EXPECT_TRUE(log_.contains("hit testpoint/stop testpoint\n"));
}

TEST_F(Testpoint, SearchOrder)
{
    // Every place holds a specification of its own and one for the shared
    // point; the earliest file in the order keeps the shared one.
    EnvGuard home("HOME");
    tvx_test::TempDir home_dir, cwd_dir;
    const std::string log_dir = syslog_log_directory();
    const std::string bin_dir = syslog_binary_directory();
    std::vector<std::string> created_dirs;
    for (const std::string& d : {log_dir, bin_dir}) {
        if (!std::filesystem::exists(d) && std::filesystem::create_directories(d))
            created_dirs.push_back(d);
    }
    // Search order without TARVEX_TESTPOINTS: $HOME/.testpoints, then testpoints.txt in the log
    // directory, the binary directory and the current directory. All four are read, and for a
    // duplicate point the earliest file wins.
    const std::string files[] = {home_dir.file(".testpoints"), log_dir + "testpoints.txt",
                                 bin_dir + "testpoints.txt", cwd_dir.file("testpoints.txt")};
    // Refuses to run if any of these files already exists, so nothing already there gets
    // overwritten or removed.
    for (const auto& f : files) ASSERT_FALSE(std::filesystem::exists(f)) << f;
    for (int i = 0; i < 4; ++i) {
        tvx_test::write_file(files[i], "testpoint -m order -n shared -e 1 -r " +
                                           std::to_string(i + 1) + "\ntestpoint -m order -n own" +
                                           std::to_string(i + 1) + " -e 1 -r 1\n");
    }
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd_dir.path());
    home.set(home_dir.path());

    spec_env_.unset();
    testpoint_stop();
    testpoint_start(kProgram, 0);
    // Four own points plus one shared; the other three shared lines are rejected as duplicates.
    EXPECT_EQ(testpoint_count(), 5);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(hitn("order", ("own" + std::to_string(i)).c_str()), 1);
    for (int i = 0; i < 4; ++i) {
        // Removing the winning file and reloading exposes the next one in order, so the shared
        // value goes 1, 2, 3, 4.
        EXPECT_EQ(hitn("order", "shared"), i + 1);
        std::filesystem::remove(files[i]);
        testpoint_reload_check();
    }
    EXPECT_EQ(testpoint_count(), 0);

    // TARVEX_TESTPOINTS alone counts when it is set.
    tvx_test::write_file(files[0], "testpoint -m order -n shared -e 1 -r 1\n");
    spec_env_.set(spec_path());
    tvx_test::write_file(spec_path(), "testpoint -m order -n shared -e 1 -r 9\n");
    testpoint_stop();
    testpoint_start(kProgram, 0);
    // With the variable set, only its file is read, even though $HOME/.testpoints exists again.
    EXPECT_EQ(testpoint_count(), 1);
    EXPECT_EQ(hitn("order", "shared"), 9);

    std::filesystem::current_path(old_cwd);
    std::filesystem::remove(files[0]);
    std::error_code ignored;  // another program's log may have landed there meanwhile
    for (const auto& d : created_dirs) std::filesystem::remove(d, ignored);
}

TEST_F(Testpoint, FailedAllocationsTakeTheNoMemoryPath)
{
    // A replacement of 0 on mem/alloc makes pool allocations return null: with a null pool,
    // through PSTRDUP and PALLOC, and the pool's size stays 0.
    load("testpoint -m mem -n alloc -e 1 -r 0\n");
    EXPECT_EQ(pool_alloc(nullptr, 32, AC_HERE), nullptr);
    EXPECT_EQ(PSTRDUP(nullptr, "text"), nullptr);
    pool_t* pool = pool_new();  // may itself fail: then there is nothing to use
    if (pool) {
        EXPECT_EQ(PALLOC(pool, 16), nullptr);
        EXPECT_EQ(pool_size(pool), 0);
        pool_delete(pool);
    }

    testpoint_stop();
    // Once the point is stopped, allocation succeeds again.
    void* block = pool_alloc(nullptr, 32, AC_HERE);
    EXPECT_NE(block, nullptr);
    pool_free(nullptr, block);
}

}  // namespace
