// iSCSI initiators from trees laid out as open-iscsi and the kernel do:
// class entries are relative links into devices/, sessions and
// connections lie below their host's device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "iscsi.h"
#include "iscsi_sysfs.h"
#include "support.h"
#include "xml/api_util.h"

using namespace fabric;
using tvx_test::ScopedEnv;
using tvx_test::TempDir;
using tvx_test::write_file;
namespace fs = std::filesystem;

namespace {

class IscsiTree {
public:
    // dir_ is declared before both ScopedEnv members, so it is built first and sys() and etc() are
    // valid in this initialiser list. Reordering the members would break this.
    IscsiTree() : sysfs_env_("TARVEX_SYSFS_ROOT", sys()), iscsi_env_("TARVEX_ISCSI_DIR", etc())
    {
        fs::create_directories(sys());
        fs::create_directories(etc());
    }
    std::string sys() const { return dir_.file("sys"); }
    std::string etc() const { return dir_.file("iscsi"); }

    void name_file(const std::string& text) { write_file(etc() + "/initiatorname.iscsi", text); }
    void iscsid_conf(const std::string& text) { write_file(etc() + "/iscsid.conf", text); }

    // One host writes two class entries under the same device directory and a module version.
    // Hosts that share a driver share its module directory.
    void host(int n, const std::string& driver, const std::string& state, const std::string& ip)
    {
        const std::string device = "devices/platform/host" + std::to_string(n);
        const std::string name = "host" + std::to_string(n);
        entry("iscsi_host", device + "/iscsi_host/" + name, {{"ipaddress", ip}});
        entry("scsi_host", device + "/scsi_host/" + name, {{"proc_name", driver}, {"state", state}});
        fs::create_directories(sys() + "/module/" + driver);
        write_file(sys() + "/module/" + driver + "/version", "2.0-873\n");
    }
    void session(int host, int sid, const std::string& target, const std::string& alias)
    {
        // The session device lies inside its host's device directory, which is what ties a session
        // to its host.
        entry("iscsi_session", session_device(host, sid) + "/iscsi_session/session" + std::to_string(sid),
              {{"targetname", target}, {"targetalias", alias}});
    }
    void connection(int host, int sid, int cid, const std::string& address, const std::string& port,
                    const std::string& persistent = "", const std::string& persistent_port = "")
    {
        // For example, sid 2 and cid 1 give connection2:1, which names both the directory and its
        // class link.
        const std::string name = "connection" + std::to_string(sid) + ":" + std::to_string(cid);
        std::vector<std::pair<std::string, std::string>> files = {{"address", address}, {"port", port}};
        // The persistent address and port are written only together, and only when an address is
        // given.
        if (!persistent.empty()) {
            files.emplace_back("persistent_address", persistent);
            files.emplace_back("persistent_port", persistent_port);
        }
        entry("iscsi_connection", session_device(host, sid) + "/" + name + "/iscsi_connection/" + name,
              files);
    }

private:
    static std::string session_device(int host, int sid)
    {
        return "devices/platform/host" + std::to_string(host) + "/session" + std::to_string(sid);
    }
    // The device directory with its files and the relative class link.
    void entry(const std::string& cls, const std::string& device,
               const std::vector<std::pair<std::string, std::string>>& files)
    {
        fs::create_directories(sys() + "/" + device);
        // Each value gets a trailing newline, as sysfs attribute files have.
        for (const auto& [name, text] : files) write_file(sys() + "/" + device + "/" + name, text + "\n");
        fs::create_directories(sys() + "/class/" + cls);
        // The class link takes the device's last component, for example host12 from
        // devices/platform/host12/scsi_host/host12.
        const std::string name = device.substr(device.rfind('/') + 1);
        // The link lives two levels below the root in class/<cls>/, so ../../ climbs back to the
        // root before the device path.
        fs::create_symlink("../../" + device, sys() + "/class/" + cls + "/" + name);
    }
    TempDir dir_;
    ScopedEnv sysfs_env_, iscsi_env_;
};

// Takes void* so that list items and tables pass without a cast.
std::string get(void* table, const char* key)
{
    const char* v = stab_get_def(static_cast<stab_t*>(table), key, nullptr);
    return v ? v : "<absent>";
}

stab_t* item(array_t* list, int i)
{
    return static_cast<stab_t*>(list_item(list, i));
}

}  // namespace

TEST(Iscsi, TwoHostsWithPortalsTargetsAndIsnsServers)
{
    IscsiTree tree;
    // The "##" line must be skipped when the initiator name is read.
    tree.name_file("## generated\nInitiatorName=iqn.1993-08.org.debian:01:abc\n");
    // The commented-out line and the port setting are not servers, which leaves two addresses.
    // fe80:0:0::1 is expected back compressed as fe80::1.
    tree.iscsid_conf("# isns.address = 10.9.9.9\nisns.address = 192.168.1.5\nisns.port = 3205\n"
                     "isns.address = fe80:0:0::1\n");
    // Hosts and sessions are created out of numeric order to show the listing sorts them.
    tree.host(12, "iscsi_tcp", "running", "10.0.0.7");
    // This driver is expected to report integrated tcp as 0, and the "(null)" IP address yields no
    // initiator portal.
    tree.host(3, "bnx2i", "recovery", "(null)");
    tree.session(12, 2, "iqn.2001-05.com.example:disk2", "(null)");
    tree.session(12, 1, "iqn.2001-05.com.example:disk1", "first");
    tree.connection(12, 1, 0, "10.0.0.50", "3260", "10.0.0.50", "3260");
    // The second target shares the first's portal: listed once, with the first's names.
    tree.connection(12, 2, 0, "10.0.0.50", "3260");
    // The persistent address wins over the current one and is printed in compressed form as
    // 2001:db8::1.
    tree.connection(12, 2, 1, "0.0.0.1", "1", "2001:db8:0:0:0:0:0:1", "3261");
    tree.session(3, 4, "iqn.other", "");
    tree.connection(3, 4, 0, "not-an-address", "3260");

    ASSERT_TRUE(iscsi_present());
    SourceError error;
    ArrayPtr list = iscsi_initiator_list(&error);
    ASSERT_TRUE(list) << error.number;
    ASSERT_EQ(2, list_size(list.get()));

    // host3 comes before host12, so the hosts are compared as numbers, not as text.
    stab_t* h3 = item(list.get(), 0);  // by host number
    EXPECT_EQ("host3", get(h3, "instance name"));
    EXPECT_EQ("bnx2i", get(h3, "driver name"));
    EXPECT_EQ("0", get(h3, "integrated tcp"));
    EXPECT_EQ("1", get(h3, "status"));
    EXPECT_EQ("Degraded", get(h3, "print status"));
    EXPECT_EQ(0, list_size(table_list(h3, "initiator portals")));
    EXPECT_EQ(0, list_size(table_list(h3, "target portals")));  // garbage address skipped

    stab_t* h12 = item(list.get(), 1);
    EXPECT_EQ("iqn.1993-08.org.debian:01:abc", get(h12, "nodename"));
    EXPECT_EQ("", get(h12, "aliasname"));
    EXPECT_EQ("iscsi_tcp", get(h12, "driver name"));
    EXPECT_EQ("2.0-873", get(h12, "driver version"));
    EXPECT_EQ("1", get(h12, "integrated tcp"));
    EXPECT_EQ("Working", get(h12, "print status"));
    // Fields with no source are present as empty strings, not missing.
    for (const char* empty : {"firmware version", "serial number", "vendor model", "vendor ID"})
        EXPECT_EQ("", get(h12, empty)) << empty;

    array_t* portals = table_list(h12, "initiator portals");
    ASSERT_EQ(1, list_size(portals));
    EXPECT_EQ("10.0.0.7", get(item(portals, 0), "initiator portal print addr"));
    EXPECT_EQ("0", get(item(portals, 0), "initiator port"));

    array_t* targets = table_list(h12, "target portals");
    ASSERT_EQ(2, list_size(targets));
    EXPECT_EQ("10.0.0.50", get(item(targets, 0), "target portal addr"));
    EXPECT_EQ("3260", get(item(targets, 0), "target portal tcp port"));
    EXPECT_EQ("iqn.2001-05.com.example:disk1", get(item(targets, 0), "target nodename"));
    EXPECT_EQ("first", get(item(targets, 0), "target alias"));
    EXPECT_EQ("2001:db8::1", get(item(targets, 1), "target portal addr"));  // persistent, standard form
    EXPECT_EQ("3261", get(item(targets, 1), "target portal tcp port"));
    // Session 2's "(null)" alias is printed as empty.
    EXPECT_EQ("", get(item(targets, 1), "target alias"));

    array_t* isns = table_list(h12, "isns servers");
    ASSERT_EQ(2, list_size(isns));
    EXPECT_EQ("192.168.1.5", get(item(isns, 0), "isns server addr"));
    EXPECT_EQ("fe80::1", get(item(isns, 1), "isns server addr"));
}

TEST(Iscsi, MissingPiecesFailOrStayEmpty)
{
    {
        IscsiTree tree;  // no name file: the discovery side is unusable
        tree.host(1, "iscsi_tcp", "running", "10.0.0.1");
        SourceError error;
        // Without the name file, the iSCSI support is reported as unavailable even with a host
        // present.
        EXPECT_FALSE(iscsi_available());
        EXPECT_FALSE(iscsi_present());
        EXPECT_FALSE(iscsi_initiator_list(&error));
        EXPECT_EQ(API_ERR_NOT_SUPPORTED, error.number);
    }
    {
        IscsiTree tree;  // a name but no iSCSI host
        tree.name_file("InitiatorName=iqn.x\n");
        SourceError error;
        // A name alone makes iSCSI available but not present. Listing needs both.
        EXPECT_TRUE(iscsi_available());
        EXPECT_FALSE(iscsi_present());
        EXPECT_FALSE(iscsi_initiator_list(&error));
        EXPECT_EQ(API_ERR_NOT_SUPPORTED, error.number);
    }
    {
        IscsiTree tree;  // a name file without a name
        tree.name_file("# nothing here\n");
        tree.host(1, "iscsi_tcp", "blocked", "10.0.0.1");
        SourceError error;
        // A name file that holds no name is an internal error, not "not supported".
        EXPECT_FALSE(iscsi_initiator_list(&error));
        EXPECT_EQ(API_ERR_INTERNAL, error.number);
    }
    {
        IscsiTree tree;  // unreadable state, no module version, no iscsid.conf
        // The name line has no trailing newline and must still be read.
        tree.name_file("InitiatorName=iqn.y");
        tree.host(1, "odd_driver", "running", "10.0.0.1");
        fs::remove(tree.sys() + "/devices/platform/host1/scsi_host/host1/state");
        fs::remove(tree.sys() + "/module/odd_driver/version");
        SourceError error;
        ArrayPtr list = iscsi_initiator_list(&error);
        ASSERT_TRUE(list);
        // A missing state file gives "Unknown" rather than failing the listing.
        EXPECT_EQ("Unknown", get(item(list.get(), 0), "print status"));
        EXPECT_EQ("Unknown", get(item(list.get(), 0), "driver version"));
        EXPECT_EQ(0, list_size(table_list(item(list.get(), 0), "isns servers")));
    }
}

TEST(Iscsi, DetailSourcesAreNotSupported)
{
    SourceError a, b;
    EXPECT_FALSE(iscsi_adapter_list(&a));
    EXPECT_FALSE(iscsi_port_details("00:11:22:33:44:55", &b));
    EXPECT_EQ(API_ERR_NOT_SUPPORTED, a.number);
    EXPECT_EQ(API_ERR_NOT_SUPPORTED, b.number);
}

TEST(IscsiSysfs, AddressesPrintInStandardForm)
{
    // Input is trimmed, lower-cased, compressed and stripped of brackets. Mapped IPv4 stays in
    // dotted form. A leading-zero octet, "(null)", a host name or five parts yield nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"10.1.2.3", "10.1.2.3"},   {" 10.1.2.3\n", "10.1.2.3"}, {"2001:DB8::0:1", "2001:db8::1"},
        {"[fe80::1]", "fe80::1"},   {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"010.1.2.3", nullptr},     {"(null)", nullptr},         {"", nullptr},
        {"host.example", nullptr},  {"1.2.3.4.5", nullptr},
    };
    for (const auto& [in, out] : cases) {
        const auto printed = iscsi_print_address(in);
        if (out) {
            ASSERT_TRUE(printed) << in;
            EXPECT_EQ(out, *printed) << in;
        } else {
            EXPECT_FALSE(printed) << in;
        }
    }
}

TEST(IscsiSysfs, EntriesSortByNumberAndSkipOthers)
{
    TempDir dir;
    for (const char* name : {"connection10:0", "connection2:1", "connection2:0", "connectionx", "other"})
        fs::create_directories(dir.file(name));
    // A dangling link stands for an entry that vanished during the scan and must be skipped.
    fs::create_symlink("gone", dir.file("connection3:0"));  // dangling: vanished
    const auto entries = sysfs_class_entries(dir.path(), "connection");
    // Only names that parse as connection numbers count, so connectionx and other are skipped.
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("connection2:0", entries[0].name);
    EXPECT_EQ("connection2:1", entries[1].name);
    // connection10:0 sorts last, although as text it would come before connection2:0.
    EXPECT_EQ("connection10:0", entries[2].name);
}
