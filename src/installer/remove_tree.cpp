#include "remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

void remove_entries(int dirfd);

// Removes `name` inside dirfd: a directory (not a link to one) after its
// contents, anything else by unlink.
void remove_entry(int dirfd, const char* name)
{
    if (::unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A directory the script made unreadable: root may change its mode.
        if (::fchmodat(dirfd, name, 0700, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOTSUP) return;
        fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
    }
    remove_entries(fd);  // takes fd
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Takes ownership of dirfd.
void remove_entries(int dirfd)
{
    Dir dir(::fdopendir(dirfd));
    if (!dir) {
        ::close(dirfd);
        return;
    }
    // Names first, removal after: removing while reading may skip entries.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    for (const std::string& name : names) remove_entry(::dirfd(dir.get()), name.c_str());
}

}  // namespace

bool remove_tree(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_entries(fd);
    return ::rmdir(path) == 0 || errno == ENOENT;
}
