// SRV look-ups with libresolv: res_nquery on a zeroed resolver state of the
// calling thread, set up and closed for every query, and the answer walked
// with ns_initparse/ns_parserr, never trusting a length past the buffer.
#include "platform/dns_srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

namespace {

// Large enough for any UDP answer and most TCP ones; a longer answer is
// parsed as far as it was received.
constexpr size_t kAnswerSize = 65536;

// A resolver state that is set up for one query and always closed.
class ResolverState {
public:
    ResolverState()
    {
        std::memset(&state_, 0, sizeof state_);
        ready_ = res_ninit(&state_) == 0;
        if (ready_) {
            state_.retrans = 2;
            state_.retry = 1;
        }
    }
    ~ResolverState()
    {
        if (ready_) res_nclose(&state_);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
    bool ready() const { return ready_; }
    res_state get() { return &state_; }

private:
    struct __res_state state_;
    bool ready_ = false;
};

bool take_record(const ns_msg& message, const ns_rr& rr, dns_srv_record_t* record)
{
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) return false;
    const unsigned char* data = ns_rr_rdata(rr);
    const size_t length = ns_rr_rdlen(rr);
    if (length < 7 || data + length > ns_msg_end(message)) return false;
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
        return false;
    if (!dns_srv_plain_host_name(target) || std::strlen(target) >= sizeof record->ds_target)
        return false;
    record->ds_priority = ns_get16(data);
    record->ds_weight = ns_get16(data + 2);
    record->ds_port = ns_get16(data + 4);
    std::strcpy(record->ds_target, target);
    return true;
}

}  // namespace

int dns_srv_plain_host_name(const char* name)
{
    if (!name || !*name) return 0;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return 0;
    }
    // The root alone names no host.
    return std::strcmp(name, ".") != 0;
}

int dns_srv_parse(const unsigned char* answer, size_t length, dns_srv_record_t* record)
{
    if (!answer || !record || length == 0 || length > kAnswerSize) return 0;
    ns_msg message;
    if (ns_initparse(answer, static_cast<int>(length), &message) < 0) return 0;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // A record that does not parse ends the walk: the rest cannot be
        // found without it.
        if (ns_parserr(&message, ns_s_an, i, &rr) < 0) return 0;
        if (take_record(message, rr, record)) return 1;
    }
    return 0;
}

int dns_srv_first(const char* name, dns_srv_record_t* record, int* error)
{
    if (error) *error = 0;
    if (!name || !record) {
        if (error) *error = NO_RECOVERY;
        return -1;
    }
    ResolverState state;
    if (!state.ready()) {
        if (error) *error = NETDB_INTERNAL;
        return -1;
    }
    static thread_local unsigned char answer[kAnswerSize];
    const int length = res_nquery(state.get(), name, ns_c_in, ns_t_srv, answer, sizeof answer);
    if (length < 0) {
        if (error) *error = state.get()->res_h_errno;
        return -1;
    }
    // The length is what the server sent, which may exceed what fitted.
    const size_t usable = static_cast<size_t>(length) < sizeof answer ? length : sizeof answer;
    return dns_srv_parse(answer, usable, record);
}
