#include "unpack.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "cstr.h"
#include "image_file.h"

namespace {

struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

// Closes a descriptor once; `close` reports whether the data reached the
// file system as far as the kernel knows.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool close()
    {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

Archive open_image(const std::span<const unsigned char>* image)
{
    zlib_filefunc_def functions = image_file_functions(image);
    return Archive(unzOpen2("", &functions));
}

// A member's name: its bytes (which may hold a NUL) and a terminated copy.
struct Name {
    CStr text;
    size_t size = 0;
    std::string_view view() const { return {text.get(), size}; }
    const char* c_str() const { return text.get(); }
};

// The current member's name, or false when it cannot be read.
bool member_name(unzFile archive, Name* name)
{
    unz_file_info info{};
    if (unzGetCurrentFileInfo(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    // One more byte for the terminator minizip writes.
    name->text.reset(static_cast<char*>(std::calloc(info.size_filename + 1, 1)));
    name->size = info.size_filename;
    return name->text && unzGetCurrentFileInfo(archive, &info, name->text.get(),
                                               info.size_filename + 1, nullptr, 0, nullptr,
                                               0) == UNZ_OK;
}

bool safe_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Prints the name with bytes outside printable ASCII as \xHH: it came from
// the archive and goes to a terminal.
void print_name(std::string_view name)
{
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
}

// Calls visit(name) for each member in central-directory order; false when
// the archive cannot be walked or visit returns false.
template <typename Visit>
bool for_each_member(unzFile archive, Visit visit)
{
    if (unzGoToFirstFile(archive) != UNZ_OK) {
        std::fputs("Failed to go to first entry in zip", stderr);
        return false;
    }
    int rc = UNZ_OK;
    for (; rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        Name name;
        if (!member_name(archive, &name)) break;
        if (!visit(name)) return false;
    }
    if (rc == UNZ_END_OF_LIST_OF_FILE) return true;
    std::fputs("Failed to get zip entry info", stderr);
    return false;
}

// Every member's name is checked before anything is created.
bool check_names(unzFile archive)
{
    return for_each_member(archive, [](const Name& name) {
        if (safe_name(name.view())) return true;
        std::fputs("Unsafe file name in zip: \"", stderr);
        print_name(name.view());
        std::fputs("\"\n", stderr);
        return false;
    });
}

bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            std::fprintf(stderr, "Failed to write file [%s]\n", std::strerror(errno));
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the current member, already opened, into fd.
bool copy_member(unzFile archive, int fd)
{
    std::array<char, 4096> buffer;
    for (;;) {
        int n = unzReadCurrentFile(archive, buffer.data(), buffer.size());
        if (n < 0) {
            std::fputs("Failed to read zip entry", stderr);
            return false;
        }
        if (n == 0) return true;
        if (!write_all(fd, buffer.data(), static_cast<size_t>(n))) return false;
    }
}

bool extract_member(unzFile archive, const Name& name)
{
    Descriptor file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        std::fprintf(stderr, "Failed to create file: %s [%s]\n", name.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        std::fputs("Failed to open zip entry\n", stderr);
        return false;
    }
    bool copied = copy_member(archive, file.get());
    // Closing the member is where minizip compares the CRC of everything
    // read; a mismatch means the file holds damaged data.
    int closed = unzCloseCurrentFile(archive);
    if (!copied) return false;
    if (closed != UNZ_OK) {
        std::fprintf(stderr, "Damaged zip entry: %s [%s]\n", name.c_str(),
                     closed == UNZ_CRCERROR ? "CRC mismatch" : "read error");
        return false;
    }
    if (!file.close()) {
        std::fprintf(stderr, "Failed to write file [%s]\n", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool unpack_image(std::span<const unsigned char> image)
{
    Archive archive = open_image(&image);
    if (!archive) {
        std::fputs("Failed to open zip image", stderr);
        return false;
    }
    if (!check_names(archive.get())) return false;
    return for_each_member(archive.get(), [&](const Name& name) {
        return extract_member(archive.get(), name);
    });
}
