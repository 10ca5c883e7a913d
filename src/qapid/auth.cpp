/*
 * Decides who a caller is and what they may do. Built-in names (cmdline, guest, admin, diag) are
 * checked against the certificate digest or the agent's stored password hashes. Every other name,
 * and any built-in name that fails that check, goes through the logon hook. Its result is cached
 * in auth_caches_s by user and salted password digest, and each full name that logs on gets a
 * superuser flag. agent_user_role turns the full name that agent_check_login returns into a role,
 * and agent_check_capability asks the ACL about it unless the role is superuser. The daemon
 * callbacks wrap these calls, while agent_authorization_is_admin logs on directly and does not use
 * the caches.
 */
#include "auth.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/digest.h"
#include "base/pool.h"
#include "base/random.h"
#include "http/http.h"
#include "password.h"
#include "platform/logon.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/tracelog.h"

namespace {

// Module names under which the traces of this file are filed.
constexpr const char* kAuthModule = "authentication";
constexpr const char* kAuthzModule = "authorization";

// Each byte is cast to unsigned char before tolower, so bytes above 127 are valid input.
std::string lowercase(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A null text is copied as empty. On a failed copy it logs and returns null, which
// agent_check_capability reports as ROLE_ERR_NO_MEMORY and agent_check_login as a failed login.
char* copy_string(const char* text, const char* what)
{
    char* out = PSTRDUP(nullptr, text ? text : "");
    if (!out) msgs_log_no_memory(what);
    return out;
}

// Default clock, which auth_caches_set_hooks can replace.
time_t system_clock_now()
{
    return std::time(nullptr);
}

}  // namespace

// The login results and superuser flags.  Workers log callers on in
// parallel, so both maps are guarded by one mutex; the logon itself runs
// outside it.
struct auth_caches_s {
    struct Entry {
        std::string key;
        std::string full_user_name;  // empty: none
        // A LOGON_* value. Failures are cached too, so a repeated wrong password within the
        // lifetime does not reach the logon hook.
        int status;
        time_t creation_time;
    };

    std::mutex lock;
    // Entries are appended on insert, so the front is always the eviction candidate. std::list
    // iterators stay valid when other entries are erased, which lets by_key hold them.
    std::list<Entry> entries;  // oldest first
    // Holds exactly one iterator per entry. erase and insert update both containers together.
    std::unordered_map<std::string, std::list<Entry>::iterator> by_key;
    std::unordered_map<std::string, bool> superusers;  // lowercase full name
    // Random bytes are written here by auth_caches_new. The value is per process, so keys from an
    // earlier run never match.
    std::array<unsigned char, 16> key_salt{};
    auth_logon_fn logon = auth_check_system_login;
    auth_clock_fn clock = system_clock_now;

    // The cache key: the user name ignoring case and a salted digest of the
    // password, so no password is kept in memory and passwords differing
    // only in case never share an entry.
    bool make_key(const char* user, const char* password, std::string& key) const
    {
        // With user "Bob", the key becomes "bob:" followed by the 32 raw digest bytes, which may
        // include NUL bytes that std::string keeps. The password must not be null.
        unsigned char digest[DIGEST_SHA256_LENGTH];
        const digest_piece_t pieces[] = {{key_salt.data(), key_salt.size()},
                                         {password, std::strlen(password)}};
        // A failed digest leaves key untouched, and account_status turns the failure into
        // LOGON_INTERNAL_ERROR.
        if (!digest_sha256(pieces, 2, digest)) return false;
        key = lowercase(user);
        key.push_back(':');
        key.append(reinterpret_cast<const char*>(digest), sizeof digest);
        return true;
    }

    // The comparison is strict: an entry created at 100 is still live at 280 and expired at 281.
    bool expired(const Entry& entry, time_t now) const
    {
        return now - entry.creation_time > AUTH_CACHE_SECONDS;
    }

    void erase(std::list<Entry>::iterator it)
    {
        // The map entry is removed first, while it->key still refers to a live element.
        by_key.erase(it->key);
        entries.erase(it);
    }

    // The live entry for key, dropping it when it has expired.
    std::list<Entry>::iterator find(const std::string& key, time_t now)
    {
        // Expired entries are dropped lazily here or in insert. Nothing sweeps them in the
        // background.
        auto found = by_key.find(key);
        if (found == by_key.end()) return entries.end();
        if (!expired(*found->second, now)) return found->second;
        erase(found->second);
        return entries.end();
    }

    void insert(Entry entry, time_t now)
    {
        // A duplicate key happens when two workers miss on the same key at once, because the logon
        // runs unlocked. The later result replaces the earlier one.
        if (auto found = by_key.find(entry.key); found != by_key.end()) erase(found->second);
        // When the cache is full, all expired entries are swept first. If that frees nothing, the
        // loop below evicts from the front. With 1024 live entries, one is evicted, leaving 1023,
        // and the push brings the count back to 1024.
        if (entries.size() >= AUTH_CACHE_MAX_ENTRIES) {
            for (auto it = entries.begin(); it != entries.end();) {
                // next is taken before erase, which invalidates it.
                auto next = std::next(it);
                if (expired(*it, now)) erase(it);
                it = next;
            }
        }
        while (entries.size() >= AUTH_CACHE_MAX_ENTRIES) erase(entries.begin());
        entries.push_back(std::move(entry));
        auto last = std::prev(entries.end());
        by_key.emplace(last->key, last);
    }
};

// Allocation failure returns null instead of throwing across the C interface.
auth_caches_s* auth_caches_new(void)
{
    std::unique_ptr<auth_caches_s> caches;
    try {
        caches = std::make_unique<auth_caches_s>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    tarvex_rand_bytes(caches->key_salt.data(), caches->key_salt.size());
    return caches.release();
}

// Destroys through unique_ptr, so a null pointer is accepted.
void auth_caches_delete(auth_caches_s* caches)
{
    std::unique_ptr<auth_caches_s> owned(caches);
}

// The count includes expired entries that have not been swept yet.
size_t auth_caches_size(auth_caches_s* caches)
{
    std::lock_guard guard(caches->lock);
    return caches->entries.size();
}

void auth_caches_set_hooks(auth_caches_s* caches, auth_logon_fn logon, auth_clock_fn clock)
{
    std::lock_guard guard(caches->lock);
    caches->logon = logon ? logon : auth_check_system_login;
    caches->clock = clock ? clock : system_clock_now;
}

int auth_check_system_login(const char* user, const char* password, char** full_name)
{
    return logon_user(user, password, full_name);
}

namespace {

// Comparison is exact and case-sensitive: "Admin" is not built-in and goes to the account logon.
bool is_builtin_name(const char* user)
{
    for (const char* name : {"cmdline", "guest", "admin", "diag"})
        if (std::strcmp(user, name) == 0) return true;
    return false;
}

// The command-line user's password is the lowercase hexadecimal MD5 of
// the agent's certificate text: only someone who can read the store on
// this host knows it.
bool certificate_digest(const char* certificate, char out[33])
{
    // A null certificate gives false, so cmdline cannot log in without one. out holds 32 hex
    // digits plus NUL.
    return certificate && digest_md5_hex(certificate, out) != 0;
}

// SipHash-2-4: a keyed 64-bit tag, quick on short texts.
class SipHash {
public:
    // The key halves are mixed into the four state words with SipHash's fixed initialisation
    // constants.
    SipHash(uint64_t k0, uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL)
    {
    }

    // Several calls give the same tag as one call on the joined bytes. Leading bytes complete the
    // pending partial word, middle bytes go in as whole words, and trailing bytes become the new
    // partial word.
    void add(std::string_view bytes)
    {
        size_t i = 0;
        // Whole little-endian words once the pending bytes are used up.
        for (; i < bytes.size() && length_ % 8 != 0; ++i) push(bytes[i]);
        for (; i + 8 <= bytes.size(); i += 8) {
            uint64_t word = 0;
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(&word, bytes.data() + i, sizeof word);
            } else {
                // Big-endian hosts assemble the word from byte 7 down to byte 0, so the word
                // equals the little-endian load.
                for (int b = 7; b >= 0; --b)
                    word =
                        (word << 8) | static_cast<unsigned char>(bytes[i + static_cast<size_t>(b)]);
            }
            block(word);
            length_ += 8;
        }
        for (; i < bytes.size(); ++i) push(bytes[i]);
    }

    uint64_t finish()
    {
        // The last block holds the leftover bytes and, in its top byte, the total length mod 256.
        // With 11 bytes added, bytes 8 to 10 fill the low three bytes and the top byte is 11.
        block(tail_ | (uint64_t(length_ & 0xff) << 56));
        v2_ ^= 0xff;
        for (int i = 0; i < 4; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    // Callers pass only 13, 16, 17, 21 or 32, so the shift by 64 - b is always in range.
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void push(char c)
    {
        // Places the byte at position length_ % 8 of the pending word and compresses once 8 bytes
        // are present.
        tail_ |= uint64_t(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
        if (++length_ % 8 == 0) {
            block(tail_);
            tail_ = 0;
        }
    }
    void round()
    {
        v0_ += v1_;
        v1_ = rotl(v1_, 13) ^ v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16) ^ v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21) ^ v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17) ^ v2_;
        v2_ = rotl(v2_, 32);
    }
    // Two rounds per message word and the four rounds in finish give the 2-4 variant.
    void block(uint64_t m)
    {
        v3_ ^= m;
        round();
        round();
        v0_ ^= m;
    }

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;
    size_t length_ = 0;
};

// Built-in users present their password with every request, and checking
// it against the stored salted digest costs far more than the rest of a
// small request.  Each worker remembers the last built-in login it verified
// as a keyed tag of the user, the stored hash and the password (128 bits,
// under a key made at random for the process), so a repeated login is
// matched without the digest.  The password itself is never kept; a
// changed stored hash or password simply misses.
struct VerifiedLogin {
    bool valid = false;
    uint64_t tag[2] = {};
};

const std::array<uint64_t, 4>& login_tag_key()
{
    // The key is created once, on the first call. Initialisation of a function-local static is
    // thread-safe, so parallel first logins share one key.
    static const std::array<uint64_t, 4> key = [] {
        std::array<uint64_t, 4> k{};
        tarvex_rand_bytes(k.data(), sizeof k);
        return k;
    }();
    return key;
}

void login_tag(const char* user, std::string_view stored, const char* password, uint64_t out[2])
{
    const auto& key = login_tag_key();
    for (int i = 0; i < 2; ++i) {
        // Two instances with different key halves give two independent 64-bit tags, 128 bits in
        // all.
        SipHash hash(key[2 * i], key[2 * i + 1]);
        // Lengths first, so no two different triples run together alike.
        const size_t lengths[3] = {std::strlen(user), stored.size(), std::strlen(password)};
        // Without the lengths, user "ab" with password "c" and user "a" with password "bc" would
        // feed identical bytes. Native size_t bytes are acceptable because the tag never leaves
        // the process.
        hash.add(std::string_view(reinterpret_cast<const char*>(lengths), sizeof lengths));
        hash.add(user);
        hash.add(stored);
        hash.add(password);
        out[i] = hash.finish();
    }
}

// The variable is per thread, so it needs no lock. A worker that alternates between two built-in
// users misses every time.
thread_local VerifiedLogin last_verified;

// The stored hash is read under state_lock (option changes replace it) and
// verified outside it, so logins of parallel workers do not queue there.
bool stored_password_matches(agent_t* agent, const char* user, const char* password)
{
    // A stored hash is usable only with a length from 1 to 63.
    char stored[64];
    {
        zthread_rmutex_lock(agent->state_lock);
        const char* hash = nullptr;
        if (std::strcmp(user, "guest") == 0) hash = agent->guest_password;
        if (std::strcmp(user, "admin") == 0) hash = agent->admin_password;
        if (std::strcmp(user, "diag") == 0) hash = agent->diag_password;
        // No stored hash is this long; an unset or odd one never matches.
        const size_t length = hash ? std::strlen(hash) : 0;
        const bool usable = length > 0 && length < sizeof stored;
        // The copy includes the NUL and is made under the lock, because an option change may free
        // the string after unlock.
        if (usable) std::memcpy(stored, hash, length + 1);
        zthread_rmutex_unlock(agent->state_lock);
        if (!usable) return false;
    }
    uint64_t tag[2];
    login_tag(user, stored, password, tag);
    VerifiedLogin& last = last_verified;
    if (last.valid && last.tag[0] == tag[0] && last.tag[1] == tag[1]) return true;
    // A failed verification leaves the remembered tag as it was.
    if (!password_verify(stored, password)) return false;
    last.valid = true;
    last.tag[0] = tag[0];
    last.tag[1] = tag[1];
    return true;
}

bool builtin_password_matches(agent_t* agent, const char* user, const char* password)
{
    if (std::strcmp(user, "cmdline") == 0) {
        char digest[33];
        zthread_rmutex_lock(agent->state_lock);
        const bool have = certificate_digest(agent->certificate, digest);
        zthread_rmutex_unlock(agent->state_lock);
        // The hex digest is compared case-insensitively, so upper-case hex is accepted.
        return have && ::strcasecmp(password, digest) == 0;
    }
    return stored_password_matches(agent, user, password);
}

// Returns null if the copy fails, which leaves the caller unauthenticated.
char* login_succeeded(const char* user, const char* full_name)
{
    tracelog_printf(kAuthModule, 32, "Authentication successful: %s recognized as %s\n", user,
                    full_name);
    return copy_string(full_name, "agent_check_login full username");
}

// The status and full name for an account, from the cache or a new logon.
int account_status(agent_t* agent, const char* user, const char* password, std::string& full_name)
{
    // The salted digest is computed before the lock is taken. A hit answers from the cache. On a
    // miss the hook is read under the lock but called outside it, then the result is stored with a
    // time taken after the logon.
    auth_caches_s* caches = agent->auth;
    std::string key;
    if (!caches->make_key(user, password, key)) {
        msgs_log_no_memory("auth cache key");
        return LOGON_INTERNAL_ERROR;
    }
    auth_logon_fn logon;
    {
        std::lock_guard guard(caches->lock);
        auto found = caches->find(key, caches->clock());
        if (found != caches->entries.end()) {
            full_name = found->full_user_name;
            return found->status;
        }
        logon = caches->logon;
    }
    char* name = nullptr;
    const int status = logon(user, password, &name);
    // The name is copied into full_name before the hook's buffer is freed.
    full_name = name ? name : "";
    pool_default_free(name);
    std::lock_guard guard(caches->lock);
    const time_t now = caches->clock();
    // Internal errors and bad passwords are cached as well, for AUTH_CACHE_SECONDS.
    caches->insert({key, full_name, status, now}, now);
    if (!full_name.empty())
        caches->superusers[lowercase(full_name)] = status == LOGON_ADMINISTRATOR;
    return status;
}

bool is_superuser(agent_t* agent, const char* full_name)
{
    std::lock_guard guard(agent->auth->lock);
    // A name that has never logged on in this process has no flag and is not a superuser.
    auto found = agent->auth->superusers.find(lowercase(full_name));
    return found != agent->auth->superusers.end() && found->second;
}

}  // namespace

char* agent_check_login(agent_t* agent, const char* user, const char* password, const char* host)
{
    AC_ASSERT(agent != nullptr);
    // Null arguments are treated as empty strings.
    if (!user) user = "";
    if (!password) password = "";
    if (!host) host = "";
    // The password never reaches the trace.
    tracelog_printf(kAuthModule, 48,
                    "Authentication attempt: Host %s Username \"%s\" Password: \"%s\"\n", host,
                    user, AUTH_PASSWORD_MASK);

    // Built-in logins do not use the cache, so they are never cached.
    if (is_builtin_name(user) && builtin_password_matches(agent, user, password)) {
        const std::string full = std::string(AUTH_BUILTIN_PREFIX) + user;
        return login_succeeded(user, full.c_str());
    }

    std::string full_name;
    int status = account_status(agent, user, password, full_name);
    // A built-in name that failed its own check and is no local account is traced as a wrong
    // password.
    if (status == LOGON_UNKNOWN_USER && is_builtin_name(user)) status = LOGON_BAD_PASSWORD;
    switch (status) {
        case LOGON_ADMINISTRATOR:
        case LOGON_USER:
            // A logon that succeeds with no full name still fails, because the caller needs a name
            // to carry.
            if (!full_name.empty()) return login_succeeded(user, full_name.c_str());
            return nullptr;
        case LOGON_UNKNOWN_USER:
            tracelog_printf(kAuthModule, 16, "%s: Unknown user '%s'\n", host, user);
            return nullptr;
        case LOGON_BAD_PASSWORD:
            tracelog_printf(kAuthModule, 16, "%s: Incorrect password for %s\n", host, user);
            return nullptr;
        // LOGON_INTERNAL_ERROR and any other status fail without a trace.
        default:
            return nullptr;
    }
}

char* agent_user_role(agent_t* agent, const char* full_user_name)
{
    AC_ASSERT(agent != nullptr);
    const char* name = full_user_name ? full_user_name : "";
    // "builtin*guest" is looked up in the ACL as "guest". "builtin*cmdline" is a superuser without
    // any lookup.
    if (std::strncmp(name, AUTH_BUILTIN_PREFIX, std::strlen(AUTH_BUILTIN_PREFIX)) == 0) {
        const char* builtin = name + std::strlen(AUTH_BUILTIN_PREFIX);
        if (std::strcmp(builtin, "cmdline") == 0) return copy_string(ROLE_SUPER_USER, "user role");
        return acl_user_role(agent->acl, builtin);
    }
    if (is_superuser(agent, name)) return copy_string(ROLE_SUPER_USER, "user role");
    return acl_user_role(agent->acl, name);
}

int agent_check_capability(agent_t* agent, const char* capability, const char* user)
{
    AC_ASSERT(agent != nullptr);
    AC_ASSERT(capability != nullptr);
    const bool anonymous = !user || !*user;
    const char* shown = anonymous ? AUTH_UNAUTHENTICATED : user;
    // Both branches return a heap string that is freed below, or null, which becomes
    // ROLE_ERR_NO_MEMORY.
    char* role = anonymous ? copy_string(ROLE_UNAUTHENTICATED_USER, "user role")
                           : agent_user_role(agent, user);
    if (!role) return ROLE_ERR_NO_MEMORY;
    tracelog_printf(kAuthzModule, 16, "User %s mapped to role %s\n", shown, role);
    int result = ROLE_ACCESS_GRANTED;
    // The superuser role is granted without asking the ACL. ACL results other than granted or
    // denied pass through without a trace.
    if (std::strcmp(role, ROLE_SUPER_USER) != 0) {
        result = acl_check_role_capability(agent->acl, role, capability);
        if (result == ROLE_ACCESS_GRANTED)
            tracelog_printf(kAuthzModule, 48,
                            "User %s (role %s) granted access to capability: %s\n", shown, role,
                            capability);
        else if (result == ROLE_ACCESS_DENIED)
            tracelog_printf(kAuthzModule, 32, "User %s (role %s) denied access to capability: %s\n",
                            shown, role, capability);
    }
    pool_default_free(role);
    return result;
}

int agent_api_permission(const char* api_name, const char* user_name, void* context, char* reason)
{
    auto* agent = static_cast<agent_t*>(context);
    // An api_name of "system_get_info" is checked as "/api/system_get_info".
    std::string capability = "/api/";
    capability += api_name ? api_name : "";
    const int result = agent_check_capability(agent, capability.c_str(), user_name);
    // The reason is written only on denial and only when a buffer is given. snprintf truncates it
    // to QAPI_REASON_SIZE.
    if (result != ROLE_ACCESS_DENIED || !reason) return result;
    const char* user = user_name && *user_name ? user_name : AUTH_UNAUTHENTICATED;
    std::string shown;
    const size_t prefix = std::strlen(AUTH_BUILTIN_PREFIX);
    // "builtin*guest" is shown as "Builtin user guest".
    if (std::strncmp(user, AUTH_BUILTIN_PREFIX, prefix) == 0)
        shown = std::string("Builtin user ") + (user + prefix);
    else if (std::strcmp(user, AUTH_UNAUTHENTICATED) == 0)
        shown = "Unauthenticated user";
    else
        shown = std::string("User ") + user;
    std::snprintf(reason, QAPI_REASON_SIZE, "%s is not allowed to execute %s\n", shown.c_str(),
                  api_name ? api_name : "");
    return result;
}

int agent_login_callback(qapid_credentials_t* credentials, void* context, const char*)
{
    auto* agent = static_cast<agent_t*>(context);
    // A missing peer or peer name is traced as an empty host.
    const char* host =
        credentials->qc_peer && credentials->qc_peer->ha_name ? credentials->qc_peer->ha_name : "";
    char* full = agent_check_login(agent, credentials->qc_user, credentials->qc_password, host);
    if (!full) return 0;
    // The full name is handed over to the credentials and is not freed here.
    credentials->qc_new_user = full;  // an untracked block, as the daemon expects
    return 1;
}

bool agent_authorization_is_admin(const char* authorization)
{
    char* password = nullptr;
    char* user = authorization ? http_auth_to_username_password(authorization, &password) : nullptr;
    if (!user) return false;
    // The logon is called directly with a null full_name, so neither the cache nor the superuser
    // flags change.
    const int status = auth_check_system_login(user, password ? password : "", nullptr);
    // Only LOGON_USER is logged. Unknown users, wrong passwords and internal errors return false
    // silently.
    if (status == LOGON_USER) msgs_log(TVX_LOG_DEBUG, "User %s is not an Administrator\n", user);
    // The decoded password must not linger in freed memory.
    if (password) ::explicit_bzero(password, std::strlen(password));
    pool_default_free(user);
    return status == LOGON_ADMINISTRATOR;
}
