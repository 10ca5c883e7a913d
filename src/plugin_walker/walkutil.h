// Walk utilities: the path rules of the file-walk APIs, paths of any
// length, owners, the escapings of result text, and the directory listing
// and file information behind "filewalk-directory-list" and
// "filewalk-file-info".
//
// Paths: absolute means starting with "/" ("/" alone too); "\" is an
// ordinary name character.  Inputs of WALKUTIL_PATH_MAX bytes or more are
// refused.  Paths longer than PATH_MAX are reached component by component
// (openat), so neither depth nor total length is bounded by the kernel's
// limit.  A final symbolic link is never followed: it is a "file".
//
// Errors: functions that fail leave an error number in errno (13113 path
// not found, 13114 internal error or out of memory, 13115 invalid input,
// 19001 logon failed, 19002 impersonation failed, 19003 access denied) and,
// where they take one, a fixed error text in *error_text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

#include "usermap.h"

struct array_s;
typedef struct array_s array_t;
struct stab_s;
typedef struct stab_s stab_t;

// Input paths are shorter than this many bytes.
#define WALKUTIL_PATH_MAX 32768

enum {
    WALKUTIL_ERR_PATH_NOT_FOUND = 13113,
    WALKUTIL_ERR_INTERNAL = 13114,
    WALKUTIL_ERR_INVALID_INPUT = 13115,
    WALKUTIL_ERR_LOGON = 19001,
    WALKUTIL_ERR_IMPERSONATION = 19002,
    WALKUTIL_ERR_ACCESS_DENIED = 19003,
};

// Keys of a directory entry table; every value is text.
#define WALKUTIL_ENTRY_FILENAME "walker dir entry filename"
#define WALKUTIL_ENTRY_CREATE_TIME "walker dir entry create time"
#define WALKUTIL_ENTRY_MODIFY_TIME "walker dir entry modify time"
#define WALKUTIL_ENTRY_ACCESS_TIME "walker dir entry access time"
#define WALKUTIL_ENTRY_TYPE "walker dir entry type"
#define WALKUTIL_ENTRY_SIZE "walker dir entry size"
#define WALKUTIL_ENTRY_OWNER_ID "walker dir entry owner ID"
#define WALKUTIL_ENTRY_OWNER_NAME "walker dir entry owner name"

// What statx is asked for wherever an entry is described.
#define WALKUTIL_STATX_MASK (STATX_BASIC_STATS | STATX_BTIME)

// ---- Paths -----------------------------------------------------------------

// 1 when path is absolute (starts with "/").
int walkutil_is_absolute(const char* path);

// The long-path form into buffer (size bytes): the path with repeated "/"
// collapsed and a final "." (removed with its "/") or ".." (removed with
// its "/" and the component before it) resolved lexically; "/a/.." gives
// "/".  Only that final component is resolved.  0 with errno 13115 for a
// null, relative or too long path (WALKUTIL_PATH_MAX bytes or more, or
// more than the buffer holds).
int walkutil_long_path(const char* path, char* buffer, size_t size);

// The text after the last "/" that is followed by a character; the whole
// path when there is none.  Points into path.
const char* walkutil_last_component(const char* path);

// Mapped network drives do not exist on this platform: always null (an
// allocated remote path elsewhere).
char* walkutil_resolve_mapped_drive(const char* path);

// statx of path, any length, a final link not followed; 0 or errno.
int walkutil_stat(const char* path, struct statx* st);
// A descriptor of the directory path (any length; read-only, close-on-
// exec), or -1 with errno set.
int walkutil_open_directory(const char* path);

// The API error number for errno after a failed open or stat: 13113 for
// ENOENT and ENOTDIR, 19003 for EACCES and EPERM, else other_error.
int walkutil_error_number(int error, int other_error);

// ---- Owners ----------------------------------------------------------------

// The owner of path as the map's SID text: "" when it cannot be read
// (logged: "Failed to GetFileSecurity(%s) %u\n", level 3), null when
// memory ran out.
const char* walkutil_owner(const char* path, usermap_s* map);

// ---- Escapings (new strings, free with pool_default_free; null when memory
// ran out or text is null) ------------------------------------------------

// " & ' < > become "&quot;" "&amp;" "&apos;" "&lt;" "&gt;".
char* walkutil_escape_xml(const char* text);
// A line feed becomes "\n" (two characters), a carriage return "\x0A"
// (four), an apostrophe two apostrophes, a backslash two backslashes.
char* walkutil_escape_csv(const char* text);

// ---- Directory entries -------------------------------------------------------

// A directory entry table for name (invalid UTF-8 bytes become U+FFFD)
// described by st, with the owner SID text owner_sid ("" when unreadable)
// named through map.  Null st: nothing could be read but that it is a
// directory or not (times 0, size 0).  Null when memory ran out.
stab_t* walkutil_entry_table(const char* name, const struct statx* st, int is_directory,
                             const char* owner_sid, usermap_s* map);

// The entries of directory path, "." and ".." included, in the order the
// directory gives them: an array of directory entry tables (the array
// deletes them), or null with errno and *error_text set.  With both user
// and password the directory is read as that account.
array_t* walkutil_directory_list(const char* path, const char* user, const char* password,
                                 const char** error_text);

// The entry table of path (read as user when user and password are both
// given), or null with errno and *error_text set.  *corrected_path receives
// the path as it was looked up (repeated "/" collapsed, one trailing "/"
// removed unless it is "/"; untracked string, pool_default_free), or null
// on failure.
stab_t* walkutil_file_info(const char* path, const char* user, const char* password,
                           char** corrected_path, const char** error_text);
