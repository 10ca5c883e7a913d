// The storage-management service's side of the SAN plugin that needs no
// peer: the reply decoder, result-code messages, product versions, record
// layouts by interface version, the testparm parser and local host names.
// The exchanges with a live peer are tested end to end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cifs.h"
#include "platform/sysinfo.h"
#include "qlsvc_reply.h"
#include "qlsvc_service.h"
#include "support.h"
#include "vdisk_records.h"

using namespace fabric;

namespace {

// Decodes an encoded query-style string into a new case-sensitive table, the same shape each reply
// record takes; the caller owns the table through StabPtr.
StabPtr record(const char* encoded)
{
    StabPtr t(stab_new2(STAB_CASE_SENSITIVE, nullptr));
    stab_decode(t.get(), encoded);
    return t;
}

// Returns "<absent>" for a missing key, so a test can tell a missing field from one present with
// an empty value, as "c=" is.
std::string get(stab_t* t, const char* key)
{
    const char* v = stab_get_def(t, key, nullptr);
    return v ? v : "<absent>";
}

}  // namespace

// The smallest reply is a code line followed by the empty line that ends a reply, with no records
// between them.
TEST(QlsvcReply, DecodesWellFormedReplies)
{
    QlsvcReply reply;
    ASSERT_TRUE(qlsvc_decode_reply("0\n\n", &reply));
    EXPECT_EQ(0u, reply.code);
    EXPECT_TRUE(reply.records.empty());
    // The code may be written in hexadecimal. Each nonempty line after it is one record, and its
    // values are percent-decoded, so "%20" becomes a space.
    ASSERT_TRUE(qlsvc_decode_reply("0x80040201\na=1&b=x%20y\nc=\n\n", &reply));
    EXPECT_EQ(0x80040201u, reply.code);
    ASSERT_EQ(2u, reply.records.size());
    EXPECT_EQ("x y", get(reply.records[0].get(), "b"));
    EXPECT_EQ("", get(reply.records[1].get(), "c"));
    // 4294967295 is the largest value that fits in 32 bits, so it is the last code accepted; one
    // more is refused in the next test.
    ASSERT_TRUE(qlsvc_decode_reply("4294967295\n\n", &reply));
    EXPECT_EQ(4294967295u, reply.code);
}

TEST(QlsvcReply, RefusesMalformedReplies)
{
    // Each text breaks one rule: no ending empty line, a sign, a code past 32 bits, a bare "0x", a
    // line that is not a record, text after the end, or a leading space. The last holds a NUL byte
    // inside a record value; it is built with an explicit length of 7 so the NUL stays in the
    // view.
    const std::string_view bad[] = {
        "", "\n\n", "0\n", "0", "x\n\n", "-1\n\n", "+1\n\n", "4294967296\n\n", "0x\n\n",
        "0x100000000\n\n", "0\nnot a record\n\n", "0\n\n\n", "0\n\nextra", " 0\n\n",
        std::string_view("0\na=\0\n\n", 7),
    };
    for (const auto& text : bad) {
        QlsvcReply reply;
        EXPECT_FALSE(qlsvc_decode_reply(text, &reply)) << text;
    }
    // With no empty line yet, the reply is incomplete and no end is found.
    EXPECT_FALSE(qlsvc_reply_end("0\na=1\n"));
    // The end is the offset just past the empty line: "0\n" is 2 bytes, "a=1\n" is 4 more and the
    // empty line is 1, giving 7. That leaves "more" for the next reply.
    EXPECT_EQ(7u, *qlsvc_reply_end("0\na=1\n\nmore"));
}

TEST(QlsvcMessages, TextsByFacility)
{
    // Keys may be hexadecimal or decimal, and spaces around "=" are dropped. A comment line, a
    // line with no "=" and an empty text do not stop the load.
    qlsvc_load_messages("# the service's messages\n0x80040201 = The disk is in use.\n"
                        "2147746306=Second text\nbroken line\n0x80040203 =\n");
    EXPECT_EQ("The disk is in use.", qlsvc_message(0x80040201u));
    // 2147746306 is 0x80040202 written in decimal, so both spellings reach the same code.
    EXPECT_EQ("Second text", qlsvc_message(0x80040202u));
    // 0x80040203 is 2147746307, which is what a code with no text falls back to.
    EXPECT_EQ("2147746307", qlsvc_message(0x80040203u));  // an empty text is no text
    EXPECT_EQ("2147746308", qlsvc_message(0x80040204u));  // not in the library
    // A code made from an errno maps back to the system's text for that errno.
    EXPECT_EQ("Connection refused", qlsvc_message(qlsvc_from_errno(ECONNREFUSED)));
    EXPECT_EQ("Connection timed out", qlsvc_message(qlsvc_from_errno(ETIMEDOUT)));
    EXPECT_EQ(std::to_string(0x8007fff0u), qlsvc_message(0x8007fff0u));  // no such errno
    // 0x80004005 is 2147500037. Codes outside the loaded texts and the errno-based range also fall
    // back to decimal.
    EXPECT_EQ("2147500037", qlsvc_message(0x80004005u));  // another facility
}

TEST(QlsvcVersion, ParsesFourNumbers)
{
    unsigned v[4];
    ASSERT_TRUE(qlsvc_parse_version("2.1.0.585", v));
    EXPECT_EQ(585u, v[3]);
    // Refused: fewer or more than four parts, an empty part, letters, a part of 70000, and text
    // trailing the digits.
    for (const char* bad : {"", "2.1.0", "2.1.0.585.1", "2..0.1", "a.b.c.d", "2.1.0.70000", "2.1.0.5x"})
        EXPECT_FALSE(qlsvc_parse_version(bad, v)) << bad;
}

TEST(VdiskRecords, LayoutsByInterfaceVersion)
{
    // Filer names appear from interface version 3 on, and the size arrives in two halves up to
    // version 4, so versions 3 and 4 have both.
    for (unsigned version = 2; version <= 8; ++version) {
        QlsvcInterface i;
        i.version = version;
        const RecordLayout layout = vdisk_layout(i);
        EXPECT_EQ(version >= 3, layout.filer_name) << version;
        EXPECT_EQ(version <= 4, layout.split_size) << version;
    }
    // The newer flag yields the latest layout: filer name present and size whole.
    QlsvcInterface newer;
    newer.newer = true;
    EXPECT_TRUE(vdisk_layout(newer).filer_name);
    EXPECT_FALSE(vdisk_layout(newer).split_size);
}

TEST(VdiskRecords, DiskRecordsDecodeStrictly)
{
    const char* full =
        "Type=1&UncPath=%5C%5Cf%5Cv%5Cd1&FilerPath=%2Fvol%2Fv&FilerName=filer1&SerialNumber=SN%201"
        "&Snapshot=0&SnapPath=&Shared=1&MirrorSource=0&ScsiPort=3&Bus=0&TargetId=1&Lun=7&ReadOnly=0"
        "&SizeHigh=1&SizeLow=5&Size=8589934597&Mount.0=E%3A&Mount.1=F%3A%5Cm";
    // The wire record carries both size forms. SizeHigh 1 and SizeLow 5 combine to 1 * 4294967296
    // + 5 = 4294967301, while Size holds 8589934597 directly.
    StabPtr wire = record(full);
    // The version-2 shape has no filer name and a split size, so the size must come from the
    // halves, giving 4294967301, not from Size.
    StabPtr v2 = vdisk_decode_disk(wire.get(), {false, true});
    ASSERT_TRUE(v2);
    EXPECT_EQ("<absent>", get(v2.get(), "vdisk filer name"));
    EXPECT_EQ("4294967301", get(v2.get(), "vdisk disk size"));
    // With the newest shape the single Size field is used, and the type code 1 is shown as "LUN".
    StabPtr v8 = vdisk_decode_disk(wire.get(), {true, false});
    ASSERT_TRUE(v8);
    EXPECT_EQ("LUN", get(v8.get(), "vdisk type"));
    // Backslashes arrive as %5C and come out as single characters.
    EXPECT_EQ("\\\\f\\v\\d1", get(v8.get(), "vdisk UNC path"));
    EXPECT_EQ("filer1", get(v8.get(), "vdisk filer name"));
    EXPECT_EQ("SN 1", get(v8.get(), "vdisk serial number"));
    EXPECT_EQ("8589934597", get(v8.get(), "vdisk disk size"));
    EXPECT_EQ("7", get(v8.get(), "vdisk LUN"));
    EXPECT_EQ("", get(v8.get(), "vdisk backed by snap path"));
    EXPECT_EQ("1", get(v8.get(), "vdisk shared"));
    // Mount.0 and Mount.1 become one list in index order.
    array_t* mounts = table_list(v8.get(), "vdisk mounts");
    ASSERT_EQ(2, list_size(mounts));
    EXPECT_STREQ("F:\\m", static_cast<const char*>(list_item(mounts, 1)));

    // The last add leaves Type at 9, a code with no name. It decodes to "Unknown" rather than
    // making the record malformed.
    StabPtr type = record("Type=0");
    stab_merge(type.get(), wire.get());
    stab_add(type.get(), "Type", "9");
    EXPECT_EQ("Unknown", get(vdisk_decode_disk(type.get(), {true, false}).get(), "vdisk type"));

    // A field missing or out of form makes the record malformed.
    const std::pair<const char*, const char*> broken[] = {
        {"Lun", "-1"}, {"Shared", "yes"}, {"Size", "1e3"}, {"ScsiPort", "4294967296"}, {"Type", ""}};
    // Each pair overwrites one field of the full record: a negative LUN, a word for a flag, an
    // exponent in the size, a port past 32 bits, and an empty type.
    for (const auto& [key, value] : broken) {
        StabPtr t = record(full);
        stab_add(t.get(), key, value);
        EXPECT_FALSE(vdisk_decode_disk(t.get(), {true, false})) << key;
    }
    StabPtr missing = record(full);
    stab_remove(missing.get(), "FilerName");
    EXPECT_FALSE(vdisk_decode_disk(missing.get(), {true, false}));
    // The same record passes when the layout does not call for a filer name.
    EXPECT_TRUE(vdisk_decode_disk(missing.get(), {false, false}));
}

TEST(VdiskRecords, SystemInformation)
{
    // Node.2 is absent, so Node.3 is never read.
    StabPtr wire = record(
        "Clustered=1&ClusterName=clu&FileVersionMS=393218&FileVersionLS=65539"
        "&Node.0.Name=n1&Node.0.MPIO=1&Node.0.DriveMask=12&Node.1.Name=n2&Node.1.MPIO=0"
        "&Node.1.DriveMask=0&Node.3.Name=skipped&Group.0.Name=g&Group.0.Active=1");
    StabPtr info = vdisk_decode_system_info(wire.get());
    ASSERT_TRUE(info);
    // Each version field holds two numbers: 393218 is 6 * 65536 + 2 and 65539 is 1 * 65536 + 3,
    // giving 6.2.1.3.
    EXPECT_EQ("6.2.1.3", get(info.get(), "sysinfo file version"));
    EXPECT_EQ("1", get(info.get(), "sysinfo clustered"));
    array_t* nodes = table_list(info.get(), "sysinfo nodes");
    ASSERT_EQ(2, list_size(nodes));  // numbering ends at the first gap
    EXPECT_EQ("12", get(static_cast<stab_t*>(list_item(nodes, 0)), "node drive letter mask"));
    EXPECT_EQ(1, list_size(table_list(info.get(), "sysinfo groups")));
    // An MPIO value of 2 makes the whole record refused, where 1 and 0 were accepted.
    stab_add(wire.get(), "Node.1.MPIO", "2");
    EXPECT_FALSE(vdisk_decode_system_info(wire.get()));
}

TEST(Cifs, TestparmSectionsWithPaths)
{
    // Only named sections with a path line become shares. [global] is skipped despite its path and
    // [homes] has none. The path key matches without regard to case, "[broken" lacks its bracket,
    // "[]" has no name, and the last section needs no final newline.
    const auto shares = cifs_parse_testparm(
        "# Global parameters\n[global]\n\tpath = /not/a/share\n\tworkgroup = WG\n\n"
        "[homes]\n\tbrowseable = No\n\n[Public Data]\n\tPATH = /srv/public data\n\tread only = No\n"
        "[printers]\n\tpath = /var/tmp\n[broken\n\tpath = /x\n[]\n\tpath=/y\n"
        "[last]\npath=/srv/last");
    ASSERT_EQ(3u, shares.size());
    EXPECT_EQ(CifsShare("Public Data", "/srv/public data"), shares[0]);
    EXPECT_EQ(CifsShare("printers", "/var/tmp"), shares[1]);
    EXPECT_EQ(CifsShare("last", "/srv/last"), shares[2]);
    EXPECT_TRUE(cifs_parse_testparm("").empty());
    // A text of bare brackets has no section header and yields nothing.
    EXPECT_TRUE(cifs_parse_testparm(std::string(100, '[')).empty());
}

TEST(Cifs, LocalHostNames)
{
    char name[256], fqdn[256];
    sysinfo_node_name(name, sizeof name);
    sysinfo_fqdn(fqdn, sizeof fqdn);
    std::string upper = name;
    // An upper-case copy of the node name, since a match ignores case.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const std::string& local : {std::string(name), upper, std::string(fqdn),
                                     std::string("LocalHost"), std::string("127.0.0.1")
                                     })
        EXPECT_TRUE(cifs_is_local_host(local)) << local;
    // A name that only begins with localhost is not local, and neither is an empty name.
    for (const char* remote : {"", "filer.example.invalid", "192.0.2.1", "localhost.evil"})
        EXPECT_FALSE(cifs_is_local_host(remote)) << remote;
}

// The fuzzers' seeds and every input they ever found decode or are refused
// without harm.
TEST(FabricFuzzInputs, CorporaAndRegressionsReplay)
{
    // The records of each decoded reply also go through the disk decoder, the path a real reply
    // takes; only that nothing goes wrong is checked.
    const auto replies = tvx_test::fuzz_inputs("qlsvc_reply");
    for (const auto& input : replies) {
        QlsvcReply reply;
        if (qlsvc_decode_reply(input.bytes, &reply))
            for (const auto& r : reply.records) vdisk_decode_disk(r.get(), {true, false});
    }
    const auto listings = tvx_test::fuzz_inputs("cifs_testparm");
    // Any share the parser returns must have a nonempty path.
    for (const auto& input : listings)
        for (const auto& share : cifs_parse_testparm(input.bytes)) EXPECT_FALSE(share.second.empty());
    // Fails if neither corpus was found, so the replay cannot pass while checking nothing.
    EXPECT_FALSE(replies.empty() && listings.empty());
}
