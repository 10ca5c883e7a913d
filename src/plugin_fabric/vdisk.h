// Virtual disks, cluster membership and CIFS shares through the host
// storage-management service, for the "vdisk-*" APIs.  Every operation
// chooses the service's interface first; without a usable one it fails
// with 13012.
#pragma once

#include <vector>
#include <string>

#include "fabric_tables.h"

namespace fabric {

ArrayPtr vdisk_list(SourceError* error);
// request: the create table of the API ("vdisk type", "vdisk UNC path",
// "vdisk mount", "vdisk disk size", "vdisk shared", "group name",
// "vdisk initiators").
bool vdisk_create(stab_t* request, SourceError* error);
bool vdisk_delete(stab_t* request, SourceError* error);
bool vdisk_expand(stab_t* request, SourceError* error);
StabPtr vdisk_system_info(SourceError* error);
// One table per host name, in order.
ArrayPtr vdisk_cifs_shares(const std::vector<std::string>& hosts, SourceError* error);

}  // namespace fabric
