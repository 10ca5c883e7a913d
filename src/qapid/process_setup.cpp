/*
 * Makes the program's own directory current when the running binary is named tvx_agent, then opens
 * the log there with owner-only files. A failed directory change is reported only after the log is
 * open, so the warning has somewhere to go.
 */
#include "process_setup.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/msgs.h"
#include "runtime/syslog.h"

std::string program_directory_for(const std::string& path)
{
    size_t n = std::strlen(kProgramSuffix);
    // The `<=` test also rejects a bare "/tvx_agent", which would leave an empty directory. For
    // example, "/opt/x/tvx_agent" gives "/opt/x".
    if (path.size() <= n || path.compare(path.size() - n, n, kProgramSuffix) != 0) return "";
    return path.substr(0, path.size() - n);
}

std::string own_program_path()
{
    std::string buffer(PATH_MAX, '\0');
    ssize_t len = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (len <= 0 || static_cast<size_t>(len) >= buffer.size()) return "";
    buffer.resize(static_cast<size_t>(len));
    return buffer;
}

void process_setup()
{
    std::string dir = program_directory_for(own_program_path());
    bool moved = !dir.empty() && ::chdir(dir.c_str()) == 0;
    // errno is saved here because the log calls below can change it, and it is put back just
    // before msgs_log_errno reads it.
    int chdir_error = errno;

    // Log files land in the working directory, readable by the owner only.
    syslog_force_directory("");
    syslog_set_file_permissions(0600);
    tvx_openlog("tvx_agent", 0);

    if (!dir.empty() && !moved) {
        errno = chdir_error;
        msgs_log_errno(TVX_LOG_WARNING, "Could not change directory to %s", dir.c_str());
    }
}
