// Path rules and paths of any length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "walkutil.h"

namespace {

// A directory descriptor and a name relative to it that together reach a
// path.  Paths the kernel takes whole use the working directory and the
// path itself; longer ones are opened a run of components at a time.
struct Reach {
    UniqueFd owned;
    int dirfd = AT_FDCWD;
    std::string name;
};

// Opens the directory part of a path longer than PATH_MAX; false with
// errno set.  Each openat takes as many whole components as fit.
bool reach_long(std::string_view path, Reach* reach)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t last = path.rfind('/');
    std::string_view parent = path.substr(0, last);
    reach->name.assign(path.substr(last + 1));
    reach->owned.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (reach->owned.get() < 0) return false;
    size_t at = 0;
    while (at < parent.size()) {
        while (at < parent.size() && parent[at] == '/') ++at;
        size_t end = at;
        // Whole components while they fit under the kernel's limit.
        while (end < parent.size()) {
            size_t next = parent.find('/', end + 1);
            if (next == std::string_view::npos) next = parent.size();
            if (next - at >= PATH_MAX && end > at) break;
            end = next;
        }
        if (end == at) break;
        const std::string run(parent.substr(at, end - at));
        const int fd = ::openat(reach->owned.get(), run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        reach->owned.reset(fd);
        at = end;
    }
    reach->dirfd = reach->owned.get();
    return true;
}

bool reach_path(const char* path, Reach* reach)
{
    const size_t length = std::strlen(path);
    if (length < PATH_MAX || !walkutil_is_absolute(path)) {
        reach->name.assign(path, length);
        return true;
    }
    return reach_long(std::string_view(path, length), reach);
}

}  // namespace

int walkutil_is_absolute(const char* path)
{
    return path && path[0] == '/' ? 1 : 0;
}

int walkutil_long_path(const char* path, char* buffer, size_t size)
{
    if (!walkutil_is_absolute(path) || std::strlen(path) >= WALKUTIL_PATH_MAX || size == 0) {
        errno = WALKUTIL_ERR_INVALID_INPUT;
        return 0;
    }
    std::string collapsed;
    for (const char* p = path; *p; ++p)
        if (*p != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += *p;
    std::string_view view(collapsed);
    const std::string_view last = view.substr(view.rfind('/') + 1);
    if (last == "." || last == "..") {
        view.remove_suffix(last.size() + 1);  // the component and its "/"
        if (last == ".." && !view.empty()) view = view.substr(0, view.rfind('/'));
        if (view.empty()) view = "/";
    }
    if (view.size() >= size) {
        errno = WALKUTIL_ERR_INVALID_INPUT;
        return 0;
    }
    std::memcpy(buffer, view.data(), view.size());
    buffer[view.size()] = '\0';
    return 1;
}

const char* walkutil_last_component(const char* path)
{
    if (!path) return path;
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' && p[1] != '\0') last = p + 1;
    return last;
}

char* walkutil_resolve_mapped_drive(const char*)
{
    return nullptr;
}

int walkutil_stat(const char* path, struct statx* st)
{
    Reach reach;
    if (!path || !reach_path(path, &reach)) return path ? errno : EINVAL;
    if (::statx(reach.dirfd, reach.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                WALKUTIL_STATX_MASK, st) != 0)
        return errno;
    return 0;
}

int walkutil_open_directory(const char* path)
{
    Reach reach;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (!reach_path(path, &reach)) return -1;
    return ::openat(reach.dirfd, reach.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int walkutil_error_number(int error, int other_error)
{
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return WALKUTIL_ERR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return WALKUTIL_ERR_ACCESS_DENIED;
        default:
            return other_error;
    }
}
