// Option sets: registration and removal, whole-table validation with its
// messages, application, export, and the stock validators, updaters and
// exporters.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/opt.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"
#include "support.h"

namespace {

// A message list as callers make it: the array owns its strings.
class Messages {
public:
    // The array gets pool_default_free as its element destructor, so every text opt_message adds
    // is freed with the list.
    Messages() : list(array_new(pool_default_free)) {}
    ~Messages() { array_delete(list); }
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    // The texts are copied out in list order, so they remain usable after the Messages object is
    // gone.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < array_size(list); ++i)
            out.emplace_back(static_cast<const char*>(array_get(list, i)));
        return out;
    }
    array_t* list;
};

// A string table that deletes itself.
class Table {
public:
    // By default each Table creates its own fresh table; a test that needs another kind passes one
    // in, and Table deletes that too.
    explicit Table(stab_t* t = stab_new(nullptr)) : t(t) {}
    ~Table() { stab_delete(t); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    std::string get(const char* key) const
    {
        // An absent key reads as "<absent>", so a test can tell a missing entry from an empty one.
        return stab_key(t, key) ? stab_get(t, key) : "<absent>";
    }
    stab_t* t;
};

// The settings a small agent would keep, registered with stock functions.
struct Settings {
    // A null server means unset; opt_update_string stores its own allocation here, and the
    // destructor frees it.
    char* server = nullptr;
    int upgrade = 0;
    // The starting values -5 and 4092 are what an export shows before anything is applied.
    int32_t offset = -5;
    uint32_t verbosity = 0;
    uint16_t port = 4092;
    ~Settings() { pool_default_free(server); }
};

// A port: a number 1 to 65535, handed over in the low half of the word.
int validate_port(const char* name, const char* value, opt_value_t* parsed, array_t* messages)
{
    opt_value_t number{};
    // Parsing goes through the stock unsigned validator first, which also writes its own message
    // on bad text; a local value is used so the range check works even when the caller passed null
    // for parsed.
    if (!opt_validate_uint(name, value, &number, messages)) return 0;
    // The stock unsigned parse accepts "-1" as 4294967295, and the upper bound rejects it here;
    // "70000" passes the parse but fails here with the port message, and "0" is rejected too.
    if (number.ov_uint == 0 || number.ov_uint > 65535) {
        opt_message(messages, "%s: \"%u\" is not a valid port number.", name, number.ov_uint);
        return 0;
    }
    // parsed may be null when the caller only wants a yes or no, as with the stock validators.
    if (parsed) parsed->ov_port = uint16_t(number.ov_uint);
    return 1;
}

int update_port(void* target, const char*, const char* description, const opt_value_t* value,
                int interactive, array_t* messages)
{
    auto* port = static_cast<uint16_t*>(target);
    // An unchanged port returns at once without a message, so applying exported settings again
    // says nothing.
    if (*port == value->ov_port) return 1;
    *port = value->ov_port;
    // The message names the option by its description, not its key, and is only produced for
    // interactive changes.
    if (interactive) opt_message(messages, "Changed %s to %u.", description, unsigned(*port));
    return 1;
}

// Stores the value without comparing or reporting, so changes made through it never produce a
// message.
int update_uint(void* target, const char*, const char*, const opt_value_t* value, int, array_t*)
{
    *static_cast<uint32_t*>(target) = value->ov_uint;
    return 1;
}

int update_int(void* target, const char*, const char*, const opt_value_t* value, int, array_t*)
{
    *static_cast<int32_t*>(target) = value->ov_int;
    return 1;
}

// Always fails, so a test can check that one failed update fails the overall result without
// stopping the other options from being applied.
int update_fails(void*, const char*, const char*, const opt_value_t*, int, array_t*)
{
    return 0;
}

// Every test gets a fresh set of five options of different kinds, whose targets and export sources
// point into s; TearDown deletes the set before s frees its string.
class OptSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        set = opt_options_new();
        ASSERT_NE(set, nullptr);
        // The same address serves as update target and export source, so what the updater stores
        // is exactly what the exporter reads back.
        ASSERT_TRUE(opt_add(set, "PLX-Name", "Palomer Manager server", opt_update_string, &s.server,
                            opt_export_string, &s.server, opt_validate_string));
        ASSERT_TRUE(opt_add(set, "Remote-Upgrade-Enabled", "remote upgrade", opt_update_bool,
                            &s.upgrade, opt_export_bool, &s.upgrade, opt_validate_bool));
        ASSERT_TRUE(opt_add(set, "Offset", "clock offset", update_int, &s.offset, opt_export_int,
                            &s.offset, opt_validate_int));
        ASSERT_TRUE(opt_add(set, "Tracelog-Verbosity", "tracelog verbosity", update_uint,
                            &s.verbosity, opt_export_uint, &s.verbosity, opt_validate_uint));
        ASSERT_TRUE(opt_add(set, "HTTP-Port", "HTTP Port", update_port, &s.port, opt_export_ushort,
                            &s.port, validate_port));
    }
    void TearDown() override { opt_options_delete(set); }

    // Reads the options array directly; its order is the order in which options were registered.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < array_size(set->oo_options); ++i)
            out.emplace_back(static_cast<opt_spec_t*>(array_get(set->oo_options, i))->os_name);
        return out;
    }

    Settings s;
    opt_options_t* set = nullptr;
};

// Records the order in which options export.
std::vector<std::string>* g_export_order = nullptr;
int record_export(void*, const char* name, stab_t*)
{
    g_export_order->push_back(name);
    return 1;
}

std::string logged_in(const tvx_test::TempDir& dir)
{
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        logged += tvx_test::read_file(entry.path());
    return logged;
}

using tvx_test::FailingAllocations;

}  // namespace

// ---- Registration -------------------------------------------------------------

TEST_F(OptSet, KeepsRegistrationOrderAndExportsInIt)
{
    EXPECT_EQ(names(), (std::vector<std::string>{"PLX-Name", "Remote-Upgrade-Enabled", "Offset",
                                                 "Tracelog-Verbosity", "HTTP-Port"}));
    std::vector<std::string> order;
    // The names are deliberately not in alphabetical order, so the recorded order proves that
    // export follows registration rather than sorting.
    g_export_order = &order;
    opt_options_t* recorded = opt_options_new();
    for (const char* name : {"Zeta", "Alpha", "Mid", "Beta"})
        ASSERT_TRUE(
            opt_add(recorded, name, name, nullptr, nullptr, record_export, nullptr, nullptr));
    Table out;
    EXPECT_TRUE(opt_export_options(recorded, out.t));
    EXPECT_EQ(order, (std::vector<std::string>{"Zeta", "Alpha", "Mid", "Beta"}));
    opt_options_delete(recorded);
    g_export_order = nullptr;
}

TEST_F(OptSet, RemoveTakesTheFirstOfThatNameAndReportsAMissingOne)
{
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    // opt_add accepts a second option with a name that is already registered.
    ASSERT_TRUE(
        opt_add(set, "Offset", "second offset", nullptr, nullptr, nullptr, nullptr, nullptr));
    // Removal takes the first "Offset" registered, which leaves the later duplicate at the end of
    // the list.
    EXPECT_TRUE(opt_remove(set, "Offset"));
    EXPECT_EQ(names(), (std::vector<std::string>{"PLX-Name", "Remote-Upgrade-Enabled",
                                                 "Tracelog-Verbosity", "HTTP-Port", "Offset"}));
    // The lookup now finds the duplicate, identified by its description.
    EXPECT_STREQ(opt_find(set, "Offset")->os_pretty_name, "second offset");
    EXPECT_FALSE(opt_remove(set, "offset"));  // names match case-sensitively
    // A removal that finds no match returns false and is logged.
    EXPECT_NE(logged_in(dir).find("Failed to remove option specification"), std::string::npos);
}

// ---- Validation -----------------------------------------------------------------

TEST_F(OptSet, ValidationDropsUnknownAndInvalidEntriesAndKeepsTheRest)
{
    // A case-sensitive table keeps "http-port" and "HTTP-Port" as separate keys.
    Table in(stab_new2(STAB_CASE_SENSITIVE, nullptr));
    stab_add(in.t, "Bogus", "1");
    stab_add(in.t, "http-port", "80");  // wrong case: not the option's name
    stab_add(in.t, "HTTP-Port", "70000");
    stab_add(in.t, "Remote-Upgrade-Enabled", "maybe");
    stab_add(in.t, "Offset", "12x");
    stab_add(in.t, "Tracelog-Verbosity", "7");
    stab_add(in.t, "PLX-Name", "manager.example");
    Messages messages;
    // Validation returns false if any entry fails, removes each failing entry from the table, and
    // adds one message per rejected entry.
    EXPECT_FALSE(opt_validate_options(set, in.t, messages.list));

    auto texts = messages.texts();
    // The messages are sorted before comparison, so the test does not depend on the order in which
    // entries are visited.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "HTTP-Port: \"70000\" is not a valid port number.",
                         "No option named \"Bogus\".",
                         "No option named \"http-port\".",
                         "Offset: \"12x\" is not a valid number.",
                         "Remote-Upgrade-Enabled: \"maybe\" is not a recognized boolean.",
                     }));
    // Seven entries minus five rejected ones leaves two.
    EXPECT_EQ(stab_size(in.t), 2);
    EXPECT_EQ(in.get("Tracelog-Verbosity"), "7");
    EXPECT_EQ(in.get("PLX-Name"), "manager.example");

    // What is left applies, and validates cleanly a second time.
    EXPECT_TRUE(opt_validate_options(set, in.t, messages.list));
    EXPECT_TRUE(opt_set_options(set, in.t, 0, messages.list));
    EXPECT_EQ(s.verbosity, 7u);
    EXPECT_STREQ(s.server, "manager.example");
    // The port keeps its default because "70000" was removed during validation.
    EXPECT_EQ(s.port, 4092);
}

TEST_F(OptSet, ValidationWithoutAMessageListStillDrops)
{
    Table in;
    stab_add(in.t, "Bogus", "1");
    // "0" parses as unsigned but fails the port range check.
    stab_add(in.t, "HTTP-Port", "0");
    EXPECT_FALSE(opt_validate_options(set, in.t, nullptr));
    // Without a message list the messages are dropped, yet both bad entries are still removed.
    EXPECT_EQ(stab_size(in.t), 0);
    EXPECT_TRUE(opt_validate_options(set, in.t, nullptr));  // an empty table is valid
}

TEST_F(OptSet, ApplyingAnUnvalidatedEntryIsAProgrammingError)
{
    Table in;
    stab_add(in.t, "Bogus", "1");
    // opt_set_options assumes its input was validated: an unknown name ends the process with a
    // message matching "spec", and an invalid value with one matching "valid".
    EXPECT_DEATH(opt_set_options(set, in.t, 0, nullptr), "spec");
    Table bad;
    stab_add(bad.t, "HTTP-Port", "0");
    EXPECT_DEATH(opt_set_options(set, bad.t, 0, nullptr), "valid");
}

// ---- Application and export -------------------------------------------------------

TEST_F(OptSet, InteractiveChangesReportOnceAndExportRoundTrips)
{
    Table in;
    stab_add(in.t, "PLX-Name", "mgr \"one\"");
    stab_add(in.t, "Remote-Upgrade-Enabled", "Yes");
    // Extreme values for both number types, so the round trip below covers the full width.
    stab_add(in.t, "Offset", "-2147483648");
    stab_add(in.t, "Tracelog-Verbosity", "4294967295");
    stab_add(in.t, "HTTP-Port", "8092");
    Messages messages;
    ASSERT_TRUE(opt_validate_options(set, in.t, messages.list));
    // Only three messages appear: the offset and verbosity updaters never report, while the
    // string, boolean and port updaters report each change.
    EXPECT_TRUE(opt_set_options(set, in.t, 1, messages.list));
    auto texts = messages.texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Changed HTTP Port to 8092.",
                                               "Changed Palomer Manager server to \"mgr "
                                               "\"one\"\".",
                                               "Enabled remote upgrade."}));

    Table out;
    EXPECT_TRUE(opt_export_options(set, out.t));
    // All five options are exported, and the boolean exports as "1", not as the "Yes" it was
    // given.
    EXPECT_EQ(stab_size(out.t), 5);
    EXPECT_EQ(out.get("PLX-Name"), "mgr \"one\"");
    EXPECT_EQ(out.get("Remote-Upgrade-Enabled"), "1");
    EXPECT_EQ(out.get("Offset"), "-2147483648");
    EXPECT_EQ(out.get("Tracelog-Verbosity"), "4294967295");
    EXPECT_EQ(out.get("HTTP-Port"), "8092");

    // The exported table is valid input; applying it again changes nothing
    // and says nothing.
    Messages again;
    // The exported table passes validation, so export and validation agree on the format.
    ASSERT_TRUE(opt_validate_options(set, out.t, again.list));
    EXPECT_TRUE(opt_set_options(set, out.t, 1, again.list));
    // Every reporting updater skips an unchanged value, so applying the same settings again adds
    // nothing.
    EXPECT_TRUE(again.texts().empty());

    // Turning the boolean off names the setting by its description.
    Table off;
    stab_add(off.t, "Remote-Upgrade-Enabled", "disabled");
    // The list is empty at this point, so the boolean's "Disabled" message will be its only text.
    EXPECT_TRUE(opt_set_options(set, off.t, 1, again.list));
    EXPECT_EQ(again.texts(), (std::vector<std::string>{"Disabled remote upgrade."}));
    EXPECT_EQ(s.upgrade, 0);
}

TEST_F(OptSet, LoadingAppliesSilently)
{
    Table in;
    stab_add(in.t, "PLX-Name", "stored");
    stab_add(in.t, "Remote-Upgrade-Enabled", "1");
    Messages messages;
    // With interactive set to 0, nothing is reported even though both values change.
    EXPECT_TRUE(opt_set_options(set, in.t, 0, messages.list));
    EXPECT_TRUE(messages.texts().empty());
    EXPECT_STREQ(s.server, "stored");
    EXPECT_EQ(s.upgrade, 1);
}

TEST_F(OptSet, UnsetStringIsLeftOutOfTheExport)
{
    Table out;
    EXPECT_TRUE(opt_export_options(set, out.t));
    // An unset string is left out of the export rather than written as empty, so the export has
    // four entries, not five.
    EXPECT_EQ(out.get("PLX-Name"), "<absent>");
    EXPECT_EQ(out.get("Offset"), "-5");
    EXPECT_EQ(out.get("Remote-Upgrade-Enabled"), "0");
    EXPECT_EQ(stab_size(out.t), 4);
}

TEST_F(OptSet, AFailedUpdateFailsTheResultButTheOthersStillApply)
{
    // Broken has a validator but no target or exporter; its updater always fails.
    ASSERT_TRUE(opt_add(set, "Broken", "broken setting", update_fails, nullptr, nullptr, nullptr,
                        opt_validate_string));
    Table in;
    stab_add(in.t, "Broken", "x");
    stab_add(in.t, "Tracelog-Verbosity", "3");
    stab_add(in.t, "HTTP-Port", "81");
    // The failed update makes the result false, yet the other entries still reach their targets.
    EXPECT_FALSE(opt_set_options(set, in.t, 1, nullptr));
    EXPECT_EQ(s.verbosity, 3u);
    EXPECT_EQ(s.port, 81);
}

// ---- Stock functions ----------------------------------------------------------------

TEST(Opt, StockValidatorsAcceptAndParse)
{
    enum Kind { Int, Uint, Bool };
    struct Case {
        Kind kind;
        const char* text;
        bool valid;
        int64_t parsed;  // the int, uint or bool read back
    };
    const Case cases[] = {
        {Int, "0", true, 0},
        {Int, "-17", true, -17},
        {Int, "+17", true, 17},
        {Int, " 42", true, 42},  // leading blanks, as the standard conversion
        {Int, "2147483647", true, INT32_MAX},
        {Int, "-2147483648", true, INT32_MIN},
        {Int, "2147483648", false, 0},
        {Int, "-2147483649", false, 0},
        {Int, "99999999999999999999", false, 0},
        {Int, "", false, 0},
        {Int, "-", false, 0},
        {Int, "12 ", false, 0},
        {Int, "0x10", false, 0},
        {Int, "1e3", false, 0},
        {Uint, "4294967295", true, 4294967295},
        {Uint, "4294967296", false, 0},
        {Uint, "-1", true, 4294967295},  // the unsigned conversion takes a sign
        {Uint, "-4294967295", true, 1},
        {Uint, "--1", false, 0},
        {Uint, "+-1", false, 0},
        {Uint, "", false, 0},
        {Uint, "abc", false, 0},
        {Bool, "Yes", true, 1},
        {Bool, "ENABLED", true, 1},
        {Bool, "true", true, 1},
        {Bool, "1", true, 1},
        {Bool, "0", true, 0},
        {Bool, "No", true, 0},
        {Bool, "disabled", true, 0},
        {Bool, "FALSE", true, 0},
        {Bool, "2", false, 0},
        {Bool, "01", false, 0},
        {Bool, " yes", false, 0},
        {Bool, "", false, 0},
    };
    // SCOPED_TRACE adds the input text to every failure in this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // Each case gets a fresh value and message list, so an invalid text must produce exactly
        // one message of its own.
        opt_value_t parsed{};
        Messages messages;
        int ok = 0;
        int64_t got = 0;
        switch (c.kind) {
            case Int:
                ok = opt_validate_int("Key", c.text, &parsed, messages.list);
                // Only the field that matches the validator's kind is read back.
                got = parsed.ov_int;
                break;
            case Uint:
                ok = opt_validate_uint("Key", c.text, &parsed, messages.list);
                got = parsed.ov_uint;
                break;
            case Bool:
                ok = opt_validate_bool("Key", c.text, &parsed, messages.list);
                got = parsed.ov_bool;
                break;
        }
        // The validators return an int, so the result is compared as true or false.
        EXPECT_EQ(ok != 0, c.valid);
        if (c.valid) {
            EXPECT_EQ(got, c.parsed);
            EXPECT_TRUE(messages.texts().empty());
        } else {
            // An invalid number and an invalid boolean each have their own fixed message form,
            // quoting the rejected text.
            const std::string expected =
                "Key: \"" + std::string(c.text) +
                (c.kind == Bool ? "\" is not a recognized boolean." : "\" is not a valid number.");
            EXPECT_EQ(messages.texts(), std::vector<std::string>{expected});
        }
        // Checking alone (no parsed value wanted) gives the same verdict.
        const int check = c.kind == Int    ? opt_validate_int("Key", c.text, nullptr, nullptr)
                          : c.kind == Uint ? opt_validate_uint("Key", c.text, nullptr, nullptr)
                                           : opt_validate_bool("Key", c.text, nullptr, nullptr);
        EXPECT_EQ(check != 0, c.valid);
    }

    opt_value_t parsed{};
    const char* text = "any \"text\" & more";
    EXPECT_TRUE(opt_validate_string("Key", text, &parsed, nullptr));
    // EXPECT_EQ on two char pointers compares addresses, so this checks that ov_string points at
    // the input itself.
    EXPECT_EQ(parsed.ov_string, text);
}

TEST(Opt, StringUpdateReplacesOnlyADifferentText)
{
    // A null value means unset; the first update has to allocate.
    char* value = nullptr;
    Messages messages;
    opt_value_t v{};
    v.ov_string = "";
    // An empty text is a value of its own, distinct from unset.
    EXPECT_TRUE(opt_update_string(&value, "K", "thing", &v, 1, messages.list));
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    v.ov_string = "Abc";
    EXPECT_TRUE(opt_update_string(&value, "K", "thing", &v, 1, messages.list));
    v.ov_string = "abc";  // exact comparison: a change of case is a change
    EXPECT_TRUE(opt_update_string(&value, "K", "thing", &v, 1, messages.list));
    char* before = value;
    // Applying the same text again keeps the same pointer and adds no message, so the list ends
    // with three texts.
    EXPECT_TRUE(opt_update_string(&value, "K", "thing", &v, 1, messages.list));
    EXPECT_EQ(value, before);
    EXPECT_EQ(messages.texts(),
              (std::vector<std::string>{"Changed thing to \"\".", "Changed thing to \"Abc\".",
                                        "Changed thing to \"abc\"."}));
    pool_default_free(value);
}

TEST(Opt, StockExportersWriteDecimalText)
{
    Table out;
    int32_t negative = -42;
    uint32_t big = 4000000000u;
    uint16_t port = 65535;
    int flag = 7;  // any nonzero exports as "1"
    char* unset = nullptr;
    EXPECT_TRUE(opt_export_int(&negative, "i", out.t));
    EXPECT_TRUE(opt_export_uint(&big, "u", out.t));
    EXPECT_TRUE(opt_export_ushort(&port, "p", out.t));
    EXPECT_TRUE(opt_export_bool(&flag, "b", out.t));
    // A null string exports no entry at all.
    EXPECT_TRUE(opt_export_string(&unset, "s", out.t));
    EXPECT_EQ(out.get("i"), "-42");
    EXPECT_EQ(out.get("u"), "4000000000");
    EXPECT_EQ(out.get("p"), "65535");
    EXPECT_EQ(out.get("b"), "1");
    EXPECT_EQ(out.get("s"), "<absent>");
}

TEST(Opt, MessagesNeedAList)
{
    // Without a list the message is dropped and the call returns 0.
    EXPECT_EQ(opt_message(nullptr, "%s", "dropped"), 0);
    Messages messages;
    // The format is printf-style, so %% produces a single percent sign.
    EXPECT_EQ(opt_message(messages.list, "%d%%", 5), 1);
    EXPECT_EQ(messages.texts(), std::vector<std::string>{"5%"});
}

TEST(Opt, RunningOutOfMemoryFailsCleanly)
{
    tvx_test::TempDir dir;
    syslog_force_directory(dir.path().c_str());
    syslog_echo_to_console(0);
    opt_options_t* set = opt_options_new();
    ASSERT_NE(set, nullptr);
    // The old text that the update below would replace; it is freed at the end with
    // pool_default_free.
    char* value = PSTRDUP(nullptr, "old");
    opt_value_t v{};
    v.ov_string = "new";
    Messages messages;
    {
        FailingAllocations failing;
        // Under failing allocations, each call reports failure in its own way: null, false or 0.
        EXPECT_EQ(opt_options_new(), nullptr);
        EXPECT_FALSE(
            opt_add(set, "Name", "description", nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_FALSE(opt_update_string(&value, "K", "thing", &v, 1, messages.list));
        EXPECT_EQ(opt_message(messages.list, "lost"), 0);
    }
    // A failed string update leaves the previous value in place.
    EXPECT_STREQ(value, "old");
    // A failed add leaves no partial entry in the set.
    EXPECT_EQ(array_size(set->oo_options), 0);
    const std::string logged = logged_in(dir);
    // Each allocation failure logs a line naming its place, and the test looks for all four.
    for (const char* label :
         {"opt_options_new", "opt_add_spec", "opt_update_string", "messages string"})
        EXPECT_NE(logged.find(std::string("Unable to allocate memory for ") + label + "."),
                  std::string::npos)
            << label << "\n"
            << logged;
    pool_default_free(value);
    opt_options_delete(set);
}
