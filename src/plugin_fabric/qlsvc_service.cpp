/*
 * Finds the storage-management service from its registered program path, decides which interface
 * it offers, and turns its result codes into text. choose first tries the newer IPluginSANSupport
 * object. Only when that is missing does it load the message library, check the program's version
 * record, and ask IQuilletInterfaceVersion for the virtual-disk interface version, which must be 2
 * to 8. The message table is shared by the whole process behind a mutex and stops loading once it
 * has been filled. warn_once logs only the first failure text of the process. Every query starts
 * again from the service's location, so a service installed later is found.
 */
#include "qlsvc_service.h"

#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/pool.h"
#include "iscsi_sysfs.h"
#include "platform/regstore.h"
#include "platform/service.h"
#include "qlsvc_client.h"
#include "runtime/msgs.h"
#include "xml/api_util.h"

namespace fabric {

namespace {

constexpr size_t kMessageMax = 256;
constexpr const char* kMessageLibraries[] = {"QuilletRes.msg", "QuilletMsg.msg"};

// vsnprintf cuts output at 1023 characters. The attribute lets the compiler check the arguments
// against the format.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

void set_error(SourceError* error, int number, std::string text = {})
{
    // Both fields are replaced; the text defaults to empty.
    error->number = number;
    error->text = std::move(text);
}

// ---- the message library and the once-per-process warning -------------------

struct Messages {
    std::mutex lock;
    // Maps a result code to its text. loaded becomes true after the first qlsvc_load_messages
    // call.
    std::map<uint32_t, std::string> texts;
    bool loaded = false;
};

Messages& messages()
{
    // A function-local static, built on first use; C++ makes that initialization thread-safe.
    static Messages instance;
    return instance;
}

// Decimal, or hexadecimal after "0x", and the whole text must be used. Example: "0x8004" gives
// 32772, and "12a" gives none.
std::optional<uint32_t> parse_u32(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Lines are already split at '\n', so this strips spaces, tabs and the CR of CRLF files.
std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// The set-up: the message library beside the program, loaded once it has
// been found (a service installed later still gets its messages).
void load_message_library(const std::string& directory)
{
    Messages& m = messages();
    {
        // Only the flag is read under the lock. The load runs without it, because
        // qlsvc_load_messages takes the lock itself.
        std::lock_guard<std::mutex> guard(m.lock);
        if (m.loaded) return;
    }
    // The first library that can be read is used; a failure is logged only when every name fails.
    for (const char* name : kMessageLibraries) {
        const auto text = sysfs_read_file(directory + "/" + name);
        if (!text) continue;
        qlsvc_load_messages(*text);
        msgs_log(6, "Loaded %s/%s\n", directory.c_str(), name);
        return;
    }
    msgs_log(3, "Failed to load %s or %s in %s\n", kMessageLibraries[1], kMessageLibraries[0],
             directory.c_str());
}

std::once_flag warned;

void warn_once(const SourceError& error)
{
    // An error with no text, such as a service that is not installed, is never logged and does not
    // use up the single warning.
    if (error.text.empty()) return;
    std::call_once(warned, [&] { msgs_log(4, "%s\n", error.text.c_str()); });
}

// ---- the program's version ----------------------------------------------------

bool read_version_record(const std::string& directory, StabPtr* record, SourceError* error)
{
    const std::string path = directory + "/" + kQlsvcVersionFile;
    // A missing file gets its own message, with access's errno, separate from a failed read.
    if (::access(path.c_str(), F_OK) != 0) {
        set_error(error, API_ERR_INTERNAL, format("GetFileVersionInfoSize failed (%u)", errno));
        return false;
    }
    stab_t* table = nullptr;
    char* message = nullptr;
    errno = 0;
    const int ok = stab_read(&table, directory.c_str(), kQlsvcVersionFile, &message);
    // errno is cleared before stab_read, so a failure that sets none reports EIO.
    const unsigned code = errno ? errno : EIO;
    pool_default_free(message);
    // The record takes the table even on failure, so it is freed either way.
    record->reset(table);
    if (!ok || !table) {
        set_error(error, API_ERR_INTERNAL, format("GetFileVersionInfo failed (%u)", code));
        return false;
    }
    return true;
}

bool check_version(const std::string& directory, SourceError* error)
{
    StabPtr record;
    if (!read_version_record(directory, &record, error)) return false;
    unsigned v[4];
    if (!qlsvc_parse_version(stab_get_def(record.get(), "ProductVersion", ""), v)) {
        set_error(error, API_ERR_INTERNAL, format("VerQueryValue failed (%u)", EINVAL));
        return false;
    }
    // 2.1.0.584 and older lack the interfaces used here.
    const unsigned oldest[4] = {2, 1, 0, 584};
    if (!std::lexicographical_compare(oldest, oldest + 4, v, v + 4)) {
        set_error(error, API_ERR_NOT_SUPPORTED, "Quillet version too old");
        return false;
    }
    return true;
}

// ---- the interface version ------------------------------------------------------

bool interface_version(const std::string& directory, unsigned* version, SourceError* error)
{
    // A fresh connection for this one query; it closes when the function returns.
    QlsvcConnection connection;
    if (const uint32_t code = connection.open(directory, "IQuilletInterfaceVersion", 0);
        qlsvc_failed(code)) {
        set_error(error, API_ERR_INTERNAL, format("CoCreateInstance() failed: %u", code));
        return false;
    }
    StabPtr request(stab_new2(STAB_CASE_SENSITIVE, "method", "GetIVirtualDiskInterfaceVersion",
                              nullptr));
    QlsvcReply reply;
    uint32_t code = request ? connection.call(request.get(), &reply) : qlsvc_from_errno(ENOMEM);
    std::optional<uint32_t> value;
    if (!qlsvc_failed(code)) {
        // The version is the first record's "version" key. No record, or a value that is not a
        // number, becomes EPROTO's failure code.
        value = reply.records.empty()
                    ? std::nullopt
                    : parse_u32(stab_get_def(reply.records[0].get(), "version", ""));
        if (!value) code = qlsvc_from_errno(EPROTO);
    }
    if (qlsvc_failed(code)) {
        set_error(error, API_ERR_INTERNAL,
                  format("IQuilletInterfaceVersion::GetIVirtualDiskInterfaceVersion() failed: %u",
                         code));
        return false;
    }
    // Only interface versions 2 through 8 are accepted, and anything else counts as not supported.
    if (*value < 2 || *value > 8) {
        set_error(error, API_ERR_NOT_SUPPORTED,
                  format("Unsupported VirtualDisk interface version: %u", *value));
        return false;
    }
    *version = *value;
    return true;
}

bool newer_interface_offered(const std::string& directory)
{
    QlsvcConnection connection;
    // Success of the open alone decides, and no method is called.
    return !qlsvc_failed(connection.open(directory, "IPluginSANSupport", 0));
}

bool choose(QlsvcInterface* chosen, SourceError* error)
{
    if (!qlsvc_locate(&chosen->directory, error)) return false;
    // With the newer interface, the message library, the version check and the interface version
    // are skipped, so version is not set.
    if (newer_interface_offered(chosen->directory)) {
        chosen->newer = true;
        return true;
    }
    load_message_library(chosen->directory);
    return check_version(chosen->directory, error) &&
           interface_version(chosen->directory, &chosen->version, error);
}

}  // namespace

bool qlsvc_locate(std::string* directory, SourceError* error)
{
    char* image = nullptr;
    // Not found gives API_ERR_NOT_SUPPORTED with no text. Any other failure carries the registry
    // code in its text.
    const int rc = service_query_image_path(kQlsvcServiceName, nullptr, &image);
    if (rc == REG_ERR_NOT_FOUND) {
        set_error(error, API_ERR_NOT_SUPPORTED);
        return false;
    }
    if (rc != REG_OK || !image) {
        pool_free(nullptr, image);
        set_error(error, API_ERR_INTERNAL, format("Failed to query QLSvc service: %u", rc));
        return false;
    }
    std::string path = image;
    pool_free(nullptr, image);
    // Example: "\"<dir>/<service name>\"" loses its quotes and gives "<dir>". A program at the
    // root gives "/".
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    const std::string suffix = kQlsvcServiceName;
    const auto slash = path.rfind('/');
    if (path.size() < suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        slash == std::string::npos) {
        set_error(error, API_ERR_INTERNAL, format("Unknown binary path name: %s", path.c_str()));
        return false;
    }
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    return true;
}

bool qlsvc_choose_interface(QlsvcInterface* chosen, SourceError* error)
{
    if (choose(chosen, error)) return true;
    warn_once(*error);
    return false;
}

bool qlsvc_usable()
{
    // Runs the whole choice, including the connections to the service, on every call.
    QlsvcInterface chosen;
    SourceError error;
    return qlsvc_choose_interface(&chosen, &error);
}

std::optional<std::string> qlsvc_special_build()
{
    std::string directory;
    SourceError error;
    // Needs only the version record, not a working service. Gives none when the record or its
    // SpecialBuild key is missing.
    if (!qlsvc_locate(&directory, &error)) return std::nullopt;
    StabPtr record;
    if (!read_version_record(directory, &record, &error)) return std::nullopt;
    const char* build = stab_get_def(record.get(), "SpecialBuild", nullptr);
    if (!build) return std::nullopt;
    return std::string(build);
}

bool qlsvc_parse_version(const std::string& text, unsigned parts[4])
{
    std::string_view rest(text);
    for (int i = 0; i < 4; ++i) {
        const auto dot = rest.find('.');
        if ((i < 3) == (dot == std::string_view::npos)) return false;
        const std::string_view part = rest.substr(0, dot);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // Each part must be all decimal digits and at most 0xffff.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
            parts[i] > 0xffff)
            return false;
        rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
    }
    return true;
}

void qlsvc_load_messages(const std::string& text)
{
    Messages& m = messages();
    std::lock_guard<std::mutex> guard(m.lock);
    // Lines have the form "code = text". Lines without '=' or with a code that is not a number are
    // skipped, a repeated code keeps its last text, and texts are cut to kMessageMax bytes.
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto code = parse_u32(trim(line.substr(0, equals)));
        if (!code) continue;
        m.texts[*code] = trim(line.substr(equals + 1)).substr(0, kMessageMax);
    }
    // The table counts as loaded even when no line parsed, so the library is not read again.
    m.loaded = true;
}

std::string qlsvc_message(uint32_t code)
{
    // Interface-facility codes use the loaded table, and system-facility codes use the C library's
    // errno text. Any other code, or a miss, is printed in decimal. Example: 0x80041234 with no
    // table entry gives "2147750452".
    const uint32_t facility = qlsvc_facility(code);
    if (facility == kFacilityInterface) {
        Messages& m = messages();
        std::lock_guard<std::mutex> guard(m.lock);
        if (const auto found = m.texts.find(code); found != m.texts.end() && !found->second.empty())
            return found->second;
    } else if (facility == kFacilitySystem) {
        char buffer[kMessageMax + 1];
        const int error = static_cast<int>(code & 0xffffu);
        // This is GNU strerror_r, which returns a pointer to either the buffer or a static string.
        const char* text = ::strerror_r(error, buffer, sizeof buffer);
        // glibc names numbers it does not know "Unknown error N"
        if (text && std::strncmp(text, "Unknown error", 13) != 0)
            return std::string(text).substr(0, kMessageMax);
    }
    return std::to_string(code);
}

}  // namespace fabric
