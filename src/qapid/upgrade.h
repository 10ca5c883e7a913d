// Remote upgrade: an administrator posts a package to "/upgrade" with its
// file name and MD5 digest in headers ("X-Kiln-Filename", "X-Kiln-MD5") and
// optionally the command line to run ("X-Kiln-Command").  The agent checks
// the caller, the option "Remote-Upgrade-Enabled" and the digest, stores
// the package next to itself, answers 202 at once and runs the command on
// a detached thread as the caller's own account.
#pragma once

#include <cstddef>

#include "agent.h"
#include "http/httpd.h"

#define UPGRADE_PATH "/upgrade"
#define UPGRADE_REALM "Remote Upgrade"
// Mode of a newly stored package: the caller's command must read and run it.
#define UPGRADE_PACKAGE_MODE 0755
// Existing packages are compared with the body in pieces of this size.
#define UPGRADE_COMPARE_PIECE 65536

// What the launch thread receives and owns.
typedef struct upgrade_spec_s {
    char* us_authorization;  // copy of the "Authorization" value, wiped when freed
    char* us_command_line;   // the command line, as the log shows it
    char* us_package;        // the stored package to run directly, or null: the
                             // command line runs through /bin/sh -c
} upgrade_spec_t;

// Registers the handler for POST "/upgrade" on the agent's server (it reads
// the body itself, once the caller is known to be an administrator).  False
// when it could not.
bool upgrade_register(httpd_t* server, agent_t* agent);

// The handler (context: the agent).
void upgrade_handler(httpd_request_t* request, void* agent);

// Stores the package at path, or accepts an identical file already there.
// 0 when stored or identical; else the status already logged and due as the
// answer: 409 (a different file is there) or 500.  A package is published
// only whole (a temporary file beside it, synced, then linked into place
// without replacing anything); after a failure nothing of it remains.
int upgrade_store_package(const char* path, const char* body, size_t length);

// The default command line of a package: "\"<path>\" /v\"/qr\"" (untracked
// heap string, or null when memory ran out).  It is what the log shows; the
// package itself runs directly with the one argument "/v/qr".
char* upgrade_default_command(const char* path);

// Releases a record, wiping the credentials it holds.
void upgrade_spec_free(upgrade_spec_t* spec);

// The launch thread's function (argument: an upgrade_spec_t it owns): logs
// on as the caller and starts the command as that account.  0 when the
// command was started, else 1.
int upgrade_thread(void* spec);
