// Finding the host storage-management service and choosing its interface:
// the service table names its program ("QLSvc"), whose directory holds its
// socket, its version record ("QLSvc.version", a settings file with
// "ProductVersion" a.b.c.d and "SpecialBuild") and its message library
// ("QuilletRes.msg", else "QuilletMsg.msg": one "code = text" per line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fabric_tables.h"

namespace fabric {

constexpr const char* kQlsvcServiceName = "QLSvc";
constexpr const char* kQlsvcVersionFile = "QLSvc.version";

// The interface an operation uses.
struct QlsvcInterface {
    std::string directory;  // the service's program directory
    bool newer = false;     // IPluginSANSupport
    unsigned version = 0;   // IVirtualDisk version (2 to 8) when not newer
};

// Chooses the interface, as every operation does first.  False with the
// error (13012 without text when the service is not installed) otherwise;
// the first failure's text of the process is logged once as a warning.
bool qlsvc_choose_interface(QlsvcInterface* chosen, SourceError* error);
// The "LUN" feature: an interface can be chosen.
bool qlsvc_usable();

// The service's program directory (ImagePath unquoted once, ending
// "QLSvc"); false with the error.
bool qlsvc_locate(std::string* directory, SourceError* error);

// "SpecialBuild" of the version record, or none.
std::optional<std::string> qlsvc_special_build();

// The text of a result code: the message library's for interface codes,
// the system's for system codes (errno in the low 16 bits), else the code
// in decimal.  At most 256 characters.
std::string qlsvc_message(uint32_t code);

// A product version "a.b.c.d" as four numbers; false when malformed.
bool qlsvc_parse_version(const std::string& text, unsigned parts[4]);

// Loads a message library's text (for tests and the set-up).
void qlsvc_load_messages(const std::string& text);

}  // namespace fabric
