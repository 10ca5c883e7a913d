// Walk directories: creation, private result files and careful removal.
#include "filewalk_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Names a walk writes into its directory; nothing else is ever removed.
constexpr const char* kWalkFiles[] = {"dirs",  "summary", "type_hist", "owner_hist",
                                      "interesting_files", "types", "owners",
                                      "temp.zip", "results.zip"};

// Exact, case-sensitive match against the names above, so "Results.zip" or "dirs.old" is not a
// walk file.
bool is_walk_file(const char* name)
{
    for (const char* known : kWalkFiles)
        if (std::strcmp(name, known) == 0) return true;
    return false;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string filewalk_dir_path(const std::string& results_path, uint64_t id)
{
    char number[24];
    std::snprintf(number, sizeof number, "%" PRIu64, id);
    std::string path = results_path;
    // A missing separator is added: "/var/r" and 42 give "/var/r/42", and an empty results path
    // gives "/42".
    if (path.empty() || path.back() != '/') path += '/';
    return path + number;
}

int filewalk_dir_create(const std::string& path)
{
    // An existing directory makes mkdir fail with EEXIST, so a walk never reuses a directory it
    // did not create.
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
    // The umask may have taken bits away; what remains must be exactly the
    // agent's own.
    if (::chmod(path.c_str(), 0700) != 0) {
        const int error = errno;
        ::rmdir(path.c_str());
        return error;
    }
    return 0;
}

FILE* filewalk_file_create(const std::string& path)
{
    // O_NOFOLLOW refuses a symlink in the file's place; O_TRUNC keeps an existing file's old mode,
    // which the fchmod below resets.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) return nullptr;
    FILE* file = ::fdopen(fd.get(), "wb");
    // The descriptor is handed to the FILE only once fdopen succeeded; before that UniqueFd still
    // holds it.
    if (file) fd.release();
    return file;
}

bool filewalk_dir_complete(const std::string& path)
{
    struct stat st {};
    // lstat, so a symlink named results.zip does not mark the walk complete.
    return ::lstat((path + "/results.zip").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool filewalk_dir_remove(const std::string& path)
{
    // O_NOFOLLOW with O_DIRECTORY refuses a symlink or a non-directory in the walk's place; a
    // missing directory counts as removed.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return true;
        msgs_log(TVX_LOG_WARNING, "Failed to remove %s (errno=%d)\n", path.c_str(), errno);
        return false;
    }
    // fdopendir takes over the descriptor it is given, so a duplicate is passed and fd stays open
    // for fstatat and unlinkat.
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(::dup(fd.get())));
    if (!listing) {
        msgs_log(TVX_LOG_WARNING, "Failed to remove %s (errno=%d)\n", path.c_str(), errno);
        return false;
    }
    std::vector<std::string> names;
    // Every entry is checked before any is deleted, so one foreign file leaves the whole directory
    // untouched.
    while (const dirent* entry = ::readdir(listing.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (!is_walk_file(entry->d_name) ||
            ::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            msgs_log(TVX_LOG_WARNING,
                     "Leaving %s in place: %s is not a file of a walk's results\n", path.c_str(),
                     entry->d_name);
            return false;
        }
        names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        // ENOENT is tolerated, since a file already gone leaves the same outcome.
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            msgs_log(TVX_LOG_WARNING, "Failed to delete file: %s/%s (errno=%d)\n", path.c_str(),
                     name.c_str(), errno);
            return false;
        }
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        msgs_log(TVX_LOG_WARNING, "Failed to remove %s (errno=%d)\n", path.c_str(), errno);
        return false;
    }
    return true;
}

int filewalk_mkdirp(const char* path, unsigned mode)
{
    if (!path || !*path) return ENOENT;
    std::string partial;
    const std::string whole(path);
    size_t at = 0;
    while (at != std::string::npos) {
        // The search starts past the current position, so a leading "/" is skipped: "/a/b" creates
        // "/a" then "/a/b".
        const size_t slash = whole.find('/', at + 1);
        partial = whole.substr(0, slash);
        at = slash;
        if (partial.empty() || partial == "/") continue;
        // EEXIST is allowed on each prefix; whether the final path really is a directory is
        // checked after the loop.
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    // Catches a path whose last component already existed as a file, since EEXIST hid that above.
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
