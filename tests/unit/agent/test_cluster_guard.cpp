#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "agent.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"

namespace {

sockaddr_storage local_address(const char* text)
{
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return address;
}

// Whether a request that arrived on local is refused when the cluster's
// only resource has the given address.
bool refused(const char* resource, const char* local)
{
    agent_t agent{};
    agent.cluster_addresses = array_new(pool_default_free);
    array_append(agent.cluster_addresses, PSTRDUP(nullptr, resource));
    httpd_request_t request{};
    request.rq_local = local_address(local);
    request.rq_response_headers = stab_new(nullptr);
    const bool answered = agent_cluster_address_guard(&agent, &request);
    if (answered) {
        EXPECT_EQ(request.rq_status, 404);
    }
    if (request.rq_body_owned) pool_default_free(const_cast<char*>(request.rq_response_body));
    stab_delete(request.rq_response_headers);
    array_delete(agent.cluster_addresses);
    return answered;
}

}  // namespace

TEST(ClusterGuard, AddressesCompareAsAddresses)
{
    const struct {
        const char* resource;
        const char* local;
        bool refused;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "::ffff:10.1.2.3", true},  // IPv4 through a dual-stack socket
        {"::ffff:10.1.2.3", "10.1.2.3", true},
        {"0:0:0:0:0:ffff:a01:203", "10.1.2.3", true},
        {"fe80::0:1", "fe80::1", true},
        {"FE80:0000::0001", "fe80::1", true},
        {"fe80::1%lo", "fe80::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"::1", "127.0.0.1", false},
        {"cluster-name", "10.1.2.3", false},  // not an address: compared as text
        {"", "10.1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.resource, c.local), c.refused) << c.resource;
}

TEST(ClusterGuard, NoClusterRefusesNothing)
{
    agent_t agent{};
    httpd_request_t request{};
    request.rq_local = local_address("10.1.2.3");
    EXPECT_FALSE(agent_cluster_address_guard(&agent, &request));
}
