// The host's iSCSI initiators as open-iscsi and the kernel show them: the
// node name from the initiator name file, one initiator per iSCSI host of
// sysfs with its own portal, the target portals of its sessions and the
// iSNS servers of iscsid's configuration.
//
// Roots: TARVEX_SYSFS_ROOT (default "/sys") and TARVEX_ISCSI_DIR (default
// "/etc/iscsi"), so tests lay out trees of their own.
#pragma once

#include "fabric_tables.h"

namespace fabric {

// The discovery side is usable: the initiator name file can be read.
bool iscsi_available();
// Usable, and at least one iSCSI host exists (the "iSCSI" feature).
bool iscsi_present();

// One table per iSCSI host, by host number; null with the error (13012
// when unusable or no host exists, 13114 when the name file holds no
// name).
ArrayPtr iscsi_initiator_list(SourceError* error);

// The adapter and port detail sources do not exist on this platform: both
// always fail with 13012.
ArrayPtr iscsi_adapter_list(SourceError* error);
ArrayPtr iscsi_port_details(const char* mac_address, SourceError* error);

}  // namespace fabric
