// Tokens: the uid, gid and groups of an account that logged on through PAM.
#include <cstring>
#include <vector>

#include "base/pool.h"
#include "platform/logon.h"
#include "platform/logon_private.h"
#include "platform/token.h"
#include "runtime/msgs.h"

win32util_token_t* win32util_make_token(uid_t uid, gid_t gid, const gid_t* groups, size_t count)
{
    if (count == 0 || !groups) {
        groups = &gid;
        count = 1;
    }
    // One block: the record, then its group list.
    auto* token = static_cast<win32util_token_t*>(
        PALLOC(nullptr, sizeof(win32util_token_t) + count * sizeof(gid_t)));
    if (!token) {
        msgs_log_no_memory("token");
        return nullptr;
    }
    token->tk_uid = uid;
    token->tk_gid = gid;
    token->tk_group_count = count;
    token->tk_groups = reinterpret_cast<gid_t*>(token + 1);
    std::memcpy(token->tk_groups, groups, count * sizeof(gid_t));
    return token;
}

win32util_token_t* win32util_get_token(const char* user, const char* password)
{
    // PAM modules and the account look-ups read the system's files, which a
    // borrowed identity may not be allowed to.
    AgentIdentityScope as_agent;
    logon_detail::Account account;
    const int status = logon_detail::logon_account(user, password, &account);
    if (status != LOGON_ADMINISTRATOR && status != LOGON_USER) return nullptr;
    const std::vector<gid_t> groups =
        logon_detail::groups_of(logon_account_part(user), account.gid);
    return win32util_make_token(account.uid, account.gid, groups.data(), groups.size());
}

void win32util_close_token(win32util_token_t* token)
{
    pool_free(nullptr, token);
}
