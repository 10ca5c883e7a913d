/*
 * Scope-bound test fixtures: each class takes something in its constructor (a temporary directory,
 * a failing-allocation test point, a held port, an environment value, a redirected log) and gives
 * it back in its destructor. The free functions read and write whole files, collect saved fuzz
 * inputs and copy pool strings into std::string. FailingAllocations and CapturedLog each own a
 * TempDir, which is made before the rest of their state and removed after it.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"

namespace tvx_test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
    // which is why the writable data() buffer is passed.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tvx_test_XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// dir_ is declared before spec_file_, so it already exists when its file() builds the path here.
FailingAllocations::FailingAllocations() : spec_file_(dir_.file("testpoints"))
{
    write_file(spec_file_, "testpoint -m mem -n alloc -e 1 -r 0\n");
    setenv("TARVEX_TESTPOINTS", spec_file_.c_str(), 1);
    testpoint_start("unit", 0);
}

FailingAllocations::~FailingAllocations()
{
    testpoint_stop();
    unsetenv("TARVEX_TESTPOINTS");
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<FuzzInput> fuzz_inputs(const std::string& target)
{
    namespace fs = std::filesystem;
    const char* source = std::getenv("TVX_TEST_SOURCE_DIR");
    const fs::path fuzz = fs::path(source ? source : ".") / "tests" / "fuzz";
    std::vector<FuzzInput> inputs;
    // Regressions are listed before corpus seeds; a missing directory is skipped, and entries come
    // in directory_iterator's unspecified order.
    for (const bool seed : {false, true}) {
        const fs::path dir = fuzz / (seed ? "corpus" : "regressions") / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir))
            inputs.push_back({entry.path().string(), read_file(entry.path().string()), seed});
    }
    return inputs;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

uint16_t free_port()
{
    // Binding port 0 lets the kernel choose a free port, which getsockname reports; the socket is
    // closed at once, so the port is only known free as of that moment.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

TakenPort::TakenPort() : socket_(::socket(AF_INET6, SOCK_STREAM, 0))
{
    // A zero-filled sockaddr_in6 is the IPv6 wildcard address with port 0, so the kernel picks the
    // port and the socket listens on every address.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 1);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin6_port);
}

TakenPort::~TakenPort()
{
    ::close(socket_);
}

// Only the name pointer is kept, so the caller's string must outlive this object; the old value is
// copied so the destructor can restore it, or remove the variable if it had none.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
{
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

CapturedLog::CapturedLog()
{
    msgs_flush(1);
    syslog_force_directory(dir_.path().c_str());
}

CapturedLog::~CapturedLog()
{
    msgs_flush(1);
}

std::string CapturedLog::text() const
{
    return read_file(dir_.file("application.log"));
}

std::string take(char* text, const char* if_null)
{
    // A null text gives if_null; the pool string is released after copying.
    std::string out = text ? text : if_null;
    pool_default_free(text);
    return out;
}

}  // namespace tvx_test
