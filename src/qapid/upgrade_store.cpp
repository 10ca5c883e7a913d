// Storing an upgrade package.  The package becomes visible under its name
// only once it is complete and on disk, and nothing ever replaces a file
// that is there: a failed or interrupted upload leaves no partial package
// behind (which would answer every retry with a conflict), and a
// concurrent upload never compares against a half-written file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/pool.h"
#include "base/unique_fd.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "upgrade.h"

namespace {

constexpr int kStored = 0;
constexpr int kConflict = 409;
constexpr int kFailed = 500;

// The directory part of path ("." for a bare name).
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly length bytes unless the file ends or fails first.
bool read_all(int fd, char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Compares the file already at path with the body, a piece at a time.
int compare_existing(const char* path, const char* body, size_t length)
{
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        msgs_log(TVX_LOG_ERR, "Failed to open upgrade file\n");
        return kFailed;
    }
    if (static_cast<uint64_t>(st.st_size) != length) {
        msgs_log(TVX_LOG_WARNING,
                 "File %s already exists with size %" PRIu64 " (new file is size %" PRIu64 ")\n",
                 path, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(length));
        return kConflict;
    }
    auto* piece = static_cast<char*>(PALLOC(nullptr, UPGRADE_COMPARE_PIECE));
    if (!piece) {
        msgs_log_no_memory("upgrade file buffer");
        return kFailed;
    }
    int result = kStored;
    for (size_t at = 0; at < length && result == kStored;) {
        const size_t n = std::min<size_t>(UPGRADE_COMPARE_PIECE, length - at);
        if (!read_all(fd.get(), piece, n)) {
            msgs_log(TVX_LOG_ERR, "Failed to read upgrade file\n");
            result = kFailed;
        } else if (std::memcmp(piece, body + at, n) != 0) {
            msgs_log(TVX_LOG_WARNING, "File %s already exists with different contents\n", path);
            result = kConflict;
        }
        at += n;
    }
    pool_free(nullptr, piece);
    return result;
}

// The directory entry of a published package reaches the disk too.
void sync_directory(const std::string& directory)
{
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes the body into a temporary file beside path and links it in under
// path.  kStored when published, kConflict when another file took the name
// first (the caller then compares), kFailed otherwise.  The temporary name
// is always removed.
int publish_new(const char* path, const char* body, size_t length)
{
    const std::string directory = directory_of(path);
    std::string temporary = directory + "/.tvx_upgrade.XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        msgs_log(TVX_LOG_ERR, "Failed to create upgrade file\n");
        return kFailed;
    }
    int result = kStored;
    if (::fchmod(fd.get(), UPGRADE_PACKAGE_MODE) != 0 || !write_all(fd.get(), body, length) ||
        ::fsync(fd.get()) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to write upgrade file\n");
        result = kFailed;
    } else if (::link(temporary.c_str(), path) != 0) {
        if (errno == EEXIST) {
            result = kConflict;
        } else {
            msgs_log(TVX_LOG_ERR, "Failed to create upgrade file\n");
            result = kFailed;
        }
    }
    ::unlink(temporary.c_str());
    if (result == kStored) sync_directory(directory);
    return result;
}

}  // namespace

int upgrade_store_package(const char* path, const char* body, size_t length)
{
    AC_ASSERT(path != nullptr && (body != nullptr || length == 0));
    struct stat st {};
    if (::stat(path, &st) != 0) {
        const int published = publish_new(path, body, length);
        // Losing the race for the name: the winner's file is complete.
        if (published != kConflict) return published;
    }
    return compare_existing(path, body, length);
}
