/*
 * Authenticates local accounts through PAM and tells whether an account counts as an
 * administrator. logon_account takes the account part of the user name, looks it up in the
 * password database with find_account, runs PAM with a conversation that supplies the password and
 * the account name, and then classifies the account by uid 0 or by membership of "sudo" or
 * "wheel", using groups_of and group_id. logon_user wraps that call and, on success, builds
 * "HOST\account" in a pool block. The reentrant look-ups start with the sysconf buffer size and
 * double it on ERANGE, up to 1 MiB.
 */
#include "platform/logon.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/pool.h"
#include "platform/logon_private.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

const char* pam_service()
{
    // The variable overrides the built-in service only when it is set and non-empty; an empty
    // value falls back to LOGON_PAM_SERVICE.
    const char* name = std::getenv("TARVEX_PAM_SERVICE");
    return name && *name ? name : LOGON_PAM_SERVICE;
}

// Buffer size for the reentrant account look-ups.
size_t lookup_buffer_size(int which)
{
    // sysconf returns -1 when the system sets no limit; 16384 bytes is then the starting size, and
    // the callers grow it on ERANGE.
    long n = ::sysconf(which);
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

bool group_id(const char* name, gid_t* gid)
{
    std::vector<char> buffer(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
    for (;;) {
        group entry{};
        group* result = nullptr;
        int rc = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the entry did not fit, so the buffer doubles (16384, 32768, ...) while it
        // is under 1 MiB (1u << 20); an ERANGE at that size falls through with a null result.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A null result covers both "no such group" and a failed look-up, so the caller treats
        // both as a group that is not there.
        if (!result) return false;
        *gid = result->gr_gid;
        return true;
    }
}

}  // namespace

namespace logon_detail {

Account find_account(const char* name)
{
    Account account;
    std::vector<char> buffer(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A nonzero rc is kept for logon_account's log line; an account that simply does not exist
        // leaves error at 0 and found false.
        if (rc != 0) account.error = rc;
        if (result) {
            account.found = true;
            account.uid = result->pw_uid;
            account.gid = result->pw_gid;
        }
        return account;
    }
}

// Primary and supplementary groups of the account.
std::vector<gid_t> groups_of(const char* account, gid_t primary)
{
    // On overflow getgrouplist returns -1 and sets count to the number it needs; the vector then
    // grows to that number, or doubles when count is no larger, for at most eight attempts.
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(account, primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                                 : groups.size() * 2);
    }
    // After eight failed attempts only the primary group is returned, so administrator() then
    // checks just that group.
    return {primary};
}

}  // namespace logon_detail

namespace {

using logon_detail::Account;
using logon_detail::find_account;
using logon_detail::groups_of;

bool administrator(const char* account, const Account& facts)
{
    // uid 0 is an administrator without any group look-up.
    if (facts.uid == 0) return true;
    const std::vector<gid_t> groups = groups_of(account, facts.gid);
    // An admin group name that does not resolve is skipped: on a system with only "wheel", only
    // that gid is compared with the account's groups.
    for (const char* admin_group : {"sudo", "wheel"}) {
        gid_t gid = 0;
        if (!group_id(admin_group, &gid)) continue;
        for (gid_t g : groups)
            if (g == gid) return true;
    }
    return false;
}

// The conversation answers every hidden prompt with the password and
// every visible one with the account name; messages are ignored.
struct Conversation {
    // Borrowed pointers, not owned; pam_logon keeps them alive on its stack from pam_start to
    // pam_end.
    const char* account;
    const char* password;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    // A count outside 1..PAM_MAX_NUM_MSG fails the conversation before anything is allocated.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto* conversation = static_cast<const Conversation*>(data);
    // PAM frees the answers with free(), so they come from malloc.
    auto* answers =
        static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    // calloc leaves every resp null, so messages that get no answer (info and error texts) are
    // handed back as null responses.
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                text = conversation->password;
                break;
            case PAM_PROMPT_ECHO_ON:
                text = conversation->account;
                break;
            default:
                break;
        }
        if (!text) continue;
        answers[i].resp = ::strdup(text);
        if (!answers[i].resp) {
            // On a strdup failure each earlier answer is wiped with explicit_bzero before it is
            // freed, since one of them may hold the password; the caller then receives no
            // responses.
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp) {
                    ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                    std::free(answers[j].resp);
                }
            }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// PAM result of authenticating and validating the account.
int pam_logon(const char* account, const char* password)
{
    Conversation conversation{account, password};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(pam_service(), account, &conv, &handle);
    if (rc != PAM_SUCCESS) return rc;
    // PAM_DISALLOW_NULL_AUTHTOK refuses accounts with an empty password; PAM_SILENT keeps the
    // modules from sending messages.
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // Account management runs only after authentication has passed, and its result becomes the
    // logon result.
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, rc);
    // The same rc was handed to pam_end as the final status of the transaction.
    return rc;
}

}  // namespace

void logon_host_short_name(char* buffer, size_t size)
{
    // A null or zero-size buffer is left untouched.
    if (!buffer || size == 0) return;
    char name[256] = "";
    // One byte less than the array is offered, and the next line terminates the name, because
    // gethostname need not terminate a truncated name; a failure or an empty name becomes
    // "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) std::strcpy(name, "localhost");
    name[sizeof name - 1] = '\0';
    // For example "alpha.lan" becomes "alpha".
    if (char* dot = std::strchr(name, '.')) *dot = '\0';
    // snprintf truncates to size - 1 characters and always terminates.
    std::snprintf(buffer, size, "%s", name);
}

const char* logon_account_part(const char* user)
{
    if (!user) return "";
    char host[256];
    logon_host_short_name(host, sizeof host);
    const size_t n = std::strlen(host);
    // The host prefix must be followed directly by a backslash: with host "alpha", "ALPHA\bob"
    // gives "bob", while "alphabet\bob" and "alpha" are returned whole.
    if (::strncasecmp(user, host, n) == 0 && user[n] == '\\') return user + n + 1;
    return user;
}

int logon_is_administrator(const char* account)
{
    if (!account) return 0;
    const Account facts = find_account(account);
    return facts.found && administrator(account, facts) ? 1 : 0;
}

int logon_detail::logon_account(const char* user, const char* password, Account* facts)
{
    // A null user or password reports a bad password, not an unknown user.
    if (!user || !password) return LOGON_BAD_PASSWORD;
    const char* account = logon_account_part(user);
    // An empty account part, such as "alpha\" on host alpha, is never looked up and counts as an
    // unknown user.
    const Account found = *account ? find_account(account) : Account{};
    if (!found.found) {
        msgs_log(TVX_LOG_WARNING, "Failed to lookup account name for user %s (%u)\n", user,
                 static_cast<unsigned>(found.error ? found.error : ENOENT));
        return LOGON_UNKNOWN_USER;
    }
    // PAM runs only for accounts the password database knows; the log lines carry the user and the
    // PAM code, never the password.
    const int rc = pam_logon(account, password);
    if (rc != PAM_SUCCESS) {
        msgs_log(TVX_LOG_WARNING, "Failed to logon user %s (%u)\n", user,
                 static_cast<unsigned>(rc));
        return LOGON_BAD_PASSWORD;
    }
    // facts is filled only after a successful logon.
    if (facts) *facts = found;
    // The administrator test is the same one logon_is_administrator uses.
    return administrator(account, found) ? LOGON_ADMINISTRATOR : LOGON_USER;
}

int logon_user(const char* user, const char* password, char** full_name)
{
    // Cleared first, so every failure path leaves full_name null.
    if (full_name) *full_name = nullptr;
    const int status = logon_detail::logon_account(user, password, nullptr);
    // Without full_name, or for any status other than a successful logon, the status is returned
    // as it is.
    if (!full_name || (status != LOGON_ADMINISTRATOR && status != LOGON_USER)) return status;
    const char* account = logon_account_part(user);
    // The host is read again here; the block below holds host, backslash, account and NUL: "alpha"
    // and "bob" need 5 + 3 + 2 = 10 bytes for "alpha\bob".
    char host[256];
    logon_host_short_name(host, sizeof host);
    *full_name = static_cast<char*>(
        pool_alloc(nullptr, std::strlen(host) + std::strlen(account) + 2, AC_HERE));
    if (!*full_name) {
        // The logon itself succeeded, but the caller gets LOGON_INTERNAL_ERROR and a null
        // full_name.
        msgs_log_no_memory("auth_check_system_login:full_username");
        return LOGON_INTERNAL_ERROR;
    }
    // The account part keeps the caller's spelling; the host part comes from this host.
    std::sprintf(*full_name, "%s\\%s", host, account);
    return status;
}
