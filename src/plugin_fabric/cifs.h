// CIFS shares of this host, from the local Samba configuration: the
// sections of `testparm -s` (TARVEX_SMB_CONF names another configuration
// file) but [global] that have a "path".  Only this host can be asked.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fabric_tables.h"

namespace fabric {

using CifsShare = std::pair<std::string, std::string>;  // name, path

// One table per host ("host name", "host shares"), or null with the error
// "NetShareEnum() failed for <host>" (13114) for the first host that is
// not this one or whose configuration cannot be read.
ArrayPtr cifs_share_list(const std::vector<std::string>& hosts, SourceError* error);

// Whether the name is this host: its short name, its fully qualified
// name, "localhost" or one of its addresses, ignoring case.
bool cifs_is_local_host(const std::string& name);

// The shares of testparm's output, in order.
std::vector<CifsShare> cifs_parse_testparm(std::string_view output);

}  // namespace fabric
