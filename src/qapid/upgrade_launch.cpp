// The upgrade launch thread: logs on as the administrator who posted the
// package and starts the command as that account, without delaying the
// answer.  The credentials are wiped as soon as the logon is done; they
// never reach a log, a trace, or the program's arguments or environment.
#include <cerrno>
#include <cstring>

#include "base/pool.h"
#include "http/http.h"
#include "platform/token.h"
#include "platform/user_process.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "upgrade.h"

namespace {

void wipe(char* text)
{
    if (text) ::explicit_bzero(text, std::strlen(text));
}

// The logon token of the Basic credentials in authorization, or null.
// The decoded name and password are wiped before this returns.
win32util_token_t* log_on(const char* authorization)
{
    char* password = nullptr;
    char* user = http_auth_to_username_password(authorization, &password);
    if (!user) return nullptr;
    win32util_token_t* token = win32util_get_token(user, password);
    // The password follows the name in the same block.
    wipe(password);
    wipe(user);
    pool_free(nullptr, user);
    return token;
}

bool launch(const win32util_token_t* token, const upgrade_spec_t* spec)
{
    // The stored package runs directly: its name came from the network and
    // must not pass through a shell.  A command line given by the
    // administrator is a shell command by design.
    static const char kQuietInstall[] = "/v/qr";
    const char* package[] = {spec->us_package, kQuietInstall, nullptr};
    const char* shell[] = {"/bin/sh", "-c", spec->us_command_line, nullptr};
    return win32util_create_process_as_user(token, spec->us_package ? package : shell, nullptr) !=
           0;
}

}  // namespace

void upgrade_spec_free(upgrade_spec_t* spec)
{
    if (!spec) return;
    wipe(spec->us_authorization);
    pool_free(nullptr, spec->us_authorization);
    pool_free(nullptr, spec->us_command_line);
    pool_free(nullptr, spec->us_package);
    pool_free(nullptr, spec);
}

int upgrade_thread(void* argument)
{
    auto* spec = static_cast<upgrade_spec_t*>(argument);
    msgs_log(TVX_LOG_DEBUG, "Upgrade thread started\n");
    win32util_token_t* token = log_on(spec->us_authorization);
    wipe(spec->us_authorization);
    if (!token) {
        upgrade_spec_free(spec);
        return 1;
    }
    msgs_log(TVX_LOG_DEBUG, "Upgrade launching process: %s\n", spec->us_command_line);
    const bool started = launch(token, spec);
    if (!started)
        msgs_log(TVX_LOG_ERR, "Failed to create process (%u)\n", static_cast<unsigned>(errno));
    win32util_close_token(token);
    upgrade_spec_free(spec);
    return started ? 0 : 1;
}
