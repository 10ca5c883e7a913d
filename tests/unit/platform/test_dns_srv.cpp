// SRV answers as the resolver hands them over: hand-built messages with
// good and bad records.
#include "platform/dns_srv.h"

#include <arpa/nameser.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the low 16 bits of v high byte first, the network byte order of DNS fields; port 8181
// (0x1FF5) becomes the bytes 0x1F, 0xF5.
void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v & 0xff));
}

// Writes name as DNS labels: each dot-separated piece is preceded by its length and a zero byte
// ends the name, so "ab.c" becomes 2 'a' 'b' 1 'c' 0. An empty name writes only the zero byte,
// which is the root name.
void put_name(Bytes& b, const std::string& name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<unsigned char>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// Each record's defaults make a well-formed IN-class SRV answer, so a test changes only the one
// field that makes a record unusable.
struct Record {
    unsigned type = ns_t_srv;
    unsigned klass = ns_c_in;
    std::string target = "mgr.corp.example";
    unsigned port = 8181;
    // A value below the real length cuts the target name short. A value above it asks the parser
    // to read past the end of the message.
    int rdlen_override = -1;  // written instead of the real length
};

// Builds a whole response. The six header words come first, and the fourth gives the answer count.
// Then comes the one question for the SRV name, and then each record with priority 1, weight 5, a
// TTL of 60 and the record's own port and target.
Bytes message(const std::vector<Record>& records)
{
    Bytes b;
    put16(b, 0x1234);
    put16(b, 0x8180);
    put16(b, 1);
    put16(b, static_cast<unsigned>(records.size()));
    put16(b, 0);
    put16(b, 0);
    put_name(b, "pm._tcp.corp.example");
    put16(b, ns_t_srv);
    put16(b, ns_c_in);
    for (const Record& r : records) {
        put16(b, 0xc00c);  // the question's name
        put16(b, r.type);
        put16(b, r.klass);
        // This word and the next form the 32-bit TTL, which is 60.
        put16(b, 0);
        put16(b, 60);
        // The data is built in its own buffer first, because its length has to be written before
        // the data itself.
        Bytes data;
        put16(data, 1);
        put16(data, 5);
        put16(data, r.port);
        put_name(data, r.target);
        put16(b, r.rdlen_override >= 0 ? static_cast<unsigned>(r.rdlen_override)
                                       : static_cast<unsigned>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}

}  // namespace

// The A record and the chaos-class record are skipped. good is the first usable answer, so it must
// win over the default record after it, whose target and port differ.
TEST(DnsSrv, FirstUsableRecordWins)
{
    Record a;
    a.type = ns_t_a;
    Record chaos;
    chaos.klass = ns_c_chaos;
    Record good;
    good.target = "second.corp.example";
    good.port = 9000;
    const Bytes m = message({a, chaos, good, Record{}});
    dns_srv_record_t r{};
    ASSERT_EQ(dns_srv_parse(m.data(), m.size(), &r), 1);
    EXPECT_STREQ(r.ds_target, "second.corp.example");
    EXPECT_EQ(r.ds_port, 9000);
    EXPECT_EQ(r.ds_priority, 1);
    EXPECT_EQ(r.ds_weight, 5);
}

// Each bad case must give 0. The cases are data cut short by a small length, a root target, a
// target with a space and '!', a length running past the message, five bytes that are too short
// for a header, and no bytes at all.
TEST(DnsSrv, BadAnswersMakeNoRecord)
{
    Record short_data;
    short_data.rdlen_override = 5;
    Record root;
    root.target = "";
    Record odd;
    odd.target = "bad host!.example";
    Record past_end;
    past_end.rdlen_override = 400;
    const std::vector<Bytes> cases = {
        message({short_data}), message({root}), message({odd}),
        message({past_end}),   Bytes(5, 0),     Bytes(),
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        dns_srv_record_t r{};
        EXPECT_EQ(dns_srv_parse(cases[i].data(), cases[i].size(), &r), 0) << i;
    }
    // Cut short anywhere: never a record read past the end.
    const Bytes whole = message({Record{}});
    // Every proper prefix of a valid one-answer message, from zero bytes to one byte short of the
    // whole, must be rejected.
    for (size_t n = 0; n < whole.size(); ++n) {
        dns_srv_record_t r{};
        EXPECT_EQ(dns_srv_parse(whole.data(), n, &r), 0) << n;
    }
}

TEST(DnsSrv, PlainHostNames)
{
    EXPECT_TRUE(dns_srv_plain_host_name("mgr-1.corp_x.example"));
    EXPECT_FALSE(dns_srv_plain_host_name("."));
    EXPECT_FALSE(dns_srv_plain_host_name(""));
    EXPECT_FALSE(dns_srv_plain_host_name("a b"));
    // Hyphens and underscores pass. The root, the empty name, spaces and backslash escapes fail.
    EXPECT_FALSE(dns_srv_plain_host_name("a\\.b"));
}
