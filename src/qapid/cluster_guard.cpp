// The cluster-address guard: pages are not served on the addresses of the
// cluster's resources (they move between nodes; a page there would describe
// whichever node holds them now).  Addresses are compared as addresses, so
// any valid spelling of one matches ("::ffff:10.0.0.5" and "10.0.0.5",
// "fe80::0:1" and "fe80::1"); text that is no address is compared as text.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include "agent.h"
#include "base/array.h"

namespace {

// An address in the form compared: IPv4 as 4 bytes, IPv6 as 16, an IPv4
// address mapped into IPv6 as its IPv4 form.
struct Address {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    bool operator==(const Address& other) const
    {
        const size_t size = family == AF_INET ? 4 : 16;
        return family == other.family && std::memcmp(bytes, other.bytes, size) == 0;
    }
};

Address from_ipv6(const in6_addr& address)
{
    Address out;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        out.family = AF_INET;
        std::memcpy(out.bytes, address.s6_addr + 12, 4);
    } else {
        out.family = AF_INET6;
        std::memcpy(out.bytes, address.s6_addr, 16);
    }
    return out;
}

std::optional<Address> from_socket(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        Address out;
        out.family = AF_INET;
        std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
        return out;
    }
    if (address.ss_family == AF_INET6)
        return from_ipv6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return std::nullopt;
}

// A numeric address text (an IPv6 zone such as "%eth0" is allowed).
std::optional<Address> from_text(const char* text)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return from_socket(address);
}

// The numeric text of the local address, for resources whose "Address" is
// no address at all.
std::string text_of(const sockaddr_storage& address)
{
    char host[NI_MAXHOST] = "";
    const socklen_t length =
        address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                      nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

bool matches(const sockaddr_storage& local, const std::optional<Address>& parsed,
             const char* resource)
{
    if (const std::optional<Address> address = from_text(resource))
        return parsed && *parsed == *address;
    return text_of(local) == resource;
}

}  // namespace

bool agent_cluster_address_guard(agent_t* agent, httpd_request_t* request)
{
    if (!agent->cluster_addresses || array_size(agent->cluster_addresses) == 0) return false;
    const std::optional<Address> local = from_socket(request->rq_local);
    for (int i = 0; i < array_size(agent->cluster_addresses); ++i) {
        const char* address = static_cast<const char*>(array_get(agent->cluster_addresses, i));
        if (address && matches(request->rq_local, local, address)) {
            httpd_error(request, 404, "Not Found");
            return true;
        }
    }
    return false;
}
