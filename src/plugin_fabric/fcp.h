// Fibre Channel adapters, ports and port statistics read through the HBA
// API, as string tables for the "fcp-*" APIs.
#pragma once

#include <time.h>  // hbaapi.h uses struct tm without including it

#include <hbaapi.h>

#include <string>

#include "fabric_tables.h"

namespace fabric {

// One table per adapter ("hba name", "hba model", ..., "hba ports" with one
// table per port), or null with the error.
ArrayPtr fcp_adapter_list(SourceError* error);

// One table per port ("port wwpn" and the fifteen counters, or "port stats
// error"), for every port or only the one whose WWN text equals wwpn (null:
// all); null with the error.
ArrayPtr fcp_port_statistics(const char* wwpn, SourceError* error);

// Names of the library's codes.
const char* fcp_port_type_name(HBA_PORTTYPE type);
const char* fcp_port_state_name(HBA_PORTSTATE state);
const char* fcp_port_speed_name(HBA_PORTSPEED speed);
// A WWN as 16 lowercase hex digits, bytes in stored order.
std::string fcp_wwn_text(const HBA_WWN& wwn);

}  // namespace fabric
