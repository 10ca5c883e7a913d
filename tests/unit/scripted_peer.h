// A scripted server peer for client tests: listens on a loopback port,
// takes each connection's request (header block, then a body by its
// Content-Length or up to the end of a chunked body) and answers with what
// the test's function writes.  Every request is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvx_test {

// One server thread accepts connections one at a time on a loopback listener whose port the kernel
// picks. For each it reads a single request, records it with the client's source port, hands it to
// respond_ and closes the socket, so each connection carries at most one exchange.
class ScriptedPeer {
public:
    // The answer to one request on fd; the connection is closed after it.
    using Respond = std::function<void(int fd, const std::string& request)>;

    explicit ScriptedPeer(Respond respond, bool ipv6 = false) : respond_(std::move(respond))
    {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            // The port stays zero so bind takes any free port; getsockname then reads the chosen
            // one back into port.
            a.sin6_addr = in6addr_loopback;
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t n = sizeof a;
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t n = sizeof a;
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        }
        ::listen(listener_, 16);
        // The thread starts last, once port is set and the socket listens; it captures this, which
        // is why copying is deleted.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer()
    {
        // Set before join so serve leaves its loop; a respond_ waiting in stall also ends early.
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Copies are taken under the lock, so a test may read them while the server thread is still
    // appending; entries come in accept order.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<uint16_t> client_ports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_ports_;
    }

    // Helpers for answers.
    static void write_all(int fd, const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            // send may write only part of the text, so the loop resumes at done; MSG_NOSIGNAL
            // makes a write to a closed client return an error instead of raising SIGPIPE, and any
            // error or zero just ends the write.
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    static std::string http_reply(const std::string& body, int status = 200)
    {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Sleeps up to ms, ending early once the peer is being torn down.
    void stall(int ms)
    {
        // Sleeps in 10 ms steps, ms / 10 of them: 250 gives 25 steps, and anything under 10 gives
        // none.
        for (int i = 0; i < ms / 10 && !done_; ++i) ::usleep(10000);
    }

    uint16_t port = 0;

private:
    static size_t body_length(const std::string& head)
    {
        // Only lines after a newline are checked, so the request line never matches; the name
        // matches in any case and strtoul skips spaces after the colon. No such header gives 0.
        size_t at = 0;
        while ((at = head.find('\n', at)) != std::string::npos) {
            ++at;
            if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
                return std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        return 0;
    }

    std::string read_request(int fd)
    {
        std::string data;
        char buffer[4096];
        size_t head_end = std::string::npos;
        size_t wanted = 0;
        bool chunked = false;
        for (;;) {
            // Stops once the header block is in and either Content-Length bytes follow it
            // (head_end 100 and wanted 20 end at 120 bytes) or the data after it holds the
            // zero-size last chunk.
            if (head_end != std::string::npos) {
                if (!chunked && data.size() >= head_end + wanted) break;
                if (chunked && data.find("\r\n0\r\n\r\n", head_end) != std::string::npos) break;
            }
            pollfd p{fd, POLLIN, 0};
            // Three idle seconds, a closed connection or a receive error returns whatever arrived
            // so far.
            if (::poll(&p, 1, 3000) <= 0) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
            if (head_end == std::string::npos) {
                size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    head_end = end + 4;
                    const std::string head = data.substr(0, head_end);
                    wanted = body_length(head);
                    chunked = strcasestr(head.c_str(), "transfer-encoding: chunked") != nullptr;
                    // An interim answer for a client that waits for it.
                    if (strcasestr(head.c_str(), "expect: 100-continue"))
                        write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                }
            }
        }
        return data;
    }

    void serve()
    {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            // The short timeout brings the loop back to done_ regularly instead of blocking in
            // accept.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t n = sizeof from;
            int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &n, SOCK_CLOEXEC);
            if (fd < 0) continue;
            uint16_t client_port = from.ss_family == AF_INET
                                       ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
            std::string request = read_request(fd);
            {
                // Recorded before respond_ runs, so a test checking requests() after its answer
                // finds this request.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                client_ports_.push_back(client_port);
            }
            respond_(fd, request);
            ::close(fd);
        }
    }

    Respond respond_;
    int listener_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<uint16_t> client_ports_;
};

}  // namespace tvx_test
