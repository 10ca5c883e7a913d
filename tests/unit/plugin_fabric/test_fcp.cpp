// Fibre Channel adapters and port statistics through a fake HBA API
// library: the tables, the name tables, untrusted library data, every
// failure text with the adapter closed again, the lock, and the binding's
// failures (each in a process of its own, since the binding is once per
// process).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fcp.h"
#include "hbaapi_util.h"
#include "runtime/testpoint.h"
#include "support.h"
#include "xml/api_util.h"

using namespace fabric;
using tvx_test::CapturedLog;
using tvx_test::TempDir;
using tvx_test::write_file;

namespace {

// The fake library, configured through its file and reloaded in place.
class FakeHba {
public:
    FakeHba()
    {
        // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps them out of the global
        // namespace. Opening the same path that TARVEX_HBAAPI_LIBRARY names returns the instance
        // already loaded, so the hooks below act on the library the code under test calls.
        handle_ = ::dlopen(TVX_FAKE_HBAAPI, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(nullptr, handle_) << ::dlerror();
        reload_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_hba_reload"));
        counters_ = reinterpret_cast<void (*)(int*, int*, int*, int*)>(::dlsym(handle_, "fake_hba_counters"));
        reset_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_hba_reset_counters"));
    }
    // dlclose only drops this object's reference, so the library stays mapped for any other
    // holder.
    ~FakeHba() { ::dlclose(handle_); }
    // Writes the file, then calls the fake's reload and counter-reset entry points in that order,
    // so each test's counts cover only calls made after its configuration.
    void configure(const std::string& text)
    {
        write_file(config_path(), text);
        reload_();
        reset_();
    }
    struct Counters {
        // Read back as cumulative totals since the last configure; max_active is what the
        // concurrency test checks against 1.
        int opens, closes, max_active, calls;
    };
    Counters counters()
    {
        Counters c{};
        counters_(&c.opens, &c.closes, &c.max_active, &c.calls);
        return c;
    }
    static std::string config_path()
    {
        // A function-local static is created on the first call, here from environment_set during
        // static initialisation, so every later configure writes the same path the environment
        // variable already names.
        static TempDir dir;  // lives for the whole process
        return dir.file("hba.conf");
    }

private:
    void* handle_;
    void (*reload_)();
    void (*counters_)(int*, int*, int*, int*);
    void (*reset_)();
};

// Every test of this program binds the fake library.
const bool environment_set = [] {
    ::setenv("TARVEX_HBAAPI_LIBRARY", TVX_FAKE_HBAAPI, 1);
    ::setenv("FAKE_HBAAPI_CONFIG", FakeHba::config_path().c_str(), 1);
    // The configuration file exists before any test configures it, so a binding made early has a
    // file to read.
    write_file(FakeHba::config_path(), "");
    return true;
}();

stab_t* at(const ArrayPtr& list, int i)
{
    return static_cast<stab_t*>(list_item(list.get(), i));
}

std::string get(stab_t* t, const char* key)
{
    const char* v = stab_get_def(t, key, nullptr);
    // "<absent>" tells a missing key apart from a key whose value is empty.
    return v ? v : "<absent>";
}

class Fcp : public ::testing::Test {
protected:
    FakeHba fake;
};

}  // namespace

TEST_F(Fcp, AdapterTreeHasEveryKeyAndPortInOrder)
{
    // Each port line belongs to the adapter above it, so hba0 gets two ports and hba1 none. The
    // %20 in the description is expected back as a space.
    fake.configure(
        "adapter hba0 model=QX-2 serial=S123 driver=qfc driver_version=8.1 firmware=fw9 "
        "hardware=rev3 description=Dual%20port\n"
        "port wwnn=20000000c9abcdef wwpn=10000000c9ab80ff type=5 state=2 speed=4 supported=2 "
        "osdev=/dev/fc_host3\n"
        "port wwnn=ff80a0b0c0d0e0f0 wwpn=fffefdfcfbfaf9f8 type=4 state=9 speed=8 supported=5\n"
        "adapter hba1\n");
    // Asserted first, so a failed binding stops the test before any table checks.
    ASSERT_TRUE(hbaapi_available());
    SourceError error;
    ArrayPtr list = fcp_adapter_list(&error);
    ASSERT_TRUE(list) << error.text;
    ASSERT_EQ(2, list_size(list.get()));
    stab_t* a = at(list, 0);
    EXPECT_EQ("hba0", get(a, "hba name"));
    EXPECT_EQ("QX-2", get(a, "hba model"));
    EXPECT_EQ("Dual port", get(a, "hba model description"));
    EXPECT_EQ("qfc", get(a, "hba driver name"));
    EXPECT_EQ("S123", get(a, "hba serial number"));
    EXPECT_EQ("rev3", get(a, "hba hardware version"));
    EXPECT_EQ("8.1", get(a, "hba driver version"));
    EXPECT_EQ("fw9", get(a, "hba firmware version"));
    array_t* ports = table_list(a, "hba ports");
    ASSERT_EQ(2, list_size(ports));
    auto* p0 = static_cast<stab_t*>(list_item(ports, 0));
    EXPECT_EQ("20000000c9abcdef", get(p0, "port wwnn"));
    EXPECT_EQ("10000000c9ab80ff", get(p0, "port wwpn"));
    EXPECT_EQ("Fabric", get(p0, "port type"));
    EXPECT_EQ("Operational", get(p0, "port state"));
    // The current speed comes from speed=4 and the max speed from supported=2, as mapped by the
    // speed table in TablesMatchTheLibraryCodes.
    EXPECT_EQ("10 GBit/sec", get(p0, "port current speed"));
    EXPECT_EQ("2 GBit/sec", get(p0, "port max speed"));
    EXPECT_EQ("/dev/fc_host3", get(p0, "port os device name"));
    // Bytes above 0x7f print as two digits each, never sign-extended.
    auto* p1 = static_cast<stab_t*>(list_item(ports, 1));
    EXPECT_EQ("ff80a0b0c0d0e0f0", get(p1, "port wwnn"));
    EXPECT_EQ("fffefdfcfbfaf9f8", get(p1, "port wwpn"));
    // The type code 4 maps to this text in the type table, while state 9 and speed 8 are outside
    // their tables and fall back to "Unknown".
    EXPECT_EQ("Unknowm", get(p1, "port type"));
    EXPECT_EQ("Unknown", get(p1, "port state"));
    EXPECT_EQ("Unknown", get(p1, "port current speed"));
    EXPECT_EQ("Speed not established", get(p1, "port max speed"));
    // An adapter without port lines still yields a port list, only an empty one.
    EXPECT_EQ(0, list_size(table_list(at(list, 1), "hba ports")));
    const auto c = fake.counters();
    // The two adapters are each opened once and closed once, so nothing is left open after a
    // successful listing.
    EXPECT_EQ(2, c.opens);
    EXPECT_EQ(2, c.closes);
}

// Pure lookups need no library, so this test uses no fixture. The last row of each table is a code
// outside the known set and checks the fallback text.
TEST(FcpNames, TablesMatchTheLibraryCodes)
{
    const std::pair<HBA_UINT32, const char*> types[] = {
        {1, "Unknown"}, {2, "Other"}, {3, "Not Present"}, {4, "Unknowm"}, {5, "Fabric"},
        {6, "Public Loop"}, {7, "Loop Port"}, {8, "Fabric Port"}, {9, "Fabric Expansion Port"},
        {10, "Generic Fabric Port"}, {20, "Private Loop"}, {21, "Point to Point"}, {99, "Unknowm"}};
    // Streaming the code names the failing row in the test output.
    for (const auto& [code, name] : types) EXPECT_STREQ(name, fcp_port_type_name(code)) << code;
    const std::pair<HBA_UINT32, const char*> states[] = {
        {1, "Unknown"}, {2, "Operational"}, {3, "User Offline"}, {4, "Bypassed"},
        {5, "In Diagnostics"}, {6, "Link Down"}, {7, "Port Error"}, {8, "Loopback"}, {0, "Unknown"}};
    for (const auto& [code, name] : states) EXPECT_STREQ(name, fcp_port_state_name(code)) << code;
    const std::pair<HBA_UINT32, const char*> speeds[] = {
        {1, "1 GBit/sec"}, {2, "2 GBit/sec"}, {4, "10 GBit/sec"}, {5, "Speed not established"},
        {3, "Unknown"}, {8, "Unknown"}};
    for (const auto& [code, name] : speeds) EXPECT_STREQ(name, fcp_port_speed_name(code)) << code;
    const std::pair<HBA_STATUS, const char*> statuses[] = {
        {0, "Okay"}, {1, "Unknown Error"}, {2, "Not Supported"}, {3, "Invalid Handle"},
        {4, "Bad Argument"}, {5, "WWN not recognized"}, {6, "Index not recognized"},
        {7, "Larger buffer required"}, {8, "Stale data"}, {9, "Check SCSI condition"},
        {10, "Unknown Error"}};
    for (const auto& [code, text] : statuses) EXPECT_STREQ(text, hba_status_text(code)) << code;
}

// Full fields carry no terminator: texts end at the field's size, and an
// adapter name is read to 256 bytes however much the library wrote.
TEST_F(Fcp, UnterminatedFieldsEndAtTheirSize)
{
    // long_name and full_fields make the fake fill its fields completely. Each expected length is
    // that field's size.
    fake.configure("adapter x long_name=1 full_fields=1\nport\n");
    SourceError error;
    ArrayPtr list = fcp_adapter_list(&error);
    ASSERT_TRUE(list) << error.text;
    stab_t* a = at(list, 0);
    EXPECT_EQ(std::string(256, 'N'), get(a, "hba name"));
    EXPECT_EQ(std::string(256, 'F'), get(a, "hba model"));
    EXPECT_EQ(std::string(64, 'F'), get(a, "hba serial number"));
    auto* port = static_cast<stab_t*>(list_item(table_list(a, "hba ports"), 0));
    EXPECT_EQ(std::string(256, 'D'), get(port, "port os device name"));
}

// Every case puts a good adapter before the bad one, so at least one adapter was opened and must
// have been closed when the failure is reported.
TEST_F(Fcp, EveryFailureNamesItsStepAndClosesTheAdapter)
{
    const struct {
        const char* config;
        const char* text;
    } cases[] = {
        {"adapter good\nport\nadapter bad name_status=5\n",
         "Failed to get adapter name: WWN not recognized"},
        // Opening gives no status; the name lookup's "Okay" would mislead.
        {"adapter good\nadapter shut open_fail=1\n", "Failed to open adapter shut: Unknown Error"},
        {"adapter good\nadapter odd attrs_status=3\n",
         "Failed to get attributes for adapter odd: Invalid Handle"},
        {"adapter good\nport\nport attrs_status=6\n",
         "Failed to get attributes for port good[1]: Index not recognized"},
    };
    for (const auto& c : cases) {
        fake.configure(c.config);
        CapturedLog log;
        // Both entry points run against the same configuration and log. The counters keep adding
        // up since configure, so opens equal to closes after each call means neither call leaked
        // an open adapter.
        for (bool statistics : {false, true}) {
            SourceError error;
            ArrayPtr list = statistics ? fcp_port_statistics(nullptr, &error) : fcp_adapter_list(&error);
            EXPECT_FALSE(list) << c.config;
            EXPECT_EQ(API_ERR_INTERNAL, error.number);
            EXPECT_EQ(c.text, error.text);
            const auto counters = fake.counters();
            EXPECT_EQ(counters.opens, counters.closes) << c.config;
        }
        // Checked once after both calls, so the message need only appear in the log at least once.
        EXPECT_NE(std::string::npos, log.text().find(c.text)) << log.text();
        // The lock was released on the failure path.
        ASSERT_TRUE(hbaapi_lock(0));
        hbaapi_unlock();
    }
}

TEST_F(Fcp, StatisticsForAllOneNoneAndFailingPorts)
{
    // Port a0[1] fails its statistics call with status 2, while the negative base on a1's port
    // checks that counters print as signed values.
    fake.configure(
        "adapter a0\nport wwpn=1000000000000001 stats_base=100\nport wwpn=10000000000000f2 stats_status=2\n"
        "adapter a1\nport wwpn=1000000000000003 stats_base=-5\n");
    CapturedLog log;
    SourceError error;
    ArrayPtr all = fcp_port_statistics(nullptr, &error);
    ASSERT_TRUE(all);
    ASSERT_EQ(3, list_size(all.get()));
    EXPECT_EQ("1000000000000001", get(at(all, 0), "port wwpn"));
    EXPECT_EQ("100", get(at(all, 0), "port seconds since reset"));
    EXPECT_EQ("114", get(at(all, 0), "port invalid CRC count"));
    EXPECT_EQ("<absent>", get(at(all, 0), "port stats error"));
    // A port whose statistics fail stays in the list with an error field and its WWPN, rather than
    // failing the whole call.
    EXPECT_EQ("Failed to get statistics for port a0[1]: Not Supported", get(at(all, 1), "port stats error"));
    EXPECT_EQ("10000000000000f2", get(at(all, 1), "port wwpn"));
    EXPECT_EQ("-5", get(at(all, 2), "port seconds since reset"));

    // The filter finds the port on the second adapter, so a lookup searches across all adapters.
    ArrayPtr one = fcp_port_statistics("1000000000000003", &error);
    ASSERT_TRUE(one);
    ASSERT_EQ(1, list_size(one.get()));
    EXPECT_EQ("-4", get(at(one, 0), "port TX frames"));

    // Upper case or colons match no port: an empty list, not a failure.
    for (const char* other : {"10000000000000F2", "10:00:00:00:00:00:00:f2", "ffffffffffffffff"}) {
        // Matching is exact against lower-case hex without separators, and a miss still returns a
        // list.
        ArrayPtr none = fcp_port_statistics(other, &error);
        ASSERT_TRUE(none) << other;
        EXPECT_EQ(0, list_size(none.get())) << other;
    }

    // Filtering on the failing port still returns its entry, carrying the same error text as in
    // the full listing.
    ArrayPtr failing = fcp_port_statistics("10000000000000f2", &error);
    ASSERT_TRUE(failing);
    EXPECT_EQ("Failed to get statistics for port a0[1]: Not Supported", get(at(failing, 0), "port stats error"));
    const auto counters = fake.counters();
    EXPECT_EQ(counters.opens, counters.closes);

    // Logged at most once in the life of the process, whichever test ran first.
    const std::string text = log.text();
    const auto first = text.find("Failed to get statistics for port");
    // If the message never appears, first is npos, so first + 1 wraps to 0 and the second search
    // also finds nothing, which means the check passes.
    EXPECT_EQ(std::string::npos, text.find("Failed to get statistics for port", first + 1)) << text;
}

TEST_F(Fcp, ConcurrentCallsNeverOverlapInTheLibrary)
{
    // delay_ms keeps each library call busy long enough that unserialised callers would overlap.
    // max_active records the most callers that were inside the library at once.
    fake.configure("delay_ms 2\nadapter a\nport\nport\nadapter b\nport\n");
    std::vector<std::thread> threads;
    std::atomic<int> passed{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            SourceError error;
            ArrayPtr list = i % 2 ? fcp_adapter_list(&error) : fcp_port_statistics(nullptr, &error);
            if (list) passed++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(4, passed.load());
    EXPECT_EQ(1, fake.counters().max_active);
}

// A library call that hangs holds the lock; a later caller gives up after
// the wait instead of queueing behind it.
TEST_F(Fcp, HeldLockTimesOut)
{
    fake.configure("adapter a\n");
    TempDir dir;
    // The testpoint file must exist and TARVEX_TESTPOINTS must name it before testpoint_start
    // reads it. testpoint_stop comes only after the caller has finished.
    write_file(dir.file("tp"), "testpoint -m hbaapi -n lock-wait-ms -e 1 -r 50\n");
    tvx_test::ScopedEnv points("TARVEX_TESTPOINTS", dir.file("tp"));
    testpoint_start("test_fcp", 0);
    ASSERT_TRUE(hbaapi_available());
    // The main thread holds the lock, so the caller thread cannot take it.
    ASSERT_TRUE(hbaapi_lock(0));
    CapturedLog log;
    SourceError error;
    std::thread caller([&] { EXPECT_FALSE(fcp_adapter_list(&error)); });
    // Joined before unlocking, so the caller's whole attempt happens while the lock is held. error
    // is read only after the join.
    caller.join();
    hbaapi_unlock();
    testpoint_stop();
    EXPECT_EQ(API_ERR_INTERNAL, error.number);
    EXPECT_EQ("Failed to lock hbaapi lock", error.text);
    EXPECT_NE(std::string::npos, log.text().find("Failed to lock hbaapi lock"));
}

// ---- the binding, each case in a fresh process --------------------------------

namespace {

// Runs in the child: binds the library named and checks that both
// operations answer "not supported" without a text, and the log.
bool unbound_in_child(const char* library, const char* config, const char* log_text)
{
    TempDir dir;
    // Each child writes its own configuration and points both variables at it, overriding the
    // values environment_set gave the parent.
    write_file(dir.file("c"), config);
    ::setenv("TARVEX_HBAAPI_LIBRARY", library, 1);
    ::setenv("FAKE_HBAAPI_CONFIG", dir.file("c").c_str(), 1);
    CapturedLog log;
    SourceError a;
    SourceError b;
    // The && chain stops at the first failed check. A "not supported" answer must carry an empty
    // text from both operations.
    const bool ok = !hbaapi_available() && !fcp_adapter_list(&a) && !fcp_port_statistics(nullptr, &b) &&
                    a.number == API_ERR_NOT_SUPPORTED && a.text.empty() &&
                    b.number == API_ERR_NOT_SUPPORTED && b.text.empty();
    // An empty log_text skips the log check.
    return ok && (!*log_text || log.text().find(log_text) != std::string::npos);
}

void expect_unbound(const char* library, const char* config, const char* log_text)
{
    // The threadsafe style re-runs the test binary for the child, so each case gets a process
    // whose library has not yet been bound.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit, not _Exit: the child's temporary directories are removed too.
    EXPECT_EXIT(std::exit(unbound_in_child(library, config, log_text) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(FcpBinding, MissingLibraryIsNotSupported)
{
    expect_unbound("/nonexistent/libHBAAPI.so.2", "", "");
}

TEST(FcpBinding, LibraryLackingAnEntryPointIsAbsent)
{
    expect_unbound(TVX_FAKE_HBAAPI_NOREADCAP, "adapter a\n", "Failed to map HBA_SendReadCapacity()");
}

TEST(FcpBinding, FailedLoadLibraryIsAbsent)
{
    expect_unbound(TVX_FAKE_HBAAPI, "load_status 1\nadapter a\n", "HBA_LoadLibrary() failed");
}
