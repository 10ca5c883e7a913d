// The persistent store: a hierarchy of keys holding typed values, kept as a
// directory tree.  A key is a directory (hive, then one level per "\"-separated
// path component); its values live in one file, ".values", one value per line
// in the URL-encoded string-table text form with the keys "name", "type" and
// "data".  The root is $TARVEX_REGISTRY, else /var/lib/tarvex/registry.
//
// Every change rewrites the key's file atomically (temporary file, fsync,
// rename, fsync of the directory) under an exclusive flock on the key
// directory, so a crash or a concurrent writer never leaves a torn or lost
// value.  Readers take no lock: they always see one complete file.
//
// Key and value names are matched ignoring case, as the rest of the agent
// expects; a new key or value keeps the spelling it was created with.
//
// Results are 0 on success and the REG_ERR_* codes otherwise.  Strings and
// buffers handed out come from the given pool (null pool: untracked, freed
// with pool_default_free).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agentcore.h"

struct pool_s;
typedef struct pool_s pool_t;

// Value types (the numbers are stored in the files).
enum {
    REG_SZ = 1,        // text; data is the text and its terminating NUL
    REG_DWORD = 4,     // unsigned 32-bit number, written in decimal
    REG_MULTI_SZ = 7,  // strings each followed by a NUL, then one more NUL
};

// Result codes.
enum {
    REG_OK = 0,
    REG_ERR_NOT_FOUND = 2,           // no such key or value
    REG_ERR_ACCESS_DENIED = 5,       // key opened for reading, or file permissions
    REG_ERR_NO_MEMORY = 8,           // allocation failed (logged)
    REG_ERR_INVALID_DATA = 13,       // value has another type, or bad data given
    REG_ERR_INVALID_PARAMETER = 87,  // bad hive, key path or value name
    REG_ERR_KEY_HAS_SUBKEYS = 145,   // only a key without subkeys can be deleted
    REG_ERR_NO_MORE_ITEMS = 259,     // enumeration index past the end
    REG_ERR_IO = 1117,               // file-system failure (logged with errno)
};

// The top-level hives.
typedef enum reg_hive_e {
    REG_HKEY_LOCAL_MACHINE = 0,
    REG_HKEY_USERS = 1,
} reg_hive_t;

// Access rules of a key: the key directory and its value file.
typedef enum reg_security_e {
    REG_SECURITY_ADMIN_ONLY = 0,           // "Administrators full control only": 0700 / 0600
    REG_SECURITY_ADMIN_FULL_EVERYONE_READ  // "... , Everyone read": 0755 / 0644
} reg_security_t;

// An open key (opaque).
struct reg_key_s;
typedef struct reg_key_s reg_key_t;

// The store's root directory (no trailing "/"), read from the environment on
// every call so tests can point it elsewhere.
AC_API const char* reg_root(void);

// Opens an existing key for reading.  The path is "A\B\C"; an empty path is
// the hive itself.  REG_ERR_NOT_FOUND when it does not exist.
AC_API int reg_open_key(reg_hive_t hive, const char* path, reg_key_t** key);
// Opens an existing key for reading and writing.
AC_API int reg_open_key_writable(reg_hive_t hive, const char* path, reg_key_t** key);
// Opens a key for reading and writing, creating it and any missing parents.
// New key directories take the mode of their parent directory.
AC_API int reg_create_key(reg_hive_t hive, const char* path, reg_key_t** key);
// Opens a subkey of an open key, with the parent's access.
AC_API int reg_open_subkey(const reg_key_t* parent, const char* name, reg_key_t** key);
AC_API void reg_close_key(reg_key_t* key);
// The key's directory in the file system (owned by the key).
AC_API const char* reg_key_directory(const reg_key_t* key);

// Counts and the longest value name and data (bytes, without terminator for
// names; REG_SZ data counts its NUL), for sizing enumeration buffers.  Any
// pointer may be null.
AC_API int reg_query_info(const reg_key_t* key, uint32_t* subkeys, uint32_t* values,
                          uint32_t* max_value_name, uint32_t* max_value_data);

// The value at position `index` in first-set order; REG_ERR_NO_MORE_ITEMS
// past the end.  name and data come from pool (either pointer may be null);
// data is followed by two extra NUL bytes so text and multi-strings are always
// terminated; REG_DWORD data is the number as 4 native-order bytes.
AC_API int reg_enum_value(const reg_key_t* key, uint32_t index, pool_t* pool, char** name,
                          uint32_t* type, char** data, size_t* size);
// The name of the subkey at position `index` (sorted by name, ignoring case).
AC_API int reg_enum_key(const reg_key_t* key, uint32_t index, pool_t* pool, char** name);

// Generic query of one value (name "" or null is the default value); as
// reg_enum_value for the outputs.
AC_API int reg_query_value(const reg_key_t* key, const char* name, pool_t* pool, uint32_t* type,
                           char** data, size_t* size);
// Typed queries: REG_ERR_INVALID_DATA when the value has another type.
AC_API int reg_query_string(const reg_key_t* key, const char* name, pool_t* pool, char** value);
AC_API int reg_query_dword(const reg_key_t* key, const char* name, uint32_t* value);
// The multi-string bytes and their count (including every NUL).
AC_API int reg_query_multi_string(const reg_key_t* key, const char* name, pool_t* pool,
                                  char** value, size_t* size);

// Typed writes; a new value goes after the existing ones, a replaced value
// keeps its place.
AC_API int reg_set_string(reg_key_t* key, const char* name, const char* value);
AC_API int reg_set_dword(reg_key_t* key, const char* name, uint32_t value);
// size counts every byte including the final NUL; the bytes must end in a
// NUL (an empty list may be one NUL or two).
AC_API int reg_set_multi_string(reg_key_t* key, const char* name, const char* value, size_t size);
AC_API int reg_delete_value(reg_key_t* key, const char* name);

// Deletes a key that has no subkeys (its values go with it).
AC_API int reg_delete_key(reg_hive_t hive, const char* path);

// Replaces the access rules of the key directory and its value file.
AC_API int reg_set_key_security(reg_key_t* key, reg_security_t security);
