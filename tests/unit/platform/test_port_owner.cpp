// The owner of a loopback listener, from listeners this test opens.
#include "platform/port_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener on address (host order) at a free port, closed at the end.
class Listener {
public:
    explicit Listener(uint32_t address, int family = AF_INET)
    {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(address);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t n = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t n = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin6_port);
        }
        ::listen(fd_, 1);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t port = 0;

private:
    int fd_ = -1;
};

}  // namespace

TEST(PortOwner, ListenersOnLoopbackAndEveryAddress)
{
    const long me = static_cast<long>(geteuid());
    {
        Listener loopback(INADDR_LOOPBACK);
        EXPECT_EQ(tcp_loopback_listener_uid(loopback.port), me);
    }
    {
        Listener any(INADDR_ANY);
        EXPECT_EQ(tcp_loopback_listener_uid(any.port), me);
    }
    {
        Listener any6(0, AF_INET6);
        EXPECT_EQ(tcp_loopback_listener_uid(any6.port), me);
    }
    // Bound elsewhere, or not listening at all: nobody to ask.
    Listener elsewhere(0x7f000002);
    EXPECT_EQ(tcp_loopback_listener_uid(elsewhere.port), -1);
}
