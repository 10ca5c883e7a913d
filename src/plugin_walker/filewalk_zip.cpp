// Packing a walk's result files into "results.zip": each file becomes an
// entry of its own name (no date, no attributes, deflate at the default
// level) in the order the walk created them, and is deleted once packed.
// The archive is built as "temp.zip", synced, renamed into place, and the
// directory synced, so "results.zip" is either whole or absent.
#include <fcntl.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "filewalk_dir.h"
#include "filewalk_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

constexpr size_t kPiece = 4096;
// Entries from this size on need the 64-bit extensions.
constexpr uint64_t kZip64Size = 0xFFFFFFFFull;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Adds one file as an entry; false on any failure (logged).
bool add_entry(zipFile zip, const std::string& dir, const std::string& name)
{
    const std::string path = dir + "/" + name;
    std::unique_ptr<FILE, FileCloser> source(std::fopen(path.c_str(), "rb"));
    struct stat st {};
    if (!source || ::fstat(::fileno(source.get()), &st) != 0) {
        msgs_log(TVX_LOG_ERR, "Error reading %s file (errno=%d)\n", name.c_str(), errno);
        return false;
    }
    zip_fileinfo info;
    std::memset(&info, 0, sizeof info);
    const int zip64 = uint64_t(st.st_size) >= kZip64Size ? 1 : 0;
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
        msgs_log(TVX_LOG_ERR, "Failed to open new file in zip\n");
        return false;
    }
    char buffer[kPiece];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, source.get())) > 0) {
        const int rc = zipWriteInFileInZip(zip, buffer, static_cast<unsigned>(got));
        if (rc < 0) {
            msgs_log(TVX_LOG_ERR, "Error writing to zipfile (err=%d)\n", rc);
            zipCloseFileInZip(zip);
            return false;
        }
    }
    if (std::ferror(source.get())) {
        msgs_log(TVX_LOG_ERR, "Error reading %s file (errno=%d)\n", name.c_str(), errno);
        zipCloseFileInZip(zip);
        return false;
    }
    source.reset();
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        msgs_log(TVX_LOG_ERR, "Error closing zipfile\n");
        return false;
    }
    if (::unlink(path.c_str()) != 0)
        msgs_log(TVX_LOG_ERR, "Failed to delete file: %s\n", path.c_str());
    return true;
}

bool sync_path(const std::string& path, int flags)
{
    const UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// A new, private, empty "temp.zip" for the archive to be written into.
bool create_temp(const std::string& path)
{
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0;
}

}  // namespace

bool filewalk_zip_results(filewalk_walk* walk)
{
    const std::string temp = walk->dir + "/temp.zip";
    const std::string final_path = walk->dir + "/results.zip";
    zipFile zip = create_temp(temp) ? zipOpen64(temp.c_str(), APPEND_STATUS_CREATE) : nullptr;
    if (!zip) {
        msgs_log(TVX_LOG_ERR, "Failed to create zip file: %s\n", temp.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    bool ok = true;
    for (const std::string& name : walk->f_log_files)
        if (!(ok = add_entry(zip, walk->dir, name))) break;
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        msgs_log(TVX_LOG_ERR, "Error closing zipfile\n");
        ok = false;
    }
    if (ok && !sync_path(temp, O_RDONLY)) {
        msgs_log(TVX_LOG_ERR, "Failed to write zip file %s (errno=%d)\n", temp.c_str(), errno);
        ok = false;
    }
    if (ok && std::rename(temp.c_str(), final_path.c_str()) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to rename %s to %s\n", temp.c_str(), final_path.c_str());
        ok = false;
    }
    if (ok && !sync_path(walk->dir, O_RDONLY | O_DIRECTORY)) {
        msgs_log(TVX_LOG_ERR, "Failed to sync %s (errno=%d)\n", walk->dir.c_str(), errno);
        ::unlink(final_path.c_str());
        ok = false;
    }
    if (!ok) {
        msgs_log(TVX_LOG_ERR, "Failed to pack the results of filewalk %" PRIu64 " (errno=%d)\n",
                 walk->id, errno);
        ::unlink(temp.c_str());
    }
    return ok;
}
