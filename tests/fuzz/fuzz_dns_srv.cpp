// Fuzzes the SRV answers the registration takes from the resolver: any
// bytes as an answer message, walked for the first usable SRV record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/dns_srv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dns_srv_record_t record;
    if (dns_srv_parse(data, size, &record) == 1) {
        // A record found is a terminated plain host name.
        if (!dns_srv_plain_host_name(record.ds_target)) __builtin_trap();
    }
    return 0;
}
