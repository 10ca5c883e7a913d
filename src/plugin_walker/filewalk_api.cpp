// The APIs of the file-walk plugin.
#include <inttypes.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "api/qapid.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "plugin_walker.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "walkutil.h"
#include "xml/api_util.h"
#include "xml/ox.h"

namespace {

// An absent maximum reads as this default, one past the limit, so the check in api_start refuses
// it: every maximum must be given explicitly.
constexpr uint64_t kMaxDefault = FILEWALK_MAX_NUM_FILES + 1;

plugin_walker_s* state_of(ox_apicontext* context)
{
    // The plugin state is the handler context registered with the API table; its manager serves
    // every walk call below.
    return static_cast<plugin_walker_s*>(context->ac_handler_context);
}

// A refused input: logged at debug level, 13115.
void refuse(ox_elem* results, const char* reason, const char* log_text)
{
    // Only the short reason goes back to the caller; the longer log text, which names the API,
    // stays in the debug log.
    msgs_log(TVX_LOG_DEBUG, "%s", log_text);
    ox_results_set_failed(results, API_ERR_INVALID_INPUT, reason);
}

void fail_with(ox_elem* results, int error_number, const char* text)
{
    // An empty or null text lets the reason mapping describe the error number instead, e.g.
    // WALKUTIL_ERR_ACCESS_DENIED gives "Access denied".
    ox_results_set_failed(results, error_number,
                          text && *text ? text : filewalk_reason(error_number));
}

bool credentials_paired(ox_elem* input, ox_elem* results, const char* api)
{
    // Credentials must come as a pair or not at all; presence alone is checked here, so an empty
    // string still counts as given.
    const bool user = ox_child_get_string(input, "username") != nullptr;
    const bool password = ox_child_get_string(input, "password") != nullptr;
    // 96 bytes holds the longest API name used here; snprintf would truncate a longer one rather
    // than overflow.
    char log_text[96];
    if (password && !user) {
        std::snprintf(log_text, sizeof log_text, "Password without username for %s\n", api);
        refuse(results, "Password without username", log_text);
        return false;
    }
    if (user && !password) {
        std::snprintf(log_text, sizeof log_text, "Username without password for %s\n", api);
        refuse(results, "Username without password", log_text);
        return false;
    }
    return true;
}

// The walk ID input; 0 (refused with the texts given) when absent or 0.
uint64_t walk_id(ox_elem* input, ox_elem* results, const char* reason, const char* log_text)
{
    // The default 0 makes an absent ID and an explicit 0 fail alike, which is why 0 can never name
    // a walk.
    const uint64_t id = ox_child_get_uint64(input, "filewalk-id", 0);
    if (id == 0) refuse(results, reason, log_text);
    return id;
}

// ---- Output helpers: each reports a failed add and returns false --------

bool add_string(ox_elem* parent, const char* name, const char* text, ox_elem* results)
{
    // A null text is sent as an empty string, so stab entries lacking a field still produce the
    // element.
    if (ox_child_add_string(parent, name, text ? text : "")) return true;
    api_util_mem_alloc_error(results, "ox_child_add_string");
    return false;
}

bool add_uint32(ox_elem* parent, const char* name, uint32_t value, ox_elem* results)
{
    if (ox_child_add_uint32(parent, name, value)) return true;
    api_util_mem_alloc_error(results, "ox_child_add_uint32");
    return false;
}

bool add_uint64(ox_elem* parent, const char* name, uint64_t value, ox_elem* results)
{
    if (ox_child_add_uint64(parent, name, value)) return true;
    api_util_mem_alloc_error(results, "ox_child_add_uint64");
    return false;
}

ox_elem* add_elem(ox_elem* parent, const char* name, ox_elem* results)
{
    // The element is freed when it could not be made or attached, and the memory error is reported
    // on the results.
    ox_elem* element = ox_elem_new(name);
    if (element && ox_child_add(parent, element)) return element;
    ox_elem_free(element);
    api_util_mem_alloc_error(results, "ox_elem_new");
    return nullptr;
}

uint32_t clamp32(int64_t value)
{
    // Times are signed 64-bit in the table but 32-bit on the wire: -5 becomes 0 and 5000000000
    // becomes 4294967295.
    if (value < 0) return 0;
    return value > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(value);
}

// The eight children of a directory entry, from its table.
bool add_entry(ox_elem* element, stab_t* entry, ox_elem* results)
{
    // The size is unsigned, so only the upper clamp applies: a 6 GB file reports 4294967295.
    const uint64_t size = stab_getlu_def(entry, WALKUTIL_ENTRY_SIZE, 0);
    // The chain stops at the first failed add, leaving the element partly filled but with the
    // failure already recorded.
    return add_string(element, "name", stab_get(entry, WALKUTIL_ENTRY_FILENAME), results) &&
           add_string(element, "type", stab_get(entry, WALKUTIL_ENTRY_TYPE), results) &&
           add_uint32(element, "size", size > UINT32_MAX ? UINT32_MAX : uint32_t(size), results) &&
           add_uint32(element, "creation-time",
                      clamp32(stab_getl_def(entry, WALKUTIL_ENTRY_CREATE_TIME, 0)), results) &&
           add_uint32(element, "modification-time",
                      clamp32(stab_getl_def(entry, WALKUTIL_ENTRY_MODIFY_TIME, 0)), results) &&
           add_uint32(element, "access-time",
                      clamp32(stab_getl_def(entry, WALKUTIL_ENTRY_ACCESS_TIME, 0)), results) &&
           add_string(element, "owner-id", stab_get(entry, WALKUTIL_ENTRY_OWNER_ID), results) &&
           add_string(element, "owner-name", stab_get(entry, WALKUTIL_ENTRY_OWNER_NAME), results);
}

// ---- Handlers ----------------------------------------------------------------

void api_start(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // Zero-initialising leaves user and password null when no credentials are given, as the
    // manager receives them.
    filewalk_start_params params{};
    params.path = ox_child_get_string(input, "path");
    if (!params.path)
        return refuse(results, "No path specified to start filewalk",
                      "No path for filewalk-start\n");
    params.file_types = ox_child_get_string(input, "file-types");
    if (!params.file_types)
        return refuse(results, "No file-types specified to start filewalk",
                      "No file-types for filewalk-start\n");
    params.result_format = ox_child_get_string(input, "result-format");
    if (!params.result_format)
        return refuse(results, "No result-format specified to start filewalk",
                      "No result-format for filewalk-start\n");
    // Each row points into params, so the loop below fills the four maxima in place.
    struct Maximum {
        const char* name;
        uint32_t* value;
        const char* text;
    };
    const Maximum maxima[] = {
        {"max-large-files", &params.max_large, "Invalid value for max-large-files"},
        {"max-old-mtime-files", &params.max_old_mtime, "Invalid value for max-old-mtime-files"},
        {"max-old-atime-files", &params.max_old_atime, "Invalid value for max-old-atime-files"},
        {"max-new-mtime-files", &params.max_new_mtime, "Invalid value for max-new-mtime-files"},
    };
    for (const Maximum& maximum : maxima) {
        // Read at full width: a value past 32 bits must fail, not wrap.
        const uint64_t value = ox_child_get_uint64(input, maximum.name, kMaxDefault);
        // A value of FILEWALK_MAX_NUM_FILES passes; one more, the default for an absent element,
        // is refused.
        if (value > FILEWALK_MAX_NUM_FILES) {
            const std::string log_text = std::string(maximum.text) + "\n";
            return refuse(results, maximum.text, log_text.c_str());
        }
        *maximum.value = static_cast<uint32_t>(value);
    }
    // Checked after the maxima, so a request with several faults reports the first in this order:
    // path, file-types, result-format, maxima, credentials.
    if (!credentials_paired(input, results, "filewalk-start")) return;
    params.user = ox_child_get_string(input, "username");
    params.password = ox_child_get_string(input, "password");
    uint64_t id = 0;
    std::string error_text;
    // On failure the manager leaves the cause in errno and, when it has one, its own text in
    // error_text.
    if (!filewalk_mgr_start(state_of(context)->manager, &params, &id, &error_text))
        return fail_with(results, errno, error_text.c_str());
    add_uint64(results, "filewalk-id", id, results);
}

void api_status(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    const uint64_t id = walk_id(input, results, "No ID specified for filewalk status",
                                "No ID for filewalk-status\n");
    if (id == 0) return;
    walkperf_snapshot_t progress{};
    const int status = filewalk_mgr_status(state_of(context)->manager, id, &progress);
    // Indexed by the status itself: the three names follow FILEWALK_UNKNOWN, FILEWALK_RUNNING and
    // FILEWALK_COMPLETED, which are 0, 1 and 2.
    static const char* const kNames[] = {"unknown", "running", "completed"};
    // Progress is only reported for a running walk; unknown and completed walks get the status
    // alone.
    if (!add_string(results, "status", kNames[status], results) || status != FILEWALK_RUNNING)
        return;
    ox_elem* perf = add_elem(results, "perf", results);
    if (!perf) return;
    char files_rate[32], dirs_rate[32];
    // Rates go out as text with three decimals, e.g. 12.5 files per second becomes "12.500".
    std::snprintf(files_rate, sizeof files_rate, "%.3f", progress.files_per_second);
    std::snprintf(dirs_rate, sizeof dirs_rate, "%.3f", progress.dirs_per_second);
    (void)(add_uint32(perf, "files-done", progress.files_done, results) &&
           add_uint32(perf, "files-total", progress.files_total, results) &&
           add_string(perf, "files-per-second", files_rate, results) &&
           add_uint32(perf, "dirs-done", progress.dirs_done, results) &&
           add_uint32(perf, "dirs-total", progress.dirs_total, results) &&
           add_string(perf, "dirs-per-second", dirs_rate, results));
}

void api_get_results(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    const uint64_t id = walk_id(input, results, "No ID specified to flush get results",
                                "No ID for filewalk-get-results\n");
    if (id == 0) return;
    // 64 bytes fit the URL prefix plus "?" and the longest ID, 20 decimal digits.
    char path[64];
    // Built from the ID alone; whether the walk exists and is complete is decided when the
    // download handler serves this path.
    std::snprintf(path, sizeof path, FILEWALK_RESULTS_URL "?%" PRIu64, id);
    add_string(results, "results-path", path, results);
}

void api_stop(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    const uint64_t id =
        walk_id(input, results, "No ID specified to stop filewalk", "No ID for filewalk-stop\n");
    // The stop result is not reported; a stop returns 1 even for an ID that names nothing.
    if (id != 0) filewalk_mgr_stop_flush(state_of(context)->manager, id, 1);
}

void api_flush(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    const uint64_t id = walk_id(input, results, "No ID specified to flush filewalk results",
                                "No ID for filewalk-flush-results\n");
    // The manager returns 0 on a flush only while the walk is still running, and that case alone
    // is reported as a failure.
    if (id == 0 || filewalk_mgr_stop_flush(state_of(context)->manager, id, 0)) return;
    errno = API_ERR_INVALID_INPUT;
    fail_with(results, API_ERR_INVALID_INPUT, nullptr);
}

// A plain function gives unique_ptr a deleter with a fixed signature.
void delete_array(array_t* array)
{
    array_delete(array);
}

void api_directory_list(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    const char* path = ox_child_get_string(input, "path");
    if (!path)
        return refuse(results, "No path specified for directory list",
                      "No path for filewalk-directory-list\n");
    if (!credentials_paired(input, results, "filewalk-directory-list")) return;
    const char* error_text = nullptr;
    // The list is owned here and deleted on every return below, including a failed add halfway
    // through.
    std::unique_ptr<array_t, decltype(&delete_array)> entries(
        walkutil_directory_list(path, ox_child_get_string(input, "username"),
                                ox_child_get_string(input, "password"), &error_text),
        delete_array);
    if (!entries) return fail_with(results, errno, error_text);
    ox_elem* list = add_elem(results, "entries", results);
    // A failed "entries" add leaves list null, skipping the loop; the failure is already recorded.
    for (int i = 0; list && i < array_size(entries.get()); ++i) {
        ox_elem* element = add_elem(list, "directory-entry", results);
        if (!element ||
            !add_entry(element, static_cast<stab_t*>(array_get(entries.get(), i)), results))
            return;
    }
}

void api_file_info(ox_apicontext*, ox_elem* input, ox_elem* results)
{
    const char* path = ox_child_get_string(input, "path");
    if (!path)
        return refuse(results, "No path specified for directory list",
                      "No path for filewalk-file-info\n");
    if (!credentials_paired(input, results, "filewalk-file-info")) return;
    const char* error_text = nullptr;
    // walkutil_file_info hands back the path it settled on; it is freed with the entry at the end
    // whichever adds failed.
    char* corrected = nullptr;
    stab_t* entry = walkutil_file_info(path, ox_child_get_string(input, "username"),
                                       ox_child_get_string(input, "password"), &corrected,
                                       &error_text);
    if (!entry) return fail_with(results, errno, error_text);
    ox_elem* info = nullptr;
    // "info" is only added when "path" was, so the output never carries the entry without its
    // path.
    if (add_string(results, "path", corrected, results))
        info = add_elem(results, "info", results);
    if (info) add_entry(info, entry, results);
    stab_delete(entry);
    pool_default_free(corrected);
}

void api_diag(ox_apicontext* context, ox_elem*, ox_elem* results)
{
    filewalk_diag diag;
    // The manager fills all three lists in this one call; the output is then built from the copy.
    filewalk_mgr_snapshot(state_of(context)->manager, &diag);
    ox_elem* jobs = add_elem(results, "walker-jobs", results);
    if (!jobs) return;
    for (const auto& job : diag.jobs) {
        ox_elem* info = add_elem(jobs, "walker-job-info", results);
        if (!info || !add_uint32(info, "job-name", job.handle, results) ||
            !add_string(info, "job-path", job.root.c_str(), results) ||
            !add_string(info, "job-state", walker_state_name(job.state), results))
            return;
    }
    ox_elem* walks = add_elem(results, "filewalk-walks", results);
    if (!walks) return;
    for (const auto& [handle, id] : diag.walks) {
        ox_elem* info = add_elem(walks, "filewalk-walk-info", results);
        if (!info || !add_uint32(info, "walk-name", handle, results) ||
            !add_uint64(info, "walk-id", id, results))
            return;
    }
    ox_elem* list = add_elem(results, "filewalk-results", results);
    if (!list) return;
    for (const uint64_t id : diag.results) {
        ox_elem* info = add_elem(list, "filewalk-result-info", results);
        if (!info || !add_uint64(info, "result-id", id, results)) return;
    }
}

void api_mount_list(ox_apicontext*, ox_elem*, ox_elem* results)
{
    // This API is declared for its element shape but always fails as not supported.
    ox_results_set_failed(results, API_ERR_NOT_SUPPORTED, "Operation not supported");
}

// No exception leaves the plugin: a handler that runs out of memory fails
// its call.
template <qapi_handler_fn handler>
void guarded(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    // Instantiated once per handler, so each table row gets its own wrapper with the handler fixed
    // at compile time.
    try {
        handler(context, input, results);
    } catch (const std::bad_alloc&) {
        // Only std::bad_alloc is caught; the call fails with the memory error instead of the
        // exception leaving the plugin.
        api_util_mem_alloc_error(results, "filewalk");
    }
}

// Declarations.  Passwords are secret: request traces mask them.
constexpr unsigned kIn = 0, kOptIn = QAPI_ELEM_OPTIONAL, kOut = QAPI_ELEM_OUTPUT,
                   kOptOut = QAPI_ELEM_OUTPUT | QAPI_ELEM_OPTIONAL, kIntIn = QAPI_ELEM_INTEGER,
                   kIntOut = QAPI_ELEM_INTEGER | QAPI_ELEM_OUTPUT,
                   kSecret = QAPI_ELEM_OPTIONAL | QAPI_ELEM_SECRET;

// Each declaration table ends with an all-null row.
constexpr qapi_elem_decl_t kDiag[] = {
    {"filewalk-results", "filewalk-result-info[]", kOut, 0},
    {"filewalk-walks", "filewalk-walk-info[]", kOut, 0},
    {"walker-jobs", "walker-job-info[]", kOut, 0},
    {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kDirectoryList[] = {
    {"password", "string", kSecret, 0},
    {"path", "string", kIn, 0},
    {"username", "string", kOptIn, 0},
    {"entries", "directory-entry[]", kOut, 0},
    {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kFileInfo[] = {
    {"password", "string", kSecret, 0},
    {"path", "string", kIn, 0},
    {"username", "string", kOptIn, 0},
    {"info", "directory-entry", kOut, 0},
    {"path", "string", kOut, 0},
    {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kFlush[] = {{"filewalk-id", "integer", kIntIn, 0},
                                       {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kGetResults[] = {{"filewalk-id", "integer", kIntIn, 0},
                                            {"results-path", "string", kOut, 0},
                                            {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kStart[] = {
    {"file-types", "string", kIn, 0},
    {"max-large-files", "integer", kIntIn, 0},
    {"max-new-mtime-files", "integer", kIntIn, 0},
    {"max-old-atime-files", "integer", kIntIn, 0},
    {"max-old-mtime-files", "integer", kIntIn, 0},
    {"password", "string", kSecret, 0},
    {"path", "string", kIn, 0},
    {"result-format", "string", kIn, 0},
    {"username", "string", kOptIn, 0},
    {"filewalk-id", "integer", kIntOut, 0},
    {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kStatus[] = {{"filewalk-id", "integer", kIntIn, 0},
                                        {"perf", "filwalk-perf-snapshot", kOptOut, 0},
                                        {"status", "string", kOut, 0},
                                        {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kStop[] = {{"filewalk-id", "integer", kIntIn, 0},
                                      {nullptr, nullptr, 0, 0}};
constexpr qapi_elem_decl_t kMountList[] = {{"mounts", "mount-entry[]", kOut, 0},
                                           {nullptr, nullptr, 0, 0}};

}  // namespace

const char* filewalk_reason(int error_number)
{
    // The walkutil codes get fixed texts; every other number is placed in errno before
    // api_util_reason_string is asked for the text.
    switch (error_number) {
        case WALKUTIL_ERR_LOGON:
            return "CIFS logon failed";
        case WALKUTIL_ERR_IMPERSONATION:
            return "Impersonation failed";
        case WALKUTIL_ERR_ACCESS_DENIED:
            return "Access denied";
        default:
            errno = error_number;
            return api_util_reason_string();
    }
}

// Every API requires the administrator capability and runs through guarded; the null row ends the
// table.
const qapi_spec_t filewalk_api_table[] = {
    {"agent", "filewalk-diag", guarded<api_diag>, "administrator", 0, -1, 0, kDiag},
    {"agent", "filewalk-directory-list", guarded<api_directory_list>, "administrator", 0, -1, 0,
     kDirectoryList},
    {"agent", "filewalk-file-info", guarded<api_file_info>, "administrator", 0, -1, 0, kFileInfo},
    {"agent", "filewalk-flush-results", guarded<api_flush>, "administrator", 0, -1, 0, kFlush},
    {"agent", "filewalk-get-results", guarded<api_get_results>, "administrator", 0, -1, 0, kGetResults},
    {"agent", "filewalk-start", guarded<api_start>, "administrator", 0, -1, 0, kStart},
    {"agent", "filewalk-status", guarded<api_status>, "administrator", 0, -1, 0, kStatus},
    {"agent", "filewalk-stop", guarded<api_stop>, "administrator", 0, -1, 0, kStop},
    {"agent", "mount-list-info", guarded<api_mount_list>, "administrator", 0, -1, 0, kMountList},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};
