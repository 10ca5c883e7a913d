// Abbreviations: the threshold tables at their boundaries, release tokens,
// short host names and amounts.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/abbrev.h"
#include "base/pool.h"

namespace {

// Copies a formatter's result and frees the original through pool_default_free on return; a null
// result becomes "<null>", so the comparison never builds a std::string from a null pointer.
std::string take(char* s)
{
    // unique_ptr does not call its deleter on a null pointer, so pool_default_free only ever
    // receives a real result.
    std::unique_ptr<char, void (*)(void*)> owned(s, pool_default_free);
    return s ? std::string(s) : std::string("<null>");
}

// One row of a number table: the input and the exact text expected back.
struct NumberCase {
    int64_t input;
    const char* want;
};

// SCOPED_TRACE adds the input to any failure message, so the failing row of a long table can be
// identified.
void check_table(char* (*format)(int64_t), std::initializer_list<NumberCase> cases)
{
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(take(format(c.input)), c.want);
    }
}

// The ends of the int64_t range, used to check that scaling and signs still produce text there.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

TEST(Abbrev, BytesAtTheirBoundaries)
{
    check_table(abbrev_format_bytes, {
                                         {0, "0 bytes"},
                                         {1023, "1023 bytes"},
                                         {1024, "1.00 KB"},
                                         {10239, "10.00 KB"},
                                         {10240, "10.0 KB"},
                                         {102400, "100 KB"},
                                         {1048576, "1.00 MB"},
                                         {1073741824, "1.00 GB"},
                                         {1099511627776, "1.00 TB"},
                                         {1125899906842624, "1.00 PB"},
                                         {-2048, "-2.00 KB"},
                                         {kMax, "8192 PB"},
                                     });
    // Scaled inputs reach the same rows, and the largest do not overflow.
    check_table(abbrev_format_kbytes, {{1, "1.00 KB"}, {1024, "1.00 MB"}, {kMax, "8388608 PB"}});
    // Zero prints in the byte wording whatever the input unit, and 1048576 MB lands on the TB row.
    check_table(abbrev_format_mbytes, {{0, "0 bytes"}, {1, "1.00 MB"}, {1048576, "1.00 TB"}});
}

// Values up to 999999 print unscaled; above that, steps are powers of 1000 with the same 2/1/0
// decimals pattern. kMin is the one value whose negation does not fit in int64_t, and its row
// expects "-9223 quadrillion".
TEST(Abbrev, CountsAtTheirBoundaries)
{
    check_table(abbrev_format_number, {
                                          {0, "0"},
                                          {999999, "999999"},
                                          {1000000, "1.00 million"},
                                          {15000000, "15.0 million"},
                                          {150000000, "150 million"},
                                          {1000000000, "1.00 billion"},
                                          {2500000000000, "2.50 trillion"},
                                          {1000000000000000, "1.00 quadrillion"},
                                          {-1500000, "-1.50 million"},
                                          {kMin, "-9223 quadrillion"},
                                      });
}

// Scaled durations keep one decimal. 3599 seconds is 59.98 minutes, so it rounds to "60.0 minutes"
// but stays on the minutes row. Months are 30 days (2592000) and years are 365 days (31536000).
TEST(Abbrev, DurationsAtTheirBoundaries)
{
    check_table(abbrev_format_seconds, {
                                           {0, "0 seconds"},
                                           {59, "59 seconds"},
                                           {60, "1.0 minutes"},
                                           {90, "1.5 minutes"},
                                           {3599, "60.0 minutes"},
                                           {3600, "1.0 hours"},
                                           {86400, "1.0 days"},
                                           {604800, "1.0 weeks"},
                                           {2592000, "1.0 months"},
                                           {31536000, "1.0 years"},
                                           {-90, "-1.5 minutes"},
                                       });
    // Day inputs reach the same rows: 7 days gives weeks, 365 gives years, and zero still prints
    // as "0 seconds".
    check_table(abbrev_format_days,
                {{0, "0 seconds"}, {1, "1.0 days"}, {7, "1.0 weeks"}, {365, "1.0 years"}});
}

// The rows expect the token between "Release " and the colon. A path token is shortened: the part
// before a /prod/ component is kept without its leading slash, and otherwise only the last
// component is kept. Text without the capitalised word or without a colon comes back whole.
TEST(Abbrev, ReleaseTokens)
{
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"Tarvex Release 7.3.1: Mon Mar 3 2025", "7.3.1"},
        {"Cordalware Release 8.0RC2: built", "8.0RC2"},
        {"Tarvex Release /u/jdoe/tree1/prod/build: Tue", "u/jdoe/tree1"},
        {"Tarvex Release /u/jdoe/tree2/obj: Tue", "obj"},
        {"Tarvex Release no colon here", "Tarvex Release no colon here"},
        {"Linux 6.1.0-18-amd64", "Linux 6.1.0-18-amd64"},
        {"tarvex release 1.0: lower case", "tarvex release 1.0: lower case"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(abbrev_format_release(c.text)), c.want);
    }
}

// A name whose first label has a letter loses its domain, and a ":/path" suffix is kept after the
// short name. Dotted and IPv6 addresses come back unchanged.
TEST(Abbrev, ShortHostNames)
{
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"node1.example.org", "node1"},
        {"filer.lab.example.org:/vol/vol0", "filer:/vol/vol0"},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.1:/vol/vol0", "10.0.0.1:/vol/vol0"},
        {"localhost", "localhost"},
        {"123.example.org", "123.example.org"},  // no letter before the dot
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},  // an address, not a name
        {"fe80::a:1.2.3.4", "fe80::a:1.2.3.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(abbrev_format_host(c.text)), c.want);
    }
}

// Amounts get two decimals and comma groups of three. -0.001 rounds to "0.00" with no minus sign,
// 999.994 rounds down, and 1e18 is written out in full.
TEST(Abbrev, Currency)
{
    struct Case {
        double amount;
        const char* want;
    } cases[] = {
        {0, "0.00"},
        {-0.001, "0.00"},
        {999.994, "999.99"},
        {1000, "1,000.00"},
        {1234567.891, "1,234,567.89"},
        {-98765.4, "-98,765.40"},
        {1e18, "1,000,000,000,000,000,000.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(take(abbrev_format_currency(c.amount)), c.want);
    }
}
