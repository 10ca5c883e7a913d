// Settings files: a string table kept as URL-encoded lines.  Reading merges
// every line of the file into one table ("#" starts a comment); writing
// stores the table as one line and replaces the file atomically, so a crash
// or a full disk never leaves a half-written settings file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/pool.h"
#include "base/stab.h"
#include "base/stab_impl.h"
#include "base/str.h"
#include "runtime/msgs.h"

namespace {

// Owns an untracked heap string.
struct HeapText {
    char* text = nullptr;
    HeapText() = default;
    explicit HeapText(char* t) : text(t) {}
    ~HeapText() { pool_free(nullptr, text); }
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    void reset(char* t)
    {
        pool_free(nullptr, text);
        text = t;
    }
};

struct File {
    FILE* fp;
    explicit File(FILE* f) : fp(f) {}
    ~File()
    {
        if (fp) std::fclose(fp);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

void set_message(char** message, char* text)
{
    if (message) {
        *message = text;
    } else {
        pool_free(nullptr, text);
    }
}

std::string errno_text(int error)
{
    char buf[256];
    return strerror_r(error, buf, sizeof buf);
}

// Directory and file name joined by "/", unless the directory already ends
// in a separator.  A missing directory means the file name as given
// (relative names stay relative to the working directory).
char* settings_path(const char* directory, const char* file_name)
{
    std::string_view dir = directory ? directory : "";
    if (dir.empty()) return PSTRDUP(nullptr, file_name);
    const char* sep = (dir.back() == '/' || dir.back() == '\\') ? "" : "/";
    return str_sprintf("%s%s%s", directory, sep, file_name);
}

void strip_line(char* line)
{
    size_t len = std::strlen(line);
    if (len && line[len - 1] == '\n') line[--len] = '\0';
    // Files edited on other systems end their lines in "\r\n".
    if (len && line[len - 1] == '\r') line[--len] = '\0';
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
}

// Reads every line of fp into a new table; 1, or 0 with message set.
int read_lines(FILE* fp, size_t file_size, const char* path, stab_t** table, char** message)
{
    HeapText line(static_cast<char*>(PALLOC(nullptr, file_size + 1)));
    if (!line.text) {
        msgs_log_no_memory("settings line");
        return 0;
    }
    stab_t* result = stab_new(nullptr);
    if (!result) {
        msgs_log_no_memory("settings table");
        return 0;
    }
    int buf_size = file_size + 1 > INT_MAX ? INT_MAX : static_cast<int>(file_size + 1);
    while (std::fgets(line.text, buf_size, fp)) {
        strip_line(line.text);
        if (stab_decode(result, line.text) != 0) {
            stab_delete(result);
            return 0;
        }
    }
    if (std::ferror(fp)) {
        int error = errno;
        set_message(message,
                    str_sprintf("Failed to read %s: %s\n", path, errno_text(error).c_str()));
        stab_delete(result);
        return 0;
    }
    *table = result;
    return 1;
}

}  // namespace

AC_API int stab_read(stab_t** table, const char* directory, const char* file_name, char** message)
{
    AC_ASSERT(0 != table);
    *table = nullptr;
    if (!file_name || !*file_name) return 1;
    HeapText path(settings_path(directory, file_name));
    if (!path.text) {
        msgs_log_no_memory("settings path");
        return 0;
    }
    File file(std::fopen(path.text, "r"));
    if (!file.fp) {
        int error = errno;
        // A settings file that does not exist yet simply holds no settings.
        // Any other failure (permissions, say) must not pass for an empty
        // file, or the caller would go on to overwrite the real settings.
        if (error == ENOENT || error == ENOTDIR) return 1;
        msgs_log(3, "Failed to open %s for reading: %s\n", path.text, errno_text(error).c_str());
        set_message(message, str_sprintf("Failed to open %s for %s.\n", path.text, "reading"));
        return 0;
    }
    struct stat st;
    if (fstat(fileno(file.fp), &st) != 0) {
        int error = errno;
        set_message(message, str_sprintf("Failed to get status for %s: %s\n", file_name,
                                         errno_text(error).c_str()));
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        set_message(message,
                    str_sprintf("Failed to read %s: %s\n", path.text, errno_text(EISDIR).c_str()));
        return 0;
    }
    if (st.st_size == 0) return 1;
    return read_lines(file.fp, static_cast<size_t>(st.st_size), path.text, table, message);
}

namespace {

// Where the file really lives: writing through a symbolic link replaces
// the link's target, as writing the file in place would.
char* target_path(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = realpath(path, nullptr)) {
            char* copy = PSTRDUP(nullptr, resolved);
            std::free(resolved);
            return copy;
        }
    }
    return PSTRDUP(nullptr, path);
}

// Creates a fresh temporary file beside path; -1 on failure (errno set).
int open_temp(const char* path, HeapText& temp)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp.reset(
            str_sprintf("%s.tmp.%ld.%u", path, static_cast<long>(getpid()), counter.fetch_add(1)));
        if (!temp.text) {
            errno = ENOMEM;
            return -1;
        }
        // 0666 lets the process umask decide, as for any newly created file.
        int fd = open(temp.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes text to a temporary file and renames it over path.  0, or the
// errno of the step that failed (the temporary file is then removed).
int replace_file(const char* path, std::string_view text, HeapText& temp, bool& opened)
{
    opened = false;
    int fd = open_temp(path, temp);
    if (fd < 0) return errno;
    opened = true;
    struct stat old;
    if (stat(path, &old) == 0) {
        // The replacement keeps the old file's owner and permissions.
        // (Changing the owner fails unless we are privileged; that is fine.)
        (void)!fchown(fd, old.st_uid, old.st_gid);
        (void)!fchmod(fd, old.st_mode & 07777);
    }
    int error = 0;
    if (!write_all(fd, text) || fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.text, path) != 0) error = errno;
    if (error != 0) unlink(temp.text);
    return error;
}

}  // namespace

AC_API int stab_write(stab_t* table, const char* directory, const char* file_name, char** message)
{
    if (!table || stab_size(table) == 0) return 1;
    if (!file_name || !*file_name) {
        // Nothing could be saved; saying so beats a silent success.
        set_message(message, str_sprintf("No file name given for the settings.\n"));
        return 0;
    }
    HeapText encoded(stab_encode(table));
    if (!encoded.text) {
        msgs_log_no_memory("encoded table");
        return 0;
    }
    HeapText path(settings_path(directory, file_name));
    HeapText target(path.text ? target_path(path.text) : nullptr);
    HeapText line(encoded.text ? str_sprintf("%s\n", encoded.text) : nullptr);
    if (!path.text || !target.text || !line.text) {
        msgs_log_no_memory("settings path");
        return 0;
    }
    HeapText temp;
    bool opened = false;
    int error = replace_file(target.text, line.text, temp, opened);
    if (error == 0) return 1;
    if (!opened) {
        set_message(message, str_sprintf("Failed to open %s for %s.\n", path.text, "writing"));
    } else {
        set_message(message,
                    str_sprintf("Failed to write %s: %s\n", path.text, errno_text(error).c_str()));
    }
    return 0;
}
