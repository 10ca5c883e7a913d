// The persistent store: keys are directories, values are lines of a key's
// ".values" file.  See regstore.h for the layout and the guarantees.
#include "platform/regstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pool.h"
#include "base/unique_fd.h"
#include "platform/regstore_format.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint.h"

// A key handle: the key's directory and whether it may be changed; reg_close_key frees both
// blocks.
struct reg_key_s {
    char* rk_directory;  // the key's directory, untracked heap copy
    int rk_writable;     // opened by reg_create_key (or a subkey of one)
};

namespace {

using regstore_format::Entry;
using regstore_format::Value;

// Used when $TARVEX_REGISTRY is unset or empty (see reg_root).
constexpr const char* kDefaultRoot = "/var/lib/tarvex/registry";
constexpr const char* kValuesFile = ".values";
// Temporaries share the ".values" prefix, so valid_component refuses both as key names.
constexpr const char* kTempPrefix = ".values.tmp.";

// ---- Small RAII helpers ----------------------------------------------------

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Permission errors and missing paths become their own codes without a log line; other failures
// are logged, and errno is restored after logging.
int io_error(const char* what, const std::string& path)
{
    int saved = errno;
    if (saved == EACCES || saved == EPERM) return REG_ERR_ACCESS_DENIED;
    if (saved == ENOENT || saved == ENOTDIR) return REG_ERR_NOT_FOUND;
    msgs_log_errno(TVX_LOG_ERR, "Store: failed to %s %s", what, path.c_str());
    errno = saved;
    return REG_ERR_IO;
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Key paths -------------------------------------------------------------

const char* hive_name(reg_hive_t hive)
{
    switch (hive) {
        case REG_HKEY_LOCAL_MACHINE:
            return "HKEY_LOCAL_MACHINE";
        case REG_HKEY_USERS:
            return "HKEY_USERS";
    }
    return nullptr;
}

// A key name must stay one directory level and must not collide with the
// value file or its temporaries.
bool valid_component(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    // Any name starting with ".values" is refused, ".valuesX" and ".values.tmp.ab" alike, which
    // also keeps value files out of subkey listings.
    return name.substr(0, std::strlen(kValuesFile)) != kValuesFile;
}

// Splits "A\B\C" into its components; empty components (leading, trailing or
// doubled separators) are ignored.
std::optional<std::vector<std::string>> split_path(const char* path)
{
    // For example "\Software\\Tarvex\" gives {"Software", "Tarvex"}; a null or empty path gives no
    // parts, which means the hive itself, and any invalid component rejects the whole path.
    std::vector<std::string> parts;
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::string_view part = rest.substr(0, cut);
        if (!part.empty()) {
            if (!valid_component(part)) return std::nullopt;
            parts.emplace_back(part);
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return parts;
}

// The directory of `name` under `parent`: the exact spelling when it exists,
// else an existing directory whose name matches ignoring case.
std::optional<std::string> find_child(const std::string& parent, const std::string& name)
{
    // The exact spelling costs one stat; otherwise the first case-insensitive match that is a
    // directory wins, in readdir order.
    std::string exact = parent + "/" + name;
    if (is_directory(exact)) return exact;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(parent.c_str()));
    if (!dir) return std::nullopt;
    while (struct dirent* e = ::readdir(dir.get())) {
        if (::strcasecmp(e->d_name, name.c_str()) != 0) continue;
        std::string candidate = parent + "/" + e->d_name;
        if (is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}

int fsync_directory(const std::string& path)
{
    // fsync on the directory makes an entry created or removed in it durable.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return io_error("sync directory", path);
    return REG_OK;
}

// Creates `path` with the mode of its parent (keys inherit their parent's
// access rules) and makes the new entry durable.
int make_directory(const std::string& parent, const std::string& path)
{
    struct stat st {};
    // 0755 when the parent cannot be read; otherwise its permission and special bits (07777) are
    // copied.
    mode_t mode = 0755;
    if (::stat(parent.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::mkdir(path.c_str(), mode) != 0) {
        // Another process may create the same key at the same moment; an existing directory counts
        // as success.
        if (errno == EEXIST && is_directory(path)) return REG_OK;
        return io_error("create key directory", path);
    }
    // The umask must not narrow what the parent grants.
    if (::chmod(path.c_str(), mode) != 0) return io_error("set mode of", path);
    // Only the parent is synced, since it holds the new entry.
    return fsync_directory(parent);
}

int ensure_root(const std::string& root)
{
    // The root and any missing ancestors are created with 0755, unlike keys, which copy their
    // parent's mode, and they are not synced.
    if (is_directory(root)) return REG_OK;
    size_t slash = root.find_last_of('/');
    // For example "/var/lib/tarvex/registry" has the parent "/var/lib/tarvex", and a root directly
    // under "/" has "/".
    std::string parent = slash == std::string::npos || slash == 0 ? "/" : root.substr(0, slash);
    if (!is_directory(parent)) {
        int rc = ensure_root(parent);
        if (rc != REG_OK) return rc;
    }
    // EEXIST is accepted for a root created at the same time by someone else.
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return io_error("create store directory", root);
    return REG_OK;
}

// Resolves (and with `create`, makes) the directory of a key.
int resolve_key(reg_hive_t hive, const char* path, bool create, std::string* out)
{
    const char* hname = hive_name(hive);
    auto parts = split_path(path);
    if (!hname || !parts) return REG_ERR_INVALID_PARAMETER;
    std::string dir = reg_root();
    // The root is made only when creating; for an open, a missing root ends the walk with
    // REG_ERR_NOT_FOUND.
    if (create) {
        int rc = ensure_root(dir);
        if (rc != REG_OK) return rc;
    }
    // The hive becomes the first level under the root, so HKEY_USERS\A resolves to
    // <root>/HKEY_USERS/A, each level in its stored spelling.
    parts->insert(parts->begin(), hname);
    for (const std::string& part : *parts) {
        if (auto found = find_child(dir, part)) {
            dir = *found;
            continue;
        }
        // Without create, the first missing level ends the walk.
        if (!create) return REG_ERR_NOT_FOUND;
        std::string next = dir + "/" + part;
        int rc = make_directory(dir, next);
        if (rc != REG_OK) return rc;
        dir = next;
    }
    *out = dir;
    return REG_OK;
}

reg_key_t* new_key(const std::string& directory, bool writable)
{
    // Zeroed block from the default pool; both blocks are freed by reg_close_key.
    auto* key = static_cast<reg_key_t*>(PZALLOC(nullptr, sizeof(reg_key_t)));
    if (!key) {
        msgs_log_no_memory("registry key");
        return nullptr;
    }
    key->rk_directory = PSTRDUP(nullptr, directory.c_str());
    if (!key->rk_directory) {
        // The half-built key is freed, so a failure returns null and leaks nothing.
        pool_default_free(key);
        msgs_log_no_memory("registry key path");
        return nullptr;
    }
    key->rk_writable = writable ? 1 : 0;
    return key;
}

int hand_out_key(const std::string& directory, bool writable, reg_key_t** key)
{
    *key = new_key(directory, writable);
    return *key ? REG_OK : REG_ERR_NO_MEMORY;
}

// ---- Reading a key's values ------------------------------------------------

std::string values_path(const reg_key_t* key)
{
    return std::string(key->rk_directory) + "/" + kValuesFile;
}

int read_file(const std::string& path, std::string* text)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing value file reads as a key with no values, with text left empty.
        if (errno == ENOENT) return REG_OK;  // a key without values yet
        return io_error("open", path);
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // The whole file is read, whatever its size.
        if (n == 0) return REG_OK;
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error("read", path);
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

int load_entries(const reg_key_t* key, std::vector<Entry>* entries)
{
    // Checked first, so a deleted key reports REG_ERR_NOT_FOUND rather than an empty list.
    if (!is_directory(key->rk_directory)) return REG_ERR_NOT_FOUND;
    std::string path = values_path(key);
    std::string text;
    int rc = read_file(path, &text);
    if (rc == REG_OK) *entries = regstore_format::parse_file(text, path);
    return rc;
}

std::vector<Value> load_values(const reg_key_t* key, int* rc)
{
    std::vector<Entry> entries;
    *rc = load_entries(key, &entries);
    std::vector<Value> values;
    for (Entry& e : entries)
        if (e.value) values.push_back(std::move(*e.value));
    return values;
}

bool same_name(const std::string& a, const char* b)
{
    // A null name matches the value named "", ignoring case like every name.
    return ::strcasecmp(a.c_str(), b ? b : "") == 0;
}

std::optional<Value> find_value(const reg_key_t* key, const char* name, int* rc)
{
    std::vector<Value> values = load_values(key, rc);
    if (*rc != REG_OK) return std::nullopt;
    // The first match in file order wins; readers never see later duplicates.
    for (Value& v : values)
        if (same_name(v.name, name)) return std::move(v);
    *rc = REG_ERR_NOT_FOUND;
    return std::nullopt;
}

// Copies bytes into a pool block followed by two NULs, so text and
// multi-strings are terminated whatever the stored data holds.
int hand_out_bytes(const std::string& bytes, pool_t* pool, const char* label, char** out)
{
    // size + 2 bytes: a 4-byte DWORD becomes a 6-byte block, while *size still reports 4.
    auto* block = static_cast<char*>(PALLOC(pool, bytes.size() + 2));
    if (!block) {
        msgs_log_no_memory(label);
        return REG_ERR_NO_MEMORY;
    }
    std::memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = '\0';
    block[bytes.size() + 1] = '\0';
    *out = block;
    return REG_OK;
}

int hand_out_value(const Value& v, pool_t* pool, char** name, uint32_t* type, char** data,
                   size_t* size)
{
    // type and size are set before any allocation, so they hold the value's facts even when the
    // allocation fails.
    if (type) *type = v.type;
    if (size) *size = v.data.size();
    if (data) {
        int rc = hand_out_bytes(v.data, pool, "reg value data", data);
        if (rc != REG_OK) return rc;
    }
    if (name) {
        int rc = hand_out_bytes(v.name, pool, "reg value name", name);
        if (rc != REG_OK) {
            // When the name cannot be allocated, the data block goes back to the pool.
            if (data) pool_free(pool, *data);
            return rc;
        }
    }
    return REG_OK;
}

// ---- Changing a key's values -----------------------------------------------

// Exclusive lock on a key directory for one read-modify-write.
class KeyLock {
public:
    // Locks the directory itself, retrying flock on EINTR; on any other failure the descriptor is
    // closed, so fd() < 0 tells the caller the lock is not held.
    explicit KeyLock(const char* directory)
        : fd_(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_.get() < 0) return;
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_.release());
                return;
            }
        }
    }
    int fd() const { return fd_.get(); }
    // A key deleted while we waited for the lock is gone for good.
    bool deleted() const
    {
        struct stat st {};
        // A removed directory that is still held open has st_nlink 0; an fstat failure counts as
        // deleted too.
        return ::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0;
    }

private:
    UniqueFd fd_;
};

// Temporary files are only ever present while their writer holds the lock,
// so any we find under the lock were left by a writer that died.
void remove_stale_temporaries(int dir_fd)
{
    // A second descriptor is opened because fdopendir takes ownership of it, and closing the DIR
    // must not close the lock's descriptor.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    // When fdopendir fails, the descriptor is still ours to close.
    if (!dir) {
        ::close(fd);
        return;
    }
    // Names are collected first and unlinked after the scan, so the directory does not change
    // under readdir; unlink failures are ignored.
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(dir.get()))
        if (std::strncmp(e->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0)
            stale.emplace_back(e->d_name);
    for (const std::string& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

mode_t file_mode_for(int dir_fd)
{
    struct stat st {};
    // An existing file keeps its permission bits; a new one takes the directory's bits without
    // execute, so a 0755 key gives 0644 and a 0700 key gives 0600, with 0644 when neither can be
    // read.
    if (::fstatat(dir_fd, kValuesFile, &st, 0) == 0) return st.st_mode & 0777;
    if (::fstat(dir_fd, &st) == 0) return st.st_mode & 0666;
    return 0644;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        // A short write continues from where it stopped, and EINTR is retried.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces the value file: temporary file, fsync, rename, fsync of the
// directory.  Readers see either the old or the new file, never a mix.
int replace_values_file(const reg_key_t* key, int dir_fd, const std::string& text)
{
    std::string dir = key->rk_directory;
    // mkostemp replaces the six X's with a unique suffix in place; the file sits in the key's
    // directory, so the rename stays on one file system.
    std::string temp = dir + "/" + kTempPrefix + "XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return io_error("create temporary file in", dir);
    // The mode is set explicitly, since mkostemp creates the file 0600.
    bool ok = ::fchmod(fd.get(), file_mode_for(dir_fd)) == 0 && write_all(fd.get(), text) &&
              ::fsync(fd.get()) == 0;
    if (!ok) {
        int rc = io_error("write", temp);
        ::unlink(temp.c_str());
        return rc;
    }
    ::close(fd.release());
    // Crash-safety tests stop the writer here with the signal they name.
    if (int sig = testpoint_hitn(0, "reg", "before-rename", AC_HERE); sig > 0) ::raise(sig);
    std::string path = values_path(key);
    // rename replaces the value file in one step; on failure the temporary is removed so it cannot
    // linger.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int rc = io_error("replace", path);
        ::unlink(temp.c_str());
        return rc;
    }
    // The directory fsync makes the rename durable; when it fails, the new file is already in
    // place even though an error is returned.
    if (::fsync(dir_fd) != 0) return io_error("sync directory", dir);
    return REG_OK;
}

// Read-modify-write of a key's values under its lock.  `change` edits the
// entries and returns REG_OK to have them written.
template <typename Change>
int change_values(reg_key_t* key, Change change)
{
    // Read-only handles are refused before any lock is taken.
    if (!key->rk_writable) return REG_ERR_ACCESS_DENIED;
    KeyLock lock(key->rk_directory);
    if (lock.fd() < 0) return io_error("lock key", key->rk_directory);
    // Checked after the lock is held, since the key may be deleted while we wait for it.
    if (lock.deleted()) return REG_ERR_NOT_FOUND;
    remove_stale_temporaries(lock.fd());
    std::vector<Entry> entries;
    int rc = load_entries(key, &entries);
    // A failed load aborts before anything is written.
    if (rc != REG_OK) return rc;
    rc = change(entries);
    // A change that reports an error, such as deleting a missing name, leaves the file untouched.
    if (rc != REG_OK) return rc;
    return replace_values_file(key, lock.fd(), regstore_format::format_file(entries));
}

int set_value(reg_key_t* key, const char* name, uint32_t type, std::string data)
{
    if (!key) return REG_ERR_INVALID_PARAMETER;
    // A null name is stored as "".
    Value value{name ? name : "", type, std::move(data)};
    return change_values(key, [&](std::vector<Entry>& entries) {
        auto same = [&](const Entry& e) { return e.value && same_name(e.value->name, name); };
        auto first = std::find_if(entries.begin(), entries.end(), same);
        if (first == entries.end()) {
            entries.push_back(Entry{std::nullopt, std::move(value)});
            return REG_OK;
        }
        // For example, setting "timeout" over an existing "Timeout" keeps "Timeout" and its
        // position in the file.
        value.name = first->value->name;  // a replaced value keeps its spelling and place
        first->value = std::move(value);
        // Hand-edited files may hold a name twice; the first one is the value.
        entries.erase(std::remove_if(first + 1, entries.end(), same), entries.end());
        return REG_OK;
    });
}

}  // namespace

// ---- Public API ------------------------------------------------------------

const char* reg_root(void)
{
    const char* root = std::getenv("TARVEX_REGISTRY");
    // An empty $TARVEX_REGISTRY falls back to the default root.
    return root && *root ? root : kDefaultRoot;
}

int reg_open_key(reg_hive_t hive, const char* path, reg_key_t** key)
{
    AC_ASSERT(key != nullptr);
    *key = nullptr;
    std::string dir;
    int rc = resolve_key(hive, path, false, &dir);
    // *key was nulled before any failure; the handle is read-only.
    return rc != REG_OK ? rc : hand_out_key(dir, false, key);
}

int reg_open_key_writable(reg_hive_t hive, const char* path, reg_key_t** key)
{
    AC_ASSERT(key != nullptr);
    *key = nullptr;
    std::string dir;
    int rc = resolve_key(hive, path, false, &dir);
    // Opens an existing key for writing; nothing is created.
    return rc != REG_OK ? rc : hand_out_key(dir, true, key);
}

int reg_create_key(reg_hive_t hive, const char* path, reg_key_t** key)
{
    AC_ASSERT(key != nullptr);
    *key = nullptr;
    std::string dir;
    int rc = resolve_key(hive, path, true, &dir);
    // Missing levels are created, each with its parent's mode.
    return rc != REG_OK ? rc : hand_out_key(dir, true, key);
}

int reg_open_subkey(const reg_key_t* parent, const char* name, reg_key_t** key)
{
    AC_ASSERT(parent != nullptr && key != nullptr);
    *key = nullptr;
    // name is split like a path, so "A\B" descends two levels, and an empty name hands out the
    // parent's own directory again.
    auto parts = split_path(name);
    if (!parts) return REG_ERR_INVALID_PARAMETER;
    std::string dir = parent->rk_directory;
    for (const std::string& part : *parts) {
        auto found = find_child(dir, part);
        if (!found) return REG_ERR_NOT_FOUND;
        dir = *found;
    }
    // A subkey is writable only when its parent handle is.
    return hand_out_key(dir, parent->rk_writable != 0, key);
}

void reg_close_key(reg_key_t* key)
{
    if (!key) return;
    pool_default_free(key->rk_directory);
    pool_default_free(key);
}

const char* reg_key_directory(const reg_key_t* key)
{
    AC_ASSERT(key != nullptr);
    return key->rk_directory;
}

namespace {

std::vector<std::string> subkey_names(const char* directory)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory));
    if (!dir) return names;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        // valid_component drops ".", "..", the value file and its temporaries; only directories
        // count as subkeys.
        if (!valid_component(name)) continue;
        if (is_directory(std::string(directory) + "/" + e->d_name)) names.emplace_back(name);
    }
    // Sorted ignoring case; the list is rebuilt on every call, so an index refers to a different
    // subkey once keys are added or removed between calls.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

}  // namespace

int reg_query_info(const reg_key_t* key, uint32_t* subkeys, uint32_t* values,
                   uint32_t* max_value_name, uint32_t* max_value_data)
{
    AC_ASSERT(key != nullptr);
    int rc = REG_OK;
    std::vector<Value> all = load_values(key, &rc);
    // A missing key fails here, before the subkey count.
    if (rc != REG_OK) return rc;
    size_t longest_name = 0, longest_data = 0;
    for (const Value& v : all) {
        // Lengths are in bytes as stored; strings set by reg_set_string include their NUL.
        longest_name = std::max(longest_name, v.name.size());
        longest_data = std::max(longest_data, v.data.size());
    }
    if (subkeys) *subkeys = static_cast<uint32_t>(subkey_names(key->rk_directory).size());
    if (values) *values = static_cast<uint32_t>(all.size());
    if (max_value_name) *max_value_name = static_cast<uint32_t>(longest_name);
    if (max_value_data) *max_value_data = static_cast<uint32_t>(longest_data);
    return REG_OK;
}

int reg_enum_value(const reg_key_t* key, uint32_t index, pool_t* pool, char** name, uint32_t* type,
                   char** data, size_t* size)
{
    AC_ASSERT(key != nullptr);
    int rc = REG_OK;
    std::vector<Value> all = load_values(key, &rc);
    if (rc != REG_OK) return rc;
    // Indexes follow file order, and each call reads the file again.
    if (index >= all.size()) return REG_ERR_NO_MORE_ITEMS;
    return hand_out_value(all[index], pool, name, type, data, size);
}

int reg_enum_key(const reg_key_t* key, uint32_t index, pool_t* pool, char** name)
{
    AC_ASSERT(key != nullptr && name != nullptr);
    // A missing directory reports REG_ERR_NOT_FOUND rather than an empty list.
    if (!is_directory(key->rk_directory)) return REG_ERR_NOT_FOUND;
    std::vector<std::string> names = subkey_names(key->rk_directory);
    if (index >= names.size()) return REG_ERR_NO_MORE_ITEMS;
    return hand_out_bytes(names[index], pool, "reg key name", name);
}

int reg_query_value(const reg_key_t* key, const char* name, pool_t* pool, uint32_t* type,
                    char** data, size_t* size)
{
    AC_ASSERT(key != nullptr);
    int rc = REG_OK;
    std::optional<Value> v = find_value(key, name, &rc);
    return v ? hand_out_value(*v, pool, nullptr, type, data, size) : rc;
}

int reg_query_string(const reg_key_t* key, const char* name, pool_t* pool, char** value)
{
    AC_ASSERT(key != nullptr && value != nullptr);
    int rc = REG_OK;
    std::optional<Value> v = find_value(key, name, &rc);
    if (!v) return rc;
    // Only REG_SZ; the block holds the stored bytes plus two NULs.
    if (v->type != REG_SZ) return REG_ERR_INVALID_DATA;
    return hand_out_bytes(v->data, pool, "reg value data", value);
}

int reg_query_dword(const reg_key_t* key, const char* name, uint32_t* value)
{
    AC_ASSERT(key != nullptr && value != nullptr);
    int rc = REG_OK;
    std::optional<Value> v = find_value(key, name, &rc);
    if (!v) return rc;
    // Exactly 4 bytes, copied in the byte order reg_set_dword stored them: the host's.
    if (v->type != REG_DWORD || v->data.size() != sizeof(uint32_t)) return REG_ERR_INVALID_DATA;
    std::memcpy(value, v->data.data(), sizeof(uint32_t));
    return REG_OK;
}

int reg_query_multi_string(const reg_key_t* key, const char* name, pool_t* pool, char** value,
                           size_t* size)
{
    AC_ASSERT(key != nullptr && value != nullptr);
    int rc = REG_OK;
    std::optional<Value> v = find_value(key, name, &rc);
    if (!v) return rc;
    if (v->type != REG_MULTI_SZ) return REG_ERR_INVALID_DATA;
    // The stored length, final NULs included, not the size of the block.
    if (size) *size = v->data.size();
    return hand_out_bytes(v->data, pool, "reg value data", value);
}

int reg_set_string(reg_key_t* key, const char* name, const char* value)
{
    if (!value) return REG_ERR_INVALID_DATA;
    // The terminator is stored as well: "on" takes 3 bytes.
    return set_value(key, name, REG_SZ, std::string(value) + '\0');
}

int reg_set_dword(reg_key_t* key, const char* name, uint32_t value)
{
    return set_value(key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}

int reg_set_multi_string(reg_key_t* key, const char* name, const char* value, size_t size)
{
    // The data must end with a NUL: "a\0b\0\0" with size 5 passes, while size 0 or a missing final
    // NUL is refused.
    if (!value || size == 0 || value[size - 1] != '\0') return REG_ERR_INVALID_DATA;
    return set_value(key, name, REG_MULTI_SZ, std::string(value, size));
}

int reg_delete_value(reg_key_t* key, const char* name)
{
    if (!key) return REG_ERR_INVALID_PARAMETER;
    return change_values(key, [&](std::vector<Entry>& entries) {
        auto same = [&](const Entry& e) { return e.value && same_name(e.value->name, name); };
        auto gone = std::remove_if(entries.begin(), entries.end(), same);
        // Every entry with the name is removed; when there is none, REG_ERR_NOT_FOUND is returned
        // and nothing is written.
        if (gone == entries.end()) return static_cast<int>(REG_ERR_NOT_FOUND);
        entries.erase(gone, entries.end());
        return static_cast<int>(REG_OK);
    });
}

int reg_delete_key(reg_hive_t hive, const char* path)
{
    auto parts = split_path(path);
    // An empty path would resolve to the hive's directory, so it is refused.
    if (!parts || parts->empty()) return REG_ERR_INVALID_PARAMETER;  // never a whole hive
    std::string dir;
    int rc = resolve_key(hive, path, false, &dir);
    if (rc != REG_OK) return rc;
    KeyLock lock(dir.c_str());
    if (lock.fd() < 0) return io_error("lock key", dir);
    if (lock.deleted()) return REG_ERR_NOT_FOUND;
    // Subkeys are checked under the key's lock; rmdir still refuses if one appears after the
    // check.
    if (!subkey_names(dir.c_str()).empty()) return REG_ERR_KEY_HAS_SUBKEYS;
    remove_stale_temporaries(lock.fd());
    // The value file goes first so rmdir finds an empty directory; a key without a value file is
    // fine.
    if (::unlinkat(lock.fd(), kValuesFile, 0) != 0 && errno != ENOENT)
        return io_error("delete values of", dir);
    if (::rmdir(dir.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return REG_ERR_KEY_HAS_SUBKEYS;
        return io_error("delete key", dir);
    }
    size_t slash = dir.find_last_of('/');
    // Makes the removal durable in the parent; dir always contains a slash, since the hive level
    // is appended under the root.
    return fsync_directory(dir.substr(0, slash));
}

int reg_set_key_security(reg_key_t* key, reg_security_t security)
{
    AC_ASSERT(key != nullptr);
    if (!key->rk_writable) return REG_ERR_ACCESS_DENIED;
    // Any other security setting gives owner-only modes.
    bool everyone_reads = security == REG_SECURITY_ADMIN_FULL_EVERYONE_READ;
    mode_t dir_mode = everyone_reads ? 0755 : 0700;
    mode_t file_mode = everyone_reads ? 0644 : 0600;
    KeyLock lock(key->rk_directory);
    if (lock.fd() < 0) return io_error("lock key", key->rk_directory);
    if (lock.deleted()) return REG_ERR_NOT_FOUND;
    // The directory first: once it is 0700 the file is out of reach,
    // whatever its own mode still says.
    if (::fchmod(lock.fd(), dir_mode) != 0) return io_error("set mode of", key->rk_directory);
    // A key without a value file is fine; a file written later takes its mode from the directory
    // through file_mode_for.
    if (::fchmodat(lock.fd(), kValuesFile, file_mode, 0) != 0 && errno != ENOENT)
        return io_error("set mode of", values_path(key));
    return REG_OK;
}
