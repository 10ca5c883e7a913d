// String tables: order of keys, key handling, typed values, the URL text
// form, settings files and sorting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "support.h"

namespace {

// Owns a table for the length of a test.
struct Table {
    // Tests that delete the table themselves set t to null beforehand, so the destructor then
    // passes null to stab_delete.
    stab_t* t;
    // No initial pairs: the null ends the key/value list at once.
    explicit Table(int flags = 0) : t(stab_new2(flags, nullptr)) {}
    ~Table() { stab_delete(t); }
    // Lets a Table be passed directly to any library call that takes a stab_t*.
    operator stab_t*() const { return t; }
};

// Owns a new string returned by the library.
struct Text {
    // Owned string, released with pool_default_free when the Text goes out of scope.
    char* s;
    explicit Text(char* text) : s(text) {}
    ~Text() { pool_default_free(s); }
    // Maps null to "(null)" so a failing comparison prints a readable value instead of building a
    // std::string from a null pointer.
    std::string str() const { return s ? s : "(null)"; }
};

// Collects keys through the stab_first/stab_next iterator in iteration order until a null key ends
// the walk.
std::vector<std::string> keys_in_order(stab_t* table)
{
    std::vector<std::string> keys;
    stab_iter_t iter;
    for (const char* k = stab_first(table, &iter); k; k = stab_next(table, &iter))
        keys.push_back(k);
    return keys;
}

// Decoding a text adds its keys in text order, which reverses keys sharing
// a bucket; compare key sets where only the contents matter.
std::vector<std::string> sorted_keys(stab_t* table)
{
    std::vector<std::string> keys = keys_in_order(table);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// stab_encode_url writes into the caller's buffer, growing it as needed, and returns that buffer;
// the result is copied into a std::string before the buffer is freed.
std::string encode_url(const std::string& in)
{
    char* buf = nullptr;
    size_t size = 0;
    std::string out = stab_encode_url(in.c_str(), &buf, &size);
    pool_default_free(buf);
    return out;
}

// Same pattern as encode_url: decode into a scratch buffer, copy it out, free it.
std::string decode_url(const std::string& in)
{
    char* buf = nullptr;
    size_t size = 0;
    std::string out = stab_decode_url(in.c_str(), &buf, &size);
    pool_default_free(buf);
    return out;
}

}  // namespace

// The order of keys is that of the 101 buckets (weighted 16-bit hash of the
// first 128 bytes, lower-cased, bytes signed), each chain newest first.  The
// expected order was worked out by hand from that rule.
TEST(Stab, IterationFollowsBucketsAndNewestFirstInABucket)
{
    Table t;
    // a128 gives two keys whose first 128 bytes are the same, so they hash alike and share a
    // bucket even though they differ after that.
    const std::string a128(128, 'a');
    for (const std::string& k :
         {std::string("key0"), std::string("key43"), std::string("Host"), std::string("key1"),
          std::string("key113"), std::string("\xc3\xa9"), std::string("key53"),
          std::string("key37"), a128 + "zz", a128 + "yy"}) {
        // stab_add returns 0 on success, here for each of the ten new keys.
        ASSERT_EQ(0, stab_add(t, k.c_str(), "v"));
    }
    // buckets: key37 8 | key113 key43 key0 68 | e-acute 69 | key53 key1 79 |
    // a*128yy a*128zz 84 (only the first 128 bytes are hashed) | Host 94
    std::vector<std::string> expected = {"key37", "key113", "key43",     "key0",      "\xc3\xa9",
                                         "key53", "key1",   a128 + "yy", a128 + "zz", "Host"};
    EXPECT_EQ(expected, keys_in_order(t));
    EXPECT_EQ(10, stab_size(t));

    // Replacing a value keeps the entry where it is; removing one keeps the
    // others in order.
    ASSERT_EQ(0, stab_add(t, "KEY0", "new"));
    ASSERT_EQ(0, stab_remove(t, "key43"));
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(expected, keys_in_order(t));
    EXPECT_STREQ("new", stab_get(t, "key0"));
}

TEST(Stab, KeysIgnoreCaseUnlessCreatedCaseSensitive)
{
    Table folded;
    stab_add(folded, "Name", "first");
    // A second add under another spelling replaces the value, but the stored key keeps the first
    // spelling, "Name".
    stab_add(folded, "NAME", "second");
    EXPECT_EQ(1, stab_size(folded));
    EXPECT_STREQ("Name", stab_key(folded, "name"));
    EXPECT_STREQ("second", stab_get(folded, "nAmE"));

    Table exact(STAB_CASE_SENSITIVE);
    stab_add(exact, "Name", "first");
    stab_add(exact, "NAME", "second");
    EXPECT_EQ(2, stab_size(exact));
    EXPECT_STREQ("first", stab_get(exact, "Name"));
    EXPECT_EQ(nullptr, stab_key(exact, "name"));
    // stab_remove returns 0 when it removes an entry and 2 when no key matches. With exact
    // matching, "name" matches neither entry.
    EXPECT_EQ(2, stab_remove(exact, "name"));
}

// Keys and values below 32 bytes are held inside the entry, longer ones on
// the heap; values that move between the two must never read stale.
TEST(Stab, ShortAndLongKeysAndValuesAcrossTheInlineLimit)
{
    Table t;
    const std::string k31(31, 'k'), k32(32, 'k'), k33(33, 'k');
    const std::string v31(31, 'v'), v32(32, 'v'), big(5000, 'x');
    // k31 and v31 are short enough to sit inside the entry; the 32 and 33-byte keys and values and
    // the 5000-byte value go to the heap.
    stab_add(t, k31.c_str(), v31.c_str());
    stab_add(t, k32.c_str(), v32.c_str());
    stab_add(t, k33.c_str(), big.c_str());
    EXPECT_EQ(v31, stab_get(t, k31.c_str()));
    EXPECT_EQ(v32, stab_get(t, k32.c_str()));
    EXPECT_EQ(big, stab_get(t, k33.c_str()));
    // Thirty-two 'K's find the all-'k' key ignoring case, and stab_key returns the spelling that
    // was stored.
    EXPECT_EQ(k32, stab_key(t, std::string(32, 'K').c_str()));

    // long -> short -> long -> empty
    stab_add(t, k33.c_str(), "short");
    EXPECT_STREQ("short", stab_get(t, k33.c_str()));
    stab_add(t, k33.c_str(), v32.c_str());
    EXPECT_EQ(v32, stab_get(t, k33.c_str()));
    stab_add(t, k33.c_str(), "");
    EXPECT_STREQ("", stab_get(t, k33.c_str()));
    // The values went from heap to inline, back to heap, then to empty, yet the table still holds
    // three keys: replacing a value never adds an entry.
    EXPECT_EQ(3, stab_size(t));
}

TEST(Stab, CreationAddsPairsUpToTheFirstNull)
{
    // stab_new reads key/value pairs until a null, and the keys are case-folded, so "B" finds "b".
    stab_t* t = stab_new("a", "1", "b", "2", nullptr);
    EXPECT_EQ(2, stab_size(t));
    EXPECT_STREQ("2", stab_get(t, "B"));
    stab_delete(t);

    // The list stops at the first null, which is the value for "c". Only "a" is added; "c", "d"
    // and "4" are never used.
    t = stab_new2(STAB_CASE_SENSITIVE, "a", "1", "c", nullptr, "d", "4", nullptr);
    EXPECT_EQ(1, stab_size(t));
    stab_delete(t);

    // A pool deletes its table, and a referenced table outlives one delete.
    pool_t* pool = pool_new();
    // stab_pnew registers the table on the pool, and stab_reference adds a reference. The pool's
    // delete then drops one reference, and the table lives on until held is deleted.
    t = stab_pnew(pool, "x", "1", nullptr);
    stab_t* held = stab_reference(t);
    pool_delete(pool);
    EXPECT_STREQ("1", stab_get(held, "x"));
    stab_delete(held);
}

TEST(Stab, TypedAddersWriteText)
{
    Table t;
    // Each typed adder stores decimal text. stab_addb stores 1 for any nonzero value and 0 for
    // zero. stab_addw converts UTF-16 to UTF-8, turning the surrogate pair for U+1F600 into four
    // bytes, and stab_getw converts back.
    stab_addn(t, "n", -42);
    stab_addu(t, "u", 4000000000u);
    stab_addl(t, "l", INT64_MIN);
    stab_addlu(t, "lu", UINT64_MAX);
    stab_addd(t, "d", 0.5);
    stab_addb(t, "b", 7);
    stab_addb(t, "nb", 0);
    stab_addw(t, "w", u"gr\u00fc\u00df \U0001F600");
    EXPECT_STREQ("-42", stab_get(t, "n"));
    EXPECT_STREQ("4000000000", stab_get(t, "u"));
    EXPECT_STREQ("-9223372036854775808", stab_get(t, "l"));
    EXPECT_STREQ("18446744073709551615", stab_get(t, "lu"));
    EXPECT_STREQ("0.5", stab_get(t, "d"));
    EXPECT_STREQ("1", stab_get(t, "b"));
    EXPECT_STREQ("0", stab_get(t, "nb"));
    EXPECT_STREQ("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", stab_get(t, "w"));
    EXPECT_EQ(std::u16string(u"gr\u00fc\u00df \U0001F600"), stab_getw(t, "w"));
}

TEST(Stab, TypedGettersParseUpToTheFirstBadCharacter)
{
    struct Case {
        const char* text;
        int n;
        int64_t l;
        double d;
    };
    // Integer reads stop at the first non-digit and give 0 when there is none. "0x1F" gives 0 as
    // an integer but 31 as a double, and "3.75e2x" gives 3 and 375. The int reader returns
    // INT32_MAX for 99999999999, which fits in int64_t.
    const Case cases[] = {
        {"12abc", 12, 12, 12.0},
        {" -7 ", -7, -7, -7.0},
        {"abc", 0, 0, 0.0},
        {"", 0, 0, 0.0},
        {"0x1F", 0, 0, 31.0},
        {"3.75e2x", 3, 3, 375.0},
        {"99999999999", INT32_MAX, 99999999999, 99999999999.0},
    };
    Table t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        stab_add(t, "k", c.text);
        EXPECT_EQ(c.n, stab_getn(t, "k"));
        EXPECT_EQ(c.l, stab_getl(t, "k"));
        EXPECT_DOUBLE_EQ(c.d, stab_getd(t, "k"));
    }
    // Unsigned reads: a sign wraps as strtoul does; values above the signed
    // 64-bit range come back intact.
    stab_add(t, "k", "-1");
    // "-1" read as unsigned 32-bit wraps to UINT32_MAX.
    EXPECT_EQ(UINT32_MAX, stab_getu(t, "k"));
    stab_addlu(t, "k", UINT64_MAX - 1);
    EXPECT_EQ(UINT64_MAX - 1, stab_getlu(t, "k"));

    // Defaults: missing key and null table.
    EXPECT_EQ(5, stab_getn_def(t, "missing", 5));
    EXPECT_EQ(9u, stab_getu_def(nullptr, "k", 9));
    EXPECT_STREQ("", stab_get(nullptr, "k"));
    EXPECT_STREQ("dflt", stab_get_def(t, "missing", "dflt"));
    EXPECT_EQ(std::u16string(u""), stab_getw(t, "missing"));
    EXPECT_EQ(1, stab_getb_def(t, "missing", 1));
}

TEST(Stab, BooleansFalseOnlyForTheKnownFalseTexts)
{
    // Falsehood is decided by the text, not by its number. "0" and a long run of zeros are false,
    // while "00" and "0x0" are true; case does not matter ("OFF", "False"). Any other text,
    // including "true " and "nope", is true.
    const char* falses[] = {"",     "0",    "00000000000000", "no",       "OFF",    "False",
                            "down", "NULL", "(null)",         "Disabled", "deleted"};
    const char* trues[] = {"yes", "2", "0x0", "00", "1", "on", "true ", "nope"};
    Table t;
    for (const char* v : falses) {
        stab_add(t, "b", v);
        EXPECT_EQ(0, stab_getb(t, "b")) << '"' << v << '"';
    }
    for (const char* v : trues) {
        stab_add(t, "b", v);
        EXPECT_EQ(1, stab_getb(t, "b")) << '"' << v << '"';
    }
}

// Pointers go through text in full, so a 64-bit address is not truncated.
TEST(Stab, PointersRoundTripAndTheirDestructorsRunOnce)
{
    // Static so the lambda can use it without capturing, which lets the lambda convert to the
    // plain function pointer stab_addp_ref expects.
    static std::vector<void*> destroyed;
    destroyed.clear();
    auto record = [](void* p) { destroyed.push_back(p); };

    int objects[3];
    // An address wider than 32 bits, so any narrowing on the way through text would show up.
    auto* high = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7fff12345678ULL));
    Table t;
    stab_addp(t, "plain", high);
    EXPECT_EQ(high, stab_getp(t, "plain"));

    stab_addp_ref(t, "a", &objects[0], record);
    stab_addp_ref(t, "a", &objects[1], record);  // replaces: destroys objects[0]
    stab_add(t, "a", "text");                    // replaces: destroys objects[1]
    stab_add(t, "a", "5");                       // no destructor any more
    stab_addp_ref(t, "z", nullptr, record);      // a zero value is never destroyed
    stab_addp_ref(t, "b", &objects[2], record);
    EXPECT_EQ(0, stab_remove(t, "b"));  // destroys objects[2]
    stab_addp_ref(t, "c", &objects[0], record);
    // Deleted here so the destructor calls can be checked; t.t is then nulled so Table does not
    // delete it again.
    stab_delete(t.t);  // destroys objects[0] again, once
    t.t = nullptr;
    // objects[0] appears twice because it was stored under "a" and later again under "c", and each
    // entry destroys it once.
    std::vector<void*> expected = {&objects[0], &objects[1], &objects[2], &objects[0]};
    EXPECT_EQ(expected, destroyed);
}

TEST(Stab, EncodeAndDecodeTheOneLineForm)
{
    Table t;
    // Encoding turns the space into "+" and "&" into "%26", so the separators inside the value
    // cannot split it.
    stab_add(t, "k", "a b&c");
    EXPECT_EQ("k=a+b%26c", Text(stab_encode(t)).str());

    Table d;
    // A key with no "=" gets the value "1"; both "+" and "%20" decode to a space.
    ASSERT_EQ(0, stab_decode(d, "a=1&b&c=x%20y+z"));
    EXPECT_STREQ("1", stab_get(d, "a"));
    EXPECT_STREQ("1", stab_get(d, "b"));
    EXPECT_STREQ("x y z", stab_get(d, "c"));

    // Only the first "=" splits; later ones belong to the value.  Empty
    // pieces add nothing; a later pair replaces an earlier one.
    Table e;
    ASSERT_EQ(0, stab_decode(e, "&q=a=b&&Q=c=d&&"));
    EXPECT_EQ(1, stab_size(e));
    EXPECT_STREQ("c=d", stab_get(e, "q"));
    // The later "Q" pair replaced the value, but the key keeps the spelling "q" from the first
    // pair.
    EXPECT_STREQ("q", stab_key(e, "Q"));

    // An empty value after a longer one stays empty.
    Table f;
    ASSERT_EQ(0, stab_decode(f, "long=abcdef&empty=&x=1"));
    // A null default still yields "", so "empty" exists with an empty value; it is not treated as
    // missing.
    EXPECT_STREQ("", stab_get_def(f, "empty", nullptr));
    EXPECT_STREQ("1", stab_get(f, "x"));

    Table empty;
    // An empty table encodes to null rather than to an empty string.
    EXPECT_EQ(nullptr, stab_encode(empty));
    EXPECT_EQ(0, stab_decode(empty, ""));
    EXPECT_EQ(0, stab_decode(empty, nullptr));
    EXPECT_EQ(0, stab_size(empty));
}

// Every byte value, the separators and UTF-8 survive encode then decode, in
// keys as well as values.
TEST(Stab, EncodedTablesRoundTripArbitraryBytes)
{
    std::string all;
    // Bytes 1 through 255; NUL is left out because keys and values are C strings.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    const std::string texts[] = {all,        "=&%+ ",          " lead and trail ",
                                 "%41%zz%4", "\xe2\x82\xac 5", std::string(70, '%') + "2"};
    // Keys keep their exact bytes, so each text stays a separate key from the others whatever
    // letters it contains.
    Table t(STAB_CASE_SENSITIVE);
    for (size_t i = 0; i < std::size(texts); ++i) {
        stab_add(t, texts[i].c_str(), texts[i].c_str());
        stab_add(t, ("v" + std::to_string(i)).c_str(), texts[i].c_str());
    }
    Text line(stab_encode(t));
    ASSERT_NE(nullptr, line.s);
    // The encoded line holds no whitespace, so it fits on one line of a settings file.
    EXPECT_EQ(nullptr, std::strpbrk(line.s, " \r\n\t"));

    Table back(STAB_CASE_SENSITIVE);
    ASSERT_EQ(0, stab_decode(back, line.s));
    // Decoding may add keys in another order within a bucket, so only the sorted key sets are
    // compared.
    EXPECT_EQ(sorted_keys(t), sorted_keys(back));
    for (size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(texts[i], stab_get(back, texts[i].c_str())) << i;
        EXPECT_EQ(texts[i], stab_get(back, ("v" + std::to_string(i)).c_str())) << i;
    }
}

TEST(Stab, UrlCodingOfSingleStrings)
{
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // Letters, digits and !()*-._~ pass unchanged; a space becomes "+"; reserved and control bytes
    // become upper-case %XX; bytes of 0x80 and above pass as they are.
    const Case cases[] = {
        {"", ""},
        {"AZaz09!()*-._~", "AZaz09!()*-._~"},
        {"a b", "a+b"},
        {"=&%+/?#\"'", "%3D%26%25%2B%2F%3F%23%22%27"},
        {"\t\r\n\x7f", "%09%0D%0A%7F"},
        {"\xc3\xa9", "\xc3\xa9"},  // high-bit bytes pass through
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, encode_url(c.plain));
        EXPECT_EQ(c.plain, decode_url(c.encoded));
    }
    // Lower-case hex decodes; a "%" that starts no escape is kept.
    EXPECT_EQ("\xab", decode_url("%ab"));
    EXPECT_EQ("100%", decode_url("100%"));
    EXPECT_EQ("%4", decode_url("%4"));
    // "%zz" is no escape and stays; "%2b" is one and decodes to "+".
    EXPECT_EQ("%zz+", decode_url("%zz%2b"));

    // One buffer serves many calls and grows as needed; null input is "".
    char* buf = nullptr;
    size_t size = 0;
    EXPECT_STREQ("", stab_encode_url(nullptr, &buf, &size));
    std::string big(3000, '&');
    // Each "&" becomes the three bytes "%26", so 3000 of them give 9000, and the shared buffer
    // grows to hold them.
    EXPECT_EQ(9000u, std::strlen(stab_encode_url(big.c_str(), &buf, &size)));
    EXPECT_STREQ("x", stab_decode_url("x", &buf, &size));
    // The length form keeps NUL bytes.
    size_t len = 0;
    // The length form decodes all 8 input bytes to "a", NUL, "b", NUL and reports a length of 4.
    ASSERT_NE(nullptr, stab_decode_url_n("a%00b%00", 8, &buf, &size, &len));
    EXPECT_EQ(std::string("a\0b\0", 4), std::string(buf, len));
    // Given a length, the encoder escapes the NUL as "%00" instead of stopping at it.
    EXPECT_STREQ("a%00b", stab_encode_url_n("a\0b", 3, &buf, &size));
    pool_default_free(buf);
}

TEST(Stab, TrimEncodedUrlEndsAtAStopCharacter)
{
    struct Case {
        const char* url;
        size_t length;
        const char* stops;
        const char* expected;
    };
    // The result ends just after the last stop within the length. With null stops, "+" and "%20"
    // count; with "", an escaped newline still does. For "one+two%20three" at 9 the escape "%2" is
    // cut, so it is dropped whole and the cut falls back to the "+" after "one".
    const Case cases[] = {
        {"one+two+three", 9, nullptr, "one+two+"},
        {"one+two+three", 13, nullptr, "one+two+three"},  // fits: unchanged
        {"one+two+three", 8, nullptr, "one+two+"},        // cut right after a stop
        {"a%0Abcdef", 6, "", "a%0A"},                     // escaped newline is a stop
        {"one+two%20three", 10, nullptr, "one+two%20"},   // an escaped space is a stop
        {"one+two%20three", 9, nullptr, "one+"},          // a cut escape is dropped whole
        {"abc,def,ghi", 9, ",", "abc,def,"},
        {"abcdefgh", 4, nullptr, ""},  // no stop at all
        {"a%2", 2, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string buf = c.url;
        EXPECT_STREQ(c.expected, stab_trim_encoded_url(buf.data(), c.length, c.stops));
    }
}

TEST(Stab, MatchKeysWithRegularExpressions)
{
    Table t;
    // Matching ignores case: "-port$" matches "-Port" and "PASSWORD" matches "Password". Expected
    // lists come from keys_in_order, so they do not depend on bucket layout.
    for (const char* k : {"HTTP-Port", "HTTPS-Port", "PLX-Port", "Admin-Password", "port"})
        stab_add(t, k, "1");
    struct Case {
        const char* re;
        std::vector<std::string> expected;  // in table order
    };
    std::vector<std::string> order = keys_in_order(t);
    auto in_order = [&](std::vector<std::string> want) {
        std::vector<std::string> out;
        for (const std::string& k : order)
            if (std::find(want.begin(), want.end(), k) != want.end()) out.push_back(k);
        return out;
    };
    const Case cases[] = {
        {"-port$", in_order({"HTTP-Port", "HTTPS-Port", "PLX-Port"})},
        {"^https?-", in_order({"HTTP-Port", "HTTPS-Port"})},
        {"PASSWORD|^port$", in_order({"Admin-Password", "port"})},
        {"^nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.re);
        array_t* found = stab_match_keys(t, c.re, nullptr);
        ASSERT_NE(nullptr, found);
        std::vector<std::string> got;
        for (int i = 0; i < array_size(found); ++i)
            got.push_back(static_cast<const char*>(array_get(found, i)));
        EXPECT_EQ(c.expected, got);
        array_delete(found);
    }

    char* message = nullptr;
    // A bad pattern returns null and, when given somewhere to put it, a message the caller frees.
    // The message is the 31-character prefix "Invalid regular expression: (: " followed by a
    // reason.
    EXPECT_EQ(nullptr, stab_match_keys(t, "(", &message));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(0, std::strncmp(message, "Invalid regular expression: (: ", 31)) << message;
    EXPECT_GT(std::strlen(message), 31u);
    pool_default_free(message);
    // "[z-a]" is an invalid range; a null message pointer is accepted.
    EXPECT_EQ(nullptr, stab_match_keys(t, "[z-a]", nullptr));
}

TEST(Stab, WholeTableOperations)
{
    Table a;
    stab_add(a, "keep", "1");
    stab_add(a, "drop1", "");
    stab_add(a, "drop2", "");
    Table b;
    stab_add(b, "KEEP", "2");
    stab_add(b, "new", "3");

    // Merging copies b's pairs into a: "keep" takes the value 2 but keeps a's spelling. Merging a
    // table into itself returns 0 and changes nothing.
    EXPECT_EQ(0, stab_merge(a, b));
    EXPECT_STREQ("2", stab_get(a, "keep"));
    EXPECT_STREQ("keep", stab_key(a, "KEEP"));
    EXPECT_EQ(0, stab_merge(a, a));
    // stab_prune removes entries with empty values and returns how many it removed: drop1 and
    // drop2, then none on the second call.
    EXPECT_EQ(2, stab_prune(a));
    EXPECT_EQ(0, stab_prune(a));
    EXPECT_EQ(2, stab_size(a));

    // stab_keys returns new copies of the keys in table order, so the array is deleted separately
    // from the table.
    array_t* keys = stab_keys(a);
    ASSERT_EQ(2, array_size(keys));
    EXPECT_EQ(keys_in_order(a), (std::vector<std::string>{static_cast<char*>(array_get(keys, 0)),
                                                          static_cast<char*>(array_get(keys, 1))}));
    EXPECT_NE(stab_key(a, "keep"), array_get(keys, 0));  // copies, not the table's own
    array_delete(keys);

    std::string expected;
    for (const std::string& k : keys_in_order(a))
        expected += "\n" + k + " = \"" + stab_get(a, k.c_str()) + "\"";
    // Each entry appears as a newline, the key, " = " and the value in double quotes; an empty
    // table gives null.
    EXPECT_EQ(expected, Text(stab_debug_contents(a)).str());
    Table empty;
    EXPECT_EQ(nullptr, stab_debug_contents(empty));
    EXPECT_EQ(2, stab_remove(empty, "x"));
}

TEST(Stab, SortKeysByValueAndTablesByKey)
{
    Table t;
    stab_add(t, "b", "10");
    stab_add(t, "a", "9");
    stab_add(t, "c", "10");
    stab_add(t, "d", "apple");
    // The table is passed as the first extra argument and the order as the second. With 1, values
    // ascend and ties (b, c, both "10") go by key; -1 reverses both. 2 keeps values ascending but
    // puts c before b; -2 sorts values descending with b before c.
    auto sorted = [&](array_cmp2_fn cmp, intptr_t order) {
        array_t* keys = array_new(nullptr);
        for (const char* k : {"a", "b", "c"}) array_append(keys, const_cast<char*>(k));
        array_sort_2(keys, cmp, t.t, reinterpret_cast<void*>(order));
        std::string out;
        for (int i = 0; i < array_size(keys); ++i) out += static_cast<char*>(array_get(keys, i));
        array_delete(keys);
        return out;
    };
    // Numerically 9 < 10 = 10; as text "10" < "9".  Ties (b, c) by key.
    EXPECT_EQ("abc", sorted(stab_value_comparen, 1));
    EXPECT_EQ("cba", sorted(stab_value_comparen, -1));
    EXPECT_EQ("acb", sorted(stab_value_comparen, 2));
    EXPECT_EQ("bca", sorted(stab_value_comparen, -2));
    // Compared as text, "10" sorts before "9", so b and c come first, then a.
    EXPECT_EQ("bca", sorted(stab_value_compare, 1));
    EXPECT_EQ("abc", sorted(stab_value_compared, 1));
    EXPECT_EQ("abc", sorted(stab_value_comparel, 1));
    EXPECT_EQ("abc", sorted(stab_value_compareu, 1));

    stab_t* rows[] = {stab_new("n", "10", "s", "b", nullptr), stab_new("n", "9", "s", "B", nullptr),
                      stab_new("n", "-1", "s", "a", nullptr)};
    array_t* arr = array_new(nullptr);
    for (stab_t* r : rows) array_append(arr, r);
    // Sorts the rows by the value each holds under key; the same array is sorted in place on each
    // call.
    auto order_of = [&](array_cmp2_fn cmp, const char* key, intptr_t order) {
        array_sort_2(arr, cmp, const_cast<char*>(key), reinterpret_cast<void*>(order));
        std::string out;
        for (int i = 0; i < array_size(arr); ++i)
            out += stab_get(static_cast<stab_t*>(array_get(arr, i)), "n") + std::string(" ");
        return out;
    };
    EXPECT_EQ("-1 9 10 ", order_of(stab_comparen, "n", 1));
    EXPECT_EQ("10 9 -1 ", order_of(stab_comparel, "n", -1));
    EXPECT_EQ("-1 9 10 ", order_of(stab_compared, "n", 1));
    // As text: "-1" < "10" < "9".
    EXPECT_EQ("-1 10 9 ", order_of(stab_compare, "n", 1));            // as text
    // Byte order with case kept puts "B" before "a" before "b", so the rows come out 9, -1, 10.
    EXPECT_EQ("9 -1 10 ", order_of(stab_compare_with_case, "s", 1));  // "B" < "a" < "b"
    stab_t* x = rows[0];
    // The comparators take pointers to array elements; a table compared with itself gives 0.
    EXPECT_EQ(0, stab_compare(&x, &x, const_cast<char*>("s"), reinterpret_cast<void*>(1)));
    array_delete(arr);
    for (stab_t* r : rows) stab_delete(r);
}

// Each test gets a temporary directory; TearDown releases the table and message out-parameters, so
// a failed assertion leaves neither behind.
class StabFile : public ::testing::Test {
protected:
    tvx_test::TempDir dir;
    stab_t* table = nullptr;
    char* message = nullptr;
    void TearDown() override
    {
        stab_delete(table);
        pool_default_free(message);
    }
};

TEST_F(StabFile, ReadMergesLinesAndDropsComments)
{
    // "#" starts a comment to the end of the line, but "%23" is a literal "#". CRLF endings and
    // blank lines are accepted, and a final line without a newline is still read. The later a=2
    // replaces a=1, and the bare "d" gets "1".
    tvx_test::write_file(dir.file("s.conf"),
                         "# header comment\n"
                         "a=1 # note\n"
                         "b=x%23y&c=3\r\n"
                         "\n"
                         "a=2&d\n"
                         "last=no+newline");
    ASSERT_EQ(1, stab_read(&table, dir.path().c_str(), "s.conf", &message));
    ASSERT_NE(nullptr, table);
    EXPECT_STREQ("2", stab_get(table, "a"));
    EXPECT_STREQ("x#y", stab_get(table, "b"));
    EXPECT_STREQ("3", stab_get(table, "c"));
    EXPECT_STREQ("1", stab_get(table, "d"));
    EXPECT_STREQ("no newline", stab_get(table, "last"));
    EXPECT_EQ(5, stab_size(table));

    stab_delete(table);
    table = nullptr;
    tvx_test::write_file(dir.file("n.conf"), "a=1 # note\n");
    ASSERT_EQ(1, stab_read(&table, (dir.path() + "/").c_str(), "n.conf", &message));
    // The space before "#" stays in the value, giving "1 "; a directory path ending in "/" is
    // accepted.
    EXPECT_STREQ("1 ", stab_get(table, "a"));
}

TEST_F(StabFile, MissingOrEmptyFilesGiveNoTable)
{
    // An absent file, a missing directory, an empty name and an empty file all return 1, leave the
    // table null and set no message.
    EXPECT_EQ(1, stab_read(&table, dir.path().c_str(), "absent.conf", &message));
    EXPECT_EQ(nullptr, table);
    EXPECT_EQ(1, stab_read(&table, (dir.path() + "/no/such/dir").c_str(), "x", &message));
    EXPECT_EQ(1, stab_read(&table, dir.path().c_str(), "", &message));
    tvx_test::write_file(dir.file("empty"), "");
    EXPECT_EQ(1, stab_read(&table, dir.path().c_str(), "empty", &message));
    EXPECT_EQ(nullptr, table);
    EXPECT_EQ(nullptr, message);
}

// A settings file that exists but cannot be read must not pass for "no
// settings": the caller would go on to overwrite it.
TEST_F(StabFile, UnreadableFileIsAnError)
{
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
    // A directory in place of the file returns 0, leaves no table and gives a message naming it.
    EXPECT_EQ(0, stab_read(&table, dir.path().c_str(), "sub", &message));
    EXPECT_EQ(nullptr, table);
    ASSERT_NE(nullptr, message);
    EXPECT_NE(nullptr, std::strstr(message, "sub"));
}

TEST_F(StabFile, WriteThenReadRoundTrips)
{
    table = stab_new("name", "a b", "path", "/x&y=z", "empty", "", nullptr);
    ASSERT_EQ(1, stab_write(table, dir.path().c_str(), "w.conf", &message));
    Text line(stab_encode(table));
    // The file holds exactly the one-line encoded form followed by a newline.
    EXPECT_EQ(line.str() + "\n", tvx_test::read_file(dir.file("w.conf")));

    stab_t* back = nullptr;
    ASSERT_EQ(1, stab_read(&back, dir.path().c_str(), "w.conf", &message));
    EXPECT_EQ(sorted_keys(table), sorted_keys(back));
    EXPECT_STREQ("/x&y=z", stab_get(back, "path"));
    EXPECT_STREQ("", stab_get(back, "empty"));
    stab_delete(back);

    // Rewriting replaces the whole file and keeps its permissions.
    ASSERT_EQ(0, chmod(dir.file("w.conf").c_str(), 0640));
    stab_t* small = stab_new("k", "v", nullptr);
    // The rewrite replaces the whole contents, and the mode set just before, 0640, is still in
    // place afterwards.
    ASSERT_EQ(1, stab_write(small, dir.path().c_str(), "w.conf", &message));
    stab_delete(small);
    EXPECT_EQ("k=v\n", tvx_test::read_file(dir.file("w.conf")));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("w.conf").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(StabFile, WriteOfEmptyTableLeavesTheFileAlone)
{
    Table empty;
    // An empty or null table returns 1 without creating the file, and leaves an existing file
    // untouched.
    EXPECT_EQ(1, stab_write(empty, dir.path().c_str(), "e.conf", &message));
    EXPECT_EQ(1, stab_write(nullptr, dir.path().c_str(), "e.conf", &message));
    struct stat st;
    EXPECT_NE(0, stat(dir.file("e.conf").c_str(), &st));

    tvx_test::write_file(dir.file("keep.conf"), "old=1\n");
    EXPECT_EQ(1, stab_write(empty, dir.path().c_str(), "keep.conf", &message));
    EXPECT_EQ("old=1\n", tvx_test::read_file(dir.file("keep.conf")));
}

TEST_F(StabFile, WriteFailureIsReportedAndLeavesNoTemporaryFile)
{
    table = stab_new("k", "v", nullptr);
    std::string missing = dir.path() + "/no/such/dir";
    // Failure returns 0 with a message naming the full path; the caller frees it before reusing
    // the pointer.
    EXPECT_EQ(0, stab_write(table, missing.c_str(), "w.conf", &message));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("Failed to open " + missing + "/w.conf for writing.\n", std::string(message));
    pool_default_free(message);
    message = nullptr;
    EXPECT_EQ(0, stab_write(table, dir.path().c_str(), "", &message));
    EXPECT_NE(nullptr, message);

    // The target is a directory: the rename fails after the write.
    pool_default_free(message);
    message = nullptr;
    ASSERT_EQ(0, mkdir(dir.file("d.conf").c_str(), 0755));
    // Writing into the directory's place fails at the rename; the listing holds only d.conf, so
    // the temporary file written first was removed.
    EXPECT_EQ(0, stab_write(table, dir.path().c_str(), "d.conf", &message));
    EXPECT_NE(nullptr, message);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"d.conf"}, left);
}

// Each operation takes the table's lock, so writers and readers of
// different keys can share one table.
TEST(Stab, ConcurrentWritersAndReaders)
{
    Table t;
    std::vector<std::thread> threads;
    // Four writers each add 500 keys and remove the 250 odd-numbered ones, leaving 250 each plus
    // "shared": 1001 keys.
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&t, w] {
            for (int i = 0; i < 500; ++i) {
                std::string k = "w" + std::to_string(w) + "-" + std::to_string(i);
                stab_addn(t, k.c_str(), i);
                // No other thread touches this key, so reading it right after writing must give
                // back the value just written.
                EXPECT_EQ(i, stab_getn(t, k.c_str()));
                stab_addn(t, "shared", i);
                if (i % 2) stab_remove(t, k.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(4 * 250 + 1, stab_size(t));
}
