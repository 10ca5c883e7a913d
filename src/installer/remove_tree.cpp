#include "remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

void remove_entries(int dirfd);

// Removes `name` inside dirfd: a directory (not a link to one) after its
// contents, anything else by unlink.  True when it is gone.
bool remove_entry(int dirfd, const char* name)
{
    if (::unlinkat(dirfd, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A directory the script made unreadable: root may change its mode.
        if (::fchmodat(dirfd, name, 0700, 0) != 0) return false;
        fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
    }
    remove_entries(fd);  // takes fd
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

bool dot_or_dot_dot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Takes ownership of dirfd.  Removing entries while reading the directory
// may skip some, so it reads again until a pass finds nothing it can remove.
void remove_entries(int dirfd)
{
    Dir dir(::fdopendir(dirfd));
    if (!dir) {
        ::close(dirfd);
        return;
    }
    for (bool removed = true; removed;) {
        removed = false;
        ::rewinddir(dir.get());
        while (dirent* entry = ::readdir(dir.get())) {
            if (!dot_or_dot_dot(entry->d_name) && remove_entry(::dirfd(dir.get()), entry->d_name))
                removed = true;
        }
    }
}

}  // namespace

bool remove_tree(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_entries(fd);
    return ::rmdir(path) == 0 || errno == ENOENT;
}
