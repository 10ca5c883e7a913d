// The SAN plugin's frame, loaded as the agent loads it, and its API
// handlers' own input checks (the API server's declaration checks come
// first in a real request; these are what a handler says on its own).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_plugin.h"
#include "api/html.h"
#include "apis.h"
#include "base/pool.h"
#include "support.h"
#include "xml/api_util.h"

using namespace fabric;
using tvx_test::CapturedLog;
using tvx_test::ScopedEnv;
using tvx_test::TempDir;

namespace {

const qapi_spec_t* api(const char* name)
{
    // Linear scan of kFabricApis up to the entry with a null qs_name; null when the name is not in
    // the table.
    for (const qapi_spec_t* s = kFabricApis; s->qs_name; ++s)
        if (std::string(s->qs_name) == name) return s;
    return nullptr;
}

struct Outcome {
    int errno_value;
    std::string reason;
};

// Runs a handler on the request element text.
Outcome run(const char* name, const std::string& request)
{
    ox_elem* input = ox_xml_parse_string(request.c_str(), -1, nullptr);
    EXPECT_NE(nullptr, input) << request;
    ox_elem* results = ox_results_new("passed", nullptr, -1);
    // The handler is called directly, without the API server's declaration checks and with a null
    // first argument.
    api(name)->qs_handler(nullptr, input, results);
    // A null reason is kept as an empty string; both values are copied before the elements are
    // freed.
    Outcome o{ox_results_errno(results), ox_results_reason(results) ? ox_results_reason(results) : ""};
    ox_elem_free(results);
    ox_elem_free(input);
    return o;
}

// The sources have nothing to find: no store entry, no HBA library, no
// iSCSI tree.
class Isolated : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir exists before the ScopedEnv members use its
    // path and outlives them on destruction.
    TempDir dir;
    ScopedEnv registry{"TARVEX_REGISTRY", dir.path()};
    // none.so is never created, so there is no HBA library to load.
    ScopedEnv hba{"TARVEX_HBAAPI_LIBRARY", dir.file("none.so")};
    ScopedEnv sysfs{"TARVEX_SYSFS_ROOT", dir.path()};
    ScopedEnv iscsi{"TARVEX_ISCSI_DIR", dir.path()};
};

}  // namespace

TEST(FabricApis, TableAndDeclarations)
{
    // The expected table order, which is alphabetical; i counts the entries up to the null name.
    const char* names[] = {"fcp-adapter-list", "fcp-port-details", "iscsi-adapter-list",
                           "iscsi-initiator-list", "iscsi-port-details", "vdisk-cifs-share-list",
                           "vdisk-create", "vdisk-delete", "vdisk-expand", "vdisk-list",
                           "vdisk-system-info-get"};
    int i = 0;
    for (const qapi_spec_t* s = kFabricApis; s->qs_name; ++s, ++i) {
        EXPECT_STREQ(names[i], s->qs_name);
        EXPECT_STREQ("agent", s->qs_service);
        EXPECT_STREQ("administrator", s->qs_class);
        EXPECT_EQ(-1, s->qs_reserved2);
    }
    EXPECT_EQ(kFabricApiCount, i);
    std::map<std::string, unsigned> create;
    // The declarations of vdisk-create, by name, with their flag values as they stand.
    for (const qapi_elem_decl_t* d = api("vdisk-create")->qs_decls; d->ed_name; ++d)
        create[d->ed_name] = d->ed_flags;
    EXPECT_EQ((std::map<std::string, unsigned>{{"cluster-group", 2}, {"drive-letter", 0},
                                               {"initiators", 0}, {"shared", 16}, {"size", 8},
                                               {"type", 0}, {"unc-path", 0}}),
              create);
    EXPECT_EQ(17u, api("vdisk-system-info-get")->qs_decls[4].ed_flags);
}

TEST_F(Isolated, CreateChecksInOrder)
{
    const std::string good_initiators =
        "<initiators><initiator-info><hostname>h</hostname><portname>p</portname></initiator-info></initiators>";
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {"", "No type specified for vdisk"},
        {"<type>lun</type>", "Invalid type specified for vdisk"},
        {"<type>LUN</type>", "No UNC path specified for vdisk"},
        {"<type>FCP</type><unc-path>u</unc-path>", "No drive letter specified for vdisk"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter>", "Invalid size specified for vdisk"},
        // Sizes are plain decimals from 1 to 4294967295; nothing wraps.
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>-1</size>",
         "Invalid size specified for vdisk"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>5000000000</size>",
         "Invalid size specified for vdisk"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>0</size>",
         "Invalid size specified for vdisk"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>12</size>",
         "No initiators specified for vdisk"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>12</size>"
         "<shared>true</shared>" + good_initiators,
         "No cluster group specified for shared vdisk"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>12</size>"
         "<initiators><initiator-info><portname>p</portname></initiator-info></initiators>",
         "No hostname specified for initiator"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>12</size>"
         "<initiators><initiator-info><hostname>h</hostname></initiator-info></initiators>",
         "No portname specified for initiator"},
        {"<type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter><size>12</size>"
         "<initiators/>",
         "initiators not specified"},
    };
    for (const auto& c : cases) {
        const Outcome o = run("vdisk-create", "<vdisk-create>" + c.body + "</vdisk-create>");
        EXPECT_EQ(API_ERR_INVALID_INPUT, o.errno_value) << c.body;
        EXPECT_EQ(c.reason, o.reason) << c.body;
    }
    // Valid inputs reach the service, which is not installed here.
    const Outcome o = run("vdisk-create",
                          "<vdisk-create><type>LUN</type><unc-path>u</unc-path><drive-letter>E</drive-letter>"
                          "<size>4294967295</size>" + good_initiators + "</vdisk-create>");
    EXPECT_EQ(API_ERR_NOT_SUPPORTED, o.errno_value);
    EXPECT_EQ("Operation not supported", o.reason);
}

TEST_F(Isolated, DeleteExpandAndShareListChecks)
{
    const struct {
        const char* api;
        const char* body;
        int number;
        const char* reason;
    } cases[] = {
        {"vdisk-delete", "<vdisk-delete/>", API_ERR_INVALID_INPUT, "No UNC path specified for delete"},
        {"vdisk-delete", "<vdisk-delete><unc-path>u</unc-path></vdisk-delete>", API_ERR_NOT_SUPPORTED,
         "Operation not supported"},
        {"vdisk-expand", "<vdisk-expand><size>5</size></vdisk-expand>", API_ERR_INVALID_INPUT,
         "No UNC path specified for expand"},
        {"vdisk-expand", "<vdisk-expand><unc-path>u</unc-path><size>0</size></vdisk-expand>",
         API_ERR_INVALID_INPUT, "Invalid size specified for expand"},
        {"vdisk-expand", "<vdisk-expand><unc-path>u</unc-path><size>4294967296</size></vdisk-expand>",
         API_ERR_INVALID_INPUT, "Invalid size specified for expand"},
        {"vdisk-expand", "<vdisk-expand><unc-path>u</unc-path><size>7</size></vdisk-expand>",
         API_ERR_NOT_SUPPORTED, "Operation not supported"},
        {"vdisk-cifs-share-list", "<vdisk-cifs-share-list/>", API_ERR_INVALID_INPUT, "No hostnames supplied"},
        // An entry without its name is bad input, not a memory shortage.
        {"vdisk-cifs-share-list",
         "<vdisk-cifs-share-list><hostnames><hostname-info><hostname>a</hostname></hostname-info>"
         "<hostname-info/></hostnames></vdisk-cifs-share-list>",
         API_ERR_INVALID_INPUT, "No hostnames supplied"},
        {"vdisk-list", "<vdisk-list/>", API_ERR_NOT_SUPPORTED, "Operation not supported"},
        {"vdisk-system-info-get", "<vdisk-system-info-get/>", API_ERR_NOT_SUPPORTED, "Operation not supported"},
        {"iscsi-adapter-list", "<iscsi-adapter-list/>", API_ERR_NOT_SUPPORTED, "Operation not supported"},
        {"iscsi-port-details", "<iscsi-port-details/>", API_ERR_NOT_SUPPORTED, "Operation not supported"},
        {"iscsi-initiator-list", "<iscsi-initiator-list/>", API_ERR_NOT_SUPPORTED, "Operation not supported"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(c.api, c.body);
        EXPECT_EQ(c.number, o.errno_value) << c.body;
        EXPECT_EQ(c.reason, o.reason) << c.body;
    }
}

TEST(FabricApis, SizeParsing)
{
    uint32_t size = 0;
    // parse_size takes only plain decimal digits from 1 to 4294967295; signs, spaces, hex,
    // exponents, trailing text, overflow and null are refused.
    EXPECT_TRUE(parse_size("1", &size));
    EXPECT_TRUE(parse_size("4294967295", &size));
    EXPECT_EQ(4294967295u, size);
    for (const char* bad : {"", "0", "-1", "+5", " 5", "5 ", "4294967296", "5000000000", "0x10", "1e3", "12abc"})
        EXPECT_FALSE(parse_size(bad, &size)) << bad;
    EXPECT_FALSE(parse_size(nullptr, &size));
}

// ---- the frame, as the agent binds it ------------------------------------------

namespace {

// Global so the plain function pointers in agent_services2_t can record into it; calls keeps their
// order.
struct Recorder {
    std::vector<std::string> calls;
    const qapi_spec_t* table = nullptr;
} recorder;

int rec_add(agent_s*, const qapi_spec_t* table, void*)
{
    // The table pointer is kept so the test can check which table start registered.
    recorder.table = table;
    recorder.calls.push_back("add");
    return 1;
}
int rec_remove(agent_s*, const qapi_spec_t*)
{
    recorder.calls.push_back("remove");
    return 1;
}
void rec_features(agent_s*, uint32_t mask, int on)
{
    recorder.calls.push_back("features " + std::to_string(mask) + (on ? " on" : " off"));
}
int rec_name(agent_s*, const char* name, int on)
{
    recorder.calls.push_back(std::string("name ") + name + (on ? " on" : " off"));
    return 1;
}

}  // namespace

TEST_F(Isolated, FrameSlotsTextsAndFeatures)
{
    // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps the
    // plugin's symbols out of the global scope.
    void* plugin = ::dlopen(TVX_PLUGIN_FABRIC, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, plugin) << ::dlerror();
    auto main2 = reinterpret_cast<agent_plugin_main2_fn>(::dlsym(plugin, "plugin_main2"));
    ASSERT_NE(nullptr, main2);
    // The HBA API forwarders other code in the process may call.
    for (const char* forwarder :
         {"HBA_GetNumberOfAdapters", "HBA_GetAdapterName", "HBA_OpenAdapter", "HBA_CloseAdapter",
          "HBA_GetAdapterAttributes", "HBA_GetAdapterPortAttributes", "HBA_GetPortStatistics",
          "HBA_RefreshInformation", "HBA_GetVersion", "HBA_LoadLibrary", "HBA_FreeLibrary"})
        EXPECT_NE(nullptr, ::dlsym(plugin, forwarder)) << forwarder;
    agent_services2_t services{};
    services.add_api_handlers = rec_add;
    services.remove_api_handlers = rec_remove;
    services.set_features = rec_features;
    services.set_feature_name = rec_name;
    agent_plugin_ops_t ops{};
    // plugin_main2 receives the recording services and fills ops.
    main2(&services, &ops);

    const uint16_t* v = ops.get_version();
    // Four numbers come first, and the release text follows at v + 4 in the same buffer.
    EXPECT_EQ((std::vector<uint16_t>{2, 7, 0, 2203}), std::vector<uint16_t>(v, v + 4));
    EXPECT_STREQ("2.7", reinterpret_cast<const char*>(v + 4));
    EXPECT_STREQ("2.7", ops.get_release());
    const std::string all = "/api/fcp-adapter-list,/api/fcp-port-details,/api/iscsi-adapter-list,"
                            "/api/iscsi-initiator-list,/api/iscsi-port-details,/api/vdisk-cifs-share-list,"
                            "/api/vdisk-create,/api/vdisk-delete,/api/vdisk-expand,/api/vdisk-list,"
                            "/api/vdisk-system-info-get";
    EXPECT_EQ(all, tvx_test::take(ops.get_all_capabilities()));
    // The monitoring role gets a subset of the APIs, in its own order, without vdisk-create,
    // vdisk-delete and vdisk-expand.
    EXPECT_EQ("Management User::" + all +
                  ";Monitoring User::/api/fcp-adapter-list,/api/fcp-port-details,/api/iscsi-adapter-list,"
                  "/api/iscsi-port-details,/api/iscsi-initiator-list,/api/vdisk-list,"
                  "/api/vdisk-system-info-get,/api/vdisk-cifs-share-list",
              tvx_test::take(ops.get_default_role_grants()));

    void* state = ops.create();
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(1, ops.add_options(state, nullptr));
    // This address is only passed to the recorder functions, which ignore it.
    auto* agent = reinterpret_cast<agent_s*>(0x1234);
    // Cleared so only the calls made by start are recorded.
    recorder = {};
    ASSERT_EQ(1, ops.start(state, agent));
    // Nothing is offered here: no feature is announced, the APIs are.
    EXPECT_EQ(std::vector<std::string>{"add"}, recorder.calls);
    EXPECT_STREQ("fcp-adapter-list", recorder.table->qs_name);
    recorder.calls.clear();
    ASSERT_EQ(1, ops.stop(state, agent));
    // stop removes the APIs first, then switches off the feature mask and each feature name.
    EXPECT_EQ((std::vector<std::string>{"remove", "features 14 off", "name FCP off", "name iSCSI off",
                                        "name LUN off"}),
              recorder.calls);

    html_buffer_t* page = html_buffer_new();
    EXPECT_EQ(1, ops.about_details(state, page));
    const std::string html = tvx_test::take(html_buffer_extract_contents(page));
    html_buffer_delete(page);
    EXPECT_NE(std::string::npos, html.find("Quillet Version")) << html;
    // With nothing to find under the isolated environment the page reports "Not Installed".
    EXPECT_NE(std::string::npos, html.find("Not Installed")) << html;
    EXPECT_EQ(1, ops.settings_form(state, nullptr, 0));
    EXPECT_EQ(1, ops.remove_options(state, nullptr));
    // destroy runs before dlclose because its code lives in the plugin.
    ops.destroy(state);
    ::dlclose(plugin);
}
