// The service table and a small service manager on the persistent store.
//
// A service is installed when HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>" exists, with "ImagePath" (REG_SZ,
// the program) and "DependOnService" (REG_MULTI_SZ).  A running service
// records "State" and "ProcessId" (REG_DWORD) there, with "ProcessStartTime"
// (REG_SZ, the process's start time in clock ticks since boot, so a reused
// process id is not mistaken for the service) and "ExitCode" (REG_DWORD,
// the code of its last stop).  A recorded process that no longer exists
// reads as stopped.
//
// Results are the store's codes (regstore.h): 0 success, REG_ERR_NOT_FOUND
// when the service is not installed, and the SERVICE_ERR_* codes below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agentcore.h"

struct pool_s;
typedef struct pool_s pool_t;

// Service states, as recorded in "State".
enum {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

enum {
    SERVICE_ERR_ALREADY_RUNNING = 1056,  // start of a service that is not stopped
    SERVICE_ERR_NOT_ACTIVE = 1062,       // stop of a service that has no live process
};

// Where the table lives (under HKEY_LOCAL_MACHINE).
#define SERVICE_TABLE_KEY "SYSTEM\\CurrentControlSet\\Services"

typedef struct service_status_s {
    uint32_t ss_state;       // SERVICE_* state; stopped when the process is gone
    uint32_t ss_process_id;  // 0 when there is no live process
    uint32_t ss_exit_code;   // code recorded by the last stop
} service_status_t;

// REG_OK when installed, REG_ERR_NOT_FOUND when not, another code when the
// store cannot be read.
AC_API int service_installed(const char* name);
// Installs (or updates) a service entry: program path and dependency
// multi-string (null for none).  Used by installers and tests.
AC_API int service_install(const char* name, const char* image_path, const char* depends,
                           size_t depends_size);
AC_API int service_uninstall(const char* name);

AC_API int service_query_image_path(const char* name, pool_t* pool, char** image_path);
// The dependency multi-string and its size through the final NUL; an empty
// list is one NUL (size 1).  The buffer ends in two extra NULs.
AC_API int service_query_dependencies(const char* name, pool_t* pool, char** depends, size_t* size);
// Changes only the dependency list.
AC_API int service_set_dependencies(const char* name, const char* depends, size_t size);

AC_API int service_query_status(const char* name, service_status_t* status);
// Records the state of a running service (its own process id, or 0).
AC_API int service_set_status(const char* name, uint32_t state, uint32_t process_id,
                              uint32_t exit_code);

// Starts the program of ImagePath, detached (new session, standard streams on
// /dev/null, working directory "/"), with TARVEX_SERVICE=1 in its environment;
// never through a shell.  Records start-pending and the new process id.
// REG_ERR_IO with errno set when the program cannot be started.
AC_API int service_start(const char* name);
// Records stop-pending and sends SIGTERM to the recorded process; the caller
// waits for the state to change.
AC_API int service_stop(const char* name);

// 1 when process `pid` exists and is not a zombie (a process we may not
// signal still exists).
AC_API int service_process_alive(uint32_t pid);
