// The administrator check of this process, on its own credentials.
#include "platform/process_admin.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// The group id of name: 1 found, 0 no such group, -1 the look-up failed.
int group_id(const char* name, gid_t* gid)
{
    // Starts at 4096 bytes and doubles on ERANGE while under 1 MiB.
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        // rc 0 with no result means the group does not exist.
        if (!found) return 0;
        *gid = entry.gr_gid;
        return 1;
    }
}

}  // namespace

int process_is_administrator(unsigned* error)
{
    if (error) *error = 0;
    // Effective root needs no group look-ups.
    if (geteuid() == 0) return PROCESS_ADMIN_YES;
    std::vector<gid_t> admin_groups;
    for (const char* name : {"sudo", "wheel"}) {
        gid_t gid;
        const int rc = group_id(name, &gid);
        // A failed look-up of either name ends the check with an error; a group that does not
        // exist is skipped.
        if (rc < 0) {
            if (error) *error = static_cast<unsigned>(errno);
            return PROCESS_ADMIN_GROUP_LOOKUP_FAILED;
        }
        if (rc > 0) admin_groups.push_back(gid);
    }
    // getgroups with 0 returns the count; the effective gid is appended because the supplementary
    // list need not hold it.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count < 0 || (count > 0 && getgroups(count, groups.data()) < 0)) {
        if (error) *error = static_cast<unsigned>(errno);
        return PROCESS_ADMIN_GROUPS_FAILED;
    }
    groups.push_back(getegid());
    for (gid_t mine : groups)
        for (gid_t admin : admin_groups)
            if (mine == admin) return PROCESS_ADMIN_YES;
    return PROCESS_ADMIN_NO;
}
