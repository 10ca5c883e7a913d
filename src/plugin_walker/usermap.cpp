// The user map: owners by SID text, numbered in order of first appearance.
#include "usermap.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/pool.h"
#include "base/str.h"
#include "platform/logon.h"
#include "platform/token.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/zthread.h"

// The table holds entries keyed by SID text. The recursive lock serialises lookup-or-add, and the
// counter gives the next owner number, starting at 1.
struct usermap_s {
    hash_t* um_entries;
    zthread_rmutex_s* um_lock;
    uint32_t um_next_number;
};

namespace {

// Holds the map's lock for one scope. It cannot be copied, so each lock is released exactly once.
class MapLock {
public:
    explicit MapLock(usermap_s* map) : lock_(map->um_lock) { zthread_rmutex_lock(lock_); }
    ~MapLock() { zthread_rmutex_unlock(lock_); }
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;

private:
    zthread_rmutex_s* lock_;
};

void delete_entry(void* item)
{
    auto* entry = static_cast<usermap_ent_t*>(item);
    // The name is its own allocation only when the account look-up succeeded. Otherwise it points
    // at the key, which is freed once below.
    if (entry->ue_username != entry->ue_key) pool_free(nullptr, entry->ue_username);
    pool_free(nullptr, entry->ue_key);
    pool_free(nullptr, entry);
}

// "HOST\account" of the uid (untracked string); null with errno set when
// the uid has no account (ENOENT) or the look-up failed.
char* account_name(uid_t uid)
{
    // The buffer starts at the system's hint, or 16384 bytes without one. On ERANGE it doubles,
    // 16384 to 32768 and so on, until it reaches 1 MiB; an ERANGE at that size then fails with
    // errno ERANGE.
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (!result) {
            // getpwuid_r returns 0 with a null result when the uid has no account, which becomes
            // ENOENT.
            errno = rc ? rc : ENOENT;
            return nullptr;
        }
        char host[256];
        logon_host_short_name(host, sizeof host);
        return str_sprintf("%s\\%s", host, result->pw_name);
    }
}

// A complete entry for uid (name resolved), or null when memory ran out.
usermap_ent_t* new_entry(uid_t uid, uint32_t number)
{
    auto* entry = static_cast<usermap_ent_t*>(PZALLOC(nullptr, sizeof(usermap_ent_t)));
    char sid[USERMAP_SID_SIZE];
    usermap_sid_text(uid, sid);
    if (!entry || !(entry->ue_key = PSTRDUP(nullptr, sid))) {
        pool_free(nullptr, entry);
        msgs_log_no_memory("SID string");
        return nullptr;
    }
    entry->ue_number = number;
    // The name defaults to the key, so a failed look-up leaves the SID text as the name.
    entry->ue_username = entry->ue_key;
    // The account files are the agent's to read, whoever this thread reads
    // the walk's files as.
    AgentIdentityScope as_agent;
    // errno is cleared so the warning reports the look-up's own error, if it set one.
    errno = 0;
    char* name = account_name(uid);
    if (name) {
        entry->ue_username = name;
    } else {
        msgs_log(TVX_LOG_WARNING, "Failed to LookupAccountSid(%s) %u\n", entry->ue_key,
                 static_cast<unsigned>(errno));
    }
    return entry;
}

}  // namespace

usermap_s* usermap_new(void)
{
    auto* map = static_cast<usermap_s*>(PZALLOC(nullptr, sizeof(usermap_s)));
    if (!map) {
        msgs_log_no_memory("usermap");
        return nullptr;
    }
    map->um_entries =
        hash_new(USERMAP_BUCKETS, offsetof(usermap_ent_t, ue_link), nullptr, nullptr, delete_entry);
    map->um_lock = zthread_rmutex_new();
    // Numbers start at 1, so usermap_number can use 0 for an owner that is not in the map.
    map->um_next_number = 1;
    if (!map->um_entries || !map->um_lock) {
        msgs_log_no_memory("usermap");
        usermap_delete(map);
        return nullptr;
    }
    return map;
}

void usermap_delete(usermap_s* map)
{
    if (!map) return;
    hash_delete(map->um_entries);
    if (map->um_lock) zthread_rmutex_delete(map->um_lock);
    pool_free(nullptr, map);
}

void usermap_sid_text(uid_t uid, char buffer[USERMAP_SID_SIZE])
{
    // For example, uid 1000 gives "S-1-22-1-1000". The largest uid, 4294967295, needs 19
    // characters plus the terminator.
    std::snprintf(buffer, USERMAP_SID_SIZE, "S-1-22-1-%" PRIu32, static_cast<uint32_t>(uid));
}

const char* usermap_lookup_or_add(usermap_s* map, uid_t uid)
{
    AC_ASSERT(map != nullptr);
    char sid[USERMAP_SID_SIZE];
    usermap_sid_text(uid, sid);
    // The lock spans both the look-up and the insert. Two threads meeting the same new uid
    // therefore add it once, and numbers stay unique.
    MapLock guard(map);
    if (auto* present = static_cast<usermap_ent_t*>(hash_get(map->um_entries, sid)))
        return present->ue_key;
    // The number is spent even when the entry cannot be made.
    const uint32_t number = map->um_next_number++;
    // Numbers can skip: if the entry numbered 3 fails, the next new owner gets 4.
    usermap_ent_t* entry = new_entry(uid, number);
    if (!entry) return nullptr;
    if (hash_add(map->um_entries, entry->ue_key, entry) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to add entry to usermap hashtable\n");
        // The entry's key, name and record are freed. "" tells this failure apart from null, which
        // means memory ran out.
        delete_entry(entry);
        return "";
    }
    return entry->ue_key;
}

const usermap_ent_t* usermap_entry(usermap_s* map, const char* sid)
{
    // A null map, a null sid or an empty sid gives null without touching the table. An unreadable
    // owner ("") therefore has number 0 and the name "[failed]".
    if (!map || !sid || !*sid) return nullptr;
    return static_cast<const usermap_ent_t*>(hash_get(map->um_entries, sid));
}

uint32_t usermap_number(usermap_s* map, const char* sid)
{
    const usermap_ent_t* entry = usermap_entry(map, sid);
    return entry ? entry->ue_number : 0;
}

const char* usermap_name(usermap_s* map, const char* sid)
{
    const usermap_ent_t* entry = usermap_entry(map, sid);
    return entry ? entry->ue_username : USERMAP_FAILED_NAME;
}

const char* usermap_first(usermap_s* map, usermap_iter_t* iter)
{
    AC_ASSERT(map != nullptr && iter != nullptr);
    // Iteration follows the hash table's own order through the caller's iterator and takes no
    // lock.
    auto* entry = static_cast<usermap_ent_t*>(hash_first(map->um_entries, &iter->ui_hash));
    return entry ? entry->ue_key : nullptr;
}

const char* usermap_next(usermap_s* map, usermap_iter_t* iter)
{
    AC_ASSERT(map != nullptr && iter != nullptr);
    auto* entry = static_cast<usermap_ent_t*>(hash_next(map->um_entries, &iter->ui_hash));
    return entry ? entry->ue_key : nullptr;
}
