// The service runner: decides between service mode and console mode, and in
// service mode runs the agent's start and stop functions the way the service
// manager expects, recording each state in the service table (service.h) and
// telling systemd when it started us with a notify socket.
//
// Service mode: TARVEX_SERVICE=1 (our own service manager started us) or
// INVOCATION_ID set (systemd started us).  Console mode otherwise.  In
// service mode a stop request is SIGTERM (SIGINT is taken the same way).
#pragma once

#include "agentcore.h"

// Control codes for win32util_service_handler.
enum {
    WIN32UTIL_CONTROL_STOP = 1,
    WIN32UTIL_CONTROL_INTERROGATE = 4,
    WIN32UTIL_CONTROL_SHUTDOWN = 5,
};

// The service descriptor, fields in this order.
typedef struct win32util_service_s {
    const char* ws_name;                     // service name in the service table
    int (*ws_start)(int argc, char** argv);  // nonzero on success
    int ws_start_timeout;                    // seconds
    int ws_threaded_start;                   // 1: run the start function on its own thread
    void (*ws_stop)(void);                   // called once, on the control thread
    int ws_stop_timeout;                     // seconds
} win32util_service_t;

// 1 when the environment says a service manager started this process.
AC_API int win32util_service_mode_requested(void);

// Console mode: returns 0 at once.  Service mode: runs the service (start,
// running until a stop request, stop) and ends the process: exit status 0
// after a successful start, 1 when the start failed.  argc/argv are handed
// to the start function.
AC_API int win32util_main_nocleanup(const win32util_service_t* service, int argc, char** argv);

// Handles a control request from any thread: stop reports stop-pending,
// calls the stop function (once) and releases the service thread; shutdown
// does nothing; anything else reports the current state again.  A stop that
// arrives while the service is still starting is carried out as soon as the
// start has succeeded.
AC_API void win32util_service_handler(int control);

// Nonzero once the runner has taken a descriptor for service mode.
AC_API int win32util_am_i_service(void);

// Sends one state message to systemd's notify socket ($NOTIFY_SOCKET), e.g.
// "READY=1".  Returns 1 when sent, 0 when there is no socket or it failed.
AC_API int win32util_sd_notify(const char* state);
