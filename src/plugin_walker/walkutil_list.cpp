// The directory listing and the file information of the walk APIs: both
// check the path, optionally read as another account, and describe what
// they find in directory entry tables.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "platform/token.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "walkutil.h"

namespace {

// What one listing or file information call holds: its private user map
// and the token it reads as, released on every path out, and the outcome
// of a failure (set into errno only once everything is released).
class Call {
public:
    // Clears both outputs up front, so a success leaves no stale text or number. number is always
    // written, so it must not be null; error_text may be null.
    Call(const char** error_text, int* number) : error_text_(error_text), number_(number)
    {
        if (error_text_) *error_text_ = nullptr;
        *number_ = 0;
    }
    // Only the map is deleted here; token_ is released by its own destructor.
    ~Call() { usermap_delete(map_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Fails the call with an error number and text (null: the caller's
    // reason mapping then speaks).
    void fail(int number, const char* text)
    {
        if (error_text_) *error_text_ = text;
        *number_ = number;
    }

    // The path checks: absolute, shorter than WALKUTIL_PATH_MAX, repeated
    // "/" collapsed into *checked.  A file's path is logged as a filename.
    bool check_path(const char* path, bool file, std::string* checked)
    {
        if (!walkutil_is_absolute(path)) {
            if (file)
                msgs_log(TVX_LOG_ERR, "Invalid filename %s\n", path ? path : "");
            else
                msgs_log(TVX_LOG_ERR, "Invalid path %s\n", path ? path : "");
            fail(WALKUTIL_ERR_INVALID_INPUT, "Path is not absolute");
            return false;
        }
        const size_t length = std::strlen(path);
        // A path of exactly WALKUTIL_PATH_MAX bytes already fails, and the log shows at most its
        // first 256 bytes.
        if (length >= WALKUTIL_PATH_MAX) {
            msgs_log(TVX_LOG_ERR, "Path too long (%zu bytes): %.256s...\n", length, path);
            fail(WALKUTIL_ERR_INVALID_INPUT, "Path too long");
            return false;
        }
        // A "/" is kept only when the text so far does not already end in one, so "//data///logs/"
        // becomes "/data/logs/". The trailing slash stays.
        for (const char* p = path; *p; ++p)
            if (*p != '/' || checked->empty() || checked->back() != '/') *checked += *p;
        return true;
    }

    bool make_map()
    {
        map_ = usermap_new();
        if (!map_) fail(WALKUTIL_ERR_INTERNAL, nullptr);
        return map_ != nullptr;
    }

    // Logs on when both user and password are given.
    bool log_on(const char* user, const char* password)
    {
        // If either one is missing, no logon happens and token() stays null.
        if (!user || !password) return true;
        token_.reset(win32util_get_token(user, password));
        if (!token_.get()) fail(WALKUTIL_ERR_LOGON, "Failed to logon user");
        return token_.get() != nullptr;
    }

    const win32util_token_t* token() const { return token_.get(); }
    usermap_s* map() const { return map_; }

private:
    const char** error_text_;
    int* number_;
    usermap_s* map_ = nullptr;
    TokenHolder token_;
};

void delete_table(void* table)
{
    stab_delete(static_cast<stab_t*>(table));
}

// The table of one entry of an open directory; false when memory ran out.
bool list_entry(DIR* directory, const dirent* entry, usermap_s* map, array_t* entries)
{
    struct statx st {};
    // The entry is looked up relative to the open directory's descriptor, without following a
    // symbolic link or triggering an automount, so a link is described as itself.
    const bool described =
        ::statx(::dirfd(directory), entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                WALKUTIL_STATX_MASK, &st) == 0;
    // An entry that went away since the directory was read keeps its name
    // and kind, without an owner.
    const char* owner = described ? usermap_lookup_or_add(map, st.stx_uid) : "";
    // Null can only come from the map lookup here, and it is treated as running out of memory.
    if (!owner) return false;
    // d_type decides between directory and file only when statx failed; with a statx result, the
    // mode bits decide.
    stab_t* table = walkutil_entry_table(entry->d_name, described ? &st : nullptr,
                                         entry->d_type == DT_DIR, owner, map);
    if (!table) return false;
    // After a failed append the table is not in the array, so it is deleted here.
    if (array_append(entries, table) != 0) {
        stab_delete(table);
        return false;
    }
    return true;
}

// Appends one table for each entry readdir returns, "." and ".." included, in readdir's order. If
// the directory cannot be opened, the call fails with a number mapped from errno. Running out of
// memory mid-read fails the call as internal, and the caller drops the partial array.
bool list_directory(Call& call, const std::string& path, array_t* entries)
{
    const int fd = walkutil_open_directory(path.c_str());
    DIR* directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!directory) {
        const int error = errno;
        // fdopendir failed on a valid descriptor, so the descriptor is still open and is closed
        // here.
        if (fd >= 0) ::close(fd);
        msgs_log(TVX_LOG_ERR, "Error in FindFirstFile(%s) %u\n", path.c_str(),
                 static_cast<unsigned>(error));
        const int number = walkutil_error_number(error, WALKUTIL_ERR_INTERNAL);
        call.fail(number, number == WALKUTIL_ERR_PATH_NOT_FOUND  ? "Path not found"
                          : number == WALKUTIL_ERR_ACCESS_DENIED ? "Access denied"
                                                                 : "Failed to open directory");
        return false;
    }
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and resetting errno first tells
        // the two apart. A read error is only logged, and the entries read so far come back as a
        // success.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (!entry) {
            if (errno != 0)
                msgs_log(TVX_LOG_ERR, "Error in FindNextFile(%s) %u\n", path.c_str(),
                         static_cast<unsigned>(errno));
            break;
        }
        if (!list_entry(directory, entry, call.map(), entries)) {
            call.fail(WALKUTIL_ERR_INTERNAL, nullptr);
            ok = false;
            break;
        }
    }
    ::closedir(directory);
    return ok;
}

// The path file information looks up: one trailing "/" removed unless it
// is the root.
std::string corrected(std::string path)
{
    // For example, "/var/log/" becomes "/var/log", while "/" stays "/".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Passes the path through walkutil_long_path, which also drops a final "." or steps up for a final
// "..", then stats the result and builds its entry table. The name is the text after the last "/",
// which is empty for the root.
stab_t* describe(Call& call, const std::string& path)
{
    char long_path[WALKUTIL_PATH_MAX];
    if (!walkutil_long_path(path.c_str(), long_path, sizeof long_path)) {
        call.fail(WALKUTIL_ERR_INVALID_INPUT, "Path too long");
        return nullptr;
    }
    struct statx st {};
    const int error = walkutil_stat(long_path, &st);
    if (error != 0) {
        msgs_log(TVX_LOG_ERR, "Error in GetFileAttributesEx(%s) %u\n", long_path,
                 static_cast<unsigned>(error));
        const int number = walkutil_error_number(error, WALKUTIL_ERR_INTERNAL);
        call.fail(number, number == WALKUTIL_ERR_PATH_NOT_FOUND  ? "Path not found"
                          : number == WALKUTIL_ERR_ACCESS_DENIED ? "Access denied"
                                                                 : "Could not find file");
        return nullptr;
    }
    const char* slash = std::strrchr(long_path, '/');
    const std::string name(slash + 1, strnlen(slash + 1, 260));
    const char* owner = usermap_lookup_or_add(call.map(), st.stx_uid);
    // An empty owner name fails the call as access denied. A null one falls through to the
    // internal failure below.
    if (owner && !*owner) {
        call.fail(WALKUTIL_ERR_ACCESS_DENIED, "Access denied");
        return nullptr;
    }
    stab_t* table = owner ? walkutil_entry_table(name.c_str(), &st, 0, owner, call.map()) : nullptr;
    if (!table) call.fail(WALKUTIL_ERR_INTERNAL, nullptr);
    return table;
}

// The steps run in this order: path check, result array, user map, logon, then impersonation.
// as_user lives until the return, so every open and stat inside list_directory runs under it.
array_t* directory_list(const char* path, const char* user, const char* password,
                        const char** error_text, int* number)
{
    Call call(error_text, number);
    std::string checked;
    if (!call.check_path(path, false, &checked)) return nullptr;
    array_t* entries = array_new(delete_table);
    if (!entries) {
        call.fail(WALKUTIL_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    if (!call.make_map() || !call.log_on(user, password)) {
        array_delete(entries);
        return nullptr;
    }
    ImpersonationScope as_user(call.token());
    if (!as_user.ok()) {
        call.fail(WALKUTIL_ERR_IMPERSONATION, "Failed to impersonate user");
        array_delete(entries);
        return nullptr;
    }
    if (!list_directory(call, checked, entries)) {
        array_delete(entries);
        return nullptr;
    }
    return entries;
}

// Does for one path what directory_list does for a listing. After the checks and impersonation, it
// strips one trailing "/", describes that path, and hands back a pool copy of it through
// corrected_path. corrected_path is set only after describe succeeded; if the copy fails, the
// table is deleted, so no half result is returned.
stab_t* file_info(const char* path, const char* user, const char* password, char** corrected_path,
                  const char** error_text, int* number)
{
    Call call(error_text, number);
    std::string checked;
    if (!call.check_path(path, true, &checked)) return nullptr;
    if (!call.make_map() || !call.log_on(user, password)) return nullptr;
    ImpersonationScope as_user(call.token());
    if (!as_user.ok()) {
        call.fail(WALKUTIL_ERR_IMPERSONATION, "Failed to impersonate user");
        return nullptr;
    }
    if (char* remote = walkutil_resolve_mapped_drive(checked.c_str())) {
        checked = remote;
        pool_free(nullptr, remote);
    }
    const std::string looked_up = corrected(checked);
    stab_t* table = describe(call, looked_up);
    if (!table) return nullptr;
    *corrected_path = PSTRDUP(nullptr, looked_up.c_str());
    if (!*corrected_path) {
        stab_delete(table);
        call.fail(WALKUTIL_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    return table;
}

}  // namespace

// errno is set from the call's number only after directory_list has returned, when its Call and
// impersonation scope are gone and can no longer change errno. On success, errno is left as it
// was.
array_t* walkutil_directory_list(const char* path, const char* user, const char* password,
                                 const char** error_text)
{
    int number = 0;
    array_t* entries = directory_list(path, user, password, error_text, &number);
    if (!entries) errno = number;
    return entries;
}

stab_t* walkutil_file_info(const char* path, const char* user, const char* password,
                           char** corrected_path, const char** error_text)
{
    // corrected_path is nulled first, so every failing path returns with it still null.
    AC_ASSERT(corrected_path != nullptr);
    *corrected_path = nullptr;
    int number = 0;
    stab_t* table = file_info(path, user, password, corrected_path, error_text, &number);
    if (!table) errno = number;
    return table;
}
