// Owners and directory entry tables.
#include <sys/stat.h>

#include <cstdint>

#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "walkutil.h"

namespace {

bool is_directory(const struct statx* st)
{
    return S_ISDIR(st->stx_mode);
}

int64_t birth_time(const struct statx* st)
{
    // File systems that do not record a birth time leave the bit clear.
    return (st->stx_mask & STATX_BTIME) ? st->stx_btime.tv_sec : 0;
}

}  // namespace

// Returns the name that map keeps for the owner's uid, adding it the first time that uid is seen.
// When the stat fails, it logs the error number and returns an empty string rather than null.
const char* walkutil_owner(const char* path, usermap_s* map)
{
    struct statx st {};
    const int error = walkutil_stat(path, &st);
    if (error != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to GetFileSecurity(%s) %u\n", path ? path : "",
                 static_cast<unsigned>(error));
        return "";
    }
    return usermap_lookup_or_add(map, st.stx_uid);
}

// Builds one entry table from a name and an optional statx result. With st null, every time and
// the size are 0 and the kind comes from is_dir alone; with st given, is_dir is ignored. A size is
// stored only for files. The owner id is owner_sid, or empty when null, and the owner name is
// looked up in map under that id.
stab_t* walkutil_entry_table(const char* name, const struct statx* st, int is_dir,
                             const char* owner_sid, usermap_s* map)
{
    stab_t* table = stab_new(nullptr);
    char* shown = str_utf8_repair(name ? name : "");
    if (!table || !shown) {
        stab_delete(table);
        pool_free(nullptr, shown);
        msgs_log_no_memory("directory entry");
        return nullptr;
    }
    const bool directory = st ? is_directory(st) : is_dir != 0;
    int rc = stab_add(table, WALKUTIL_ENTRY_FILENAME, shown);
    pool_free(nullptr, shown);
    rc |= stab_addl(table, WALKUTIL_ENTRY_CREATE_TIME, st ? birth_time(st) : 0);
    rc |= stab_addl(table, WALKUTIL_ENTRY_MODIFY_TIME, st ? st->stx_mtime.tv_sec : 0);
    rc |= stab_addl(table, WALKUTIL_ENTRY_ACCESS_TIME, st ? st->stx_atime.tv_sec : 0);
    rc |= stab_add(table, WALKUTIL_ENTRY_TYPE, directory ? "directory" : "file");
    if (!directory) rc |= stab_addlu(table, WALKUTIL_ENTRY_SIZE, st ? st->stx_size : 0);
    const char* sid = owner_sid ? owner_sid : "";
    rc |= stab_add(table, WALKUTIL_ENTRY_OWNER_ID, sid);
    rc |= stab_add(table, WALKUTIL_ENTRY_OWNER_NAME, usermap_name(map, sid));
    // Each failed add sets bits in rc, so this one check covers all of them, and the half-built
    // table is deleted.
    if (rc != 0) {
        stab_delete(table);
        msgs_log_no_memory("directory entry");
        return nullptr;
    }
    return table;
}
