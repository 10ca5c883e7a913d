// The message layer: formats a message, appends error texts, and keeps
// floods of identical warnings out of the log by counting repeats in a
// small table and printing them at occurrences 1, 2, 4, 8... with a count.
#include "runtime/msgs.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/hash.h"
#include "base/pool.h"
#include "runtime/syslog.h"

namespace {

constexpr size_t kMessageMax = 1000;
constexpr int kSlots = 32;

struct msgs_slot_s {
    uint16_t ms_hash = 0;
    char* ms_text = nullptr;  // heap copy; null while the slot is empty
    int ms_level = 0;
    unsigned ms_seen = 0;
    unsigned ms_accounted = 0;  // occurrences already shown in the log
    int64_t ms_last_seen = 0;   // microseconds
};

struct msgs_table_s {
    std::mutex lock;
    msgs_slot_s slots[kSlots];
    int64_t last_stamp = 0;
};

msgs_table_s& table()
{
    static msgs_table_s instance;
    return instance;
}

// Logging must not disturb the caller's error state.
class errno_saver {
public:
    errno_saver() : saved_(errno) {}
    ~errno_saver() { errno = saved_; }
    errno_saver(const errno_saver&) = delete;
    errno_saver& operator=(const errno_saver&) = delete;

private:
    int saved_;
};

// Last-seen stamps in microseconds, strictly increasing so that messages
// arriving within one clock tick still have an order for eviction.
int64_t next_stamp(msgs_table_s& t)
{
    using namespace std::chrono;
    int64_t now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    t.last_stamp = now > t.last_stamp ? now : t.last_stamp + 1;
    return t.last_stamp;
}

void strip_one_newline(char* text)
{
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
}

// Prints the occurrences not yet shown and marks them shown.
void flush_slot(msgs_slot_s& slot)
{
    if (!slot.ms_text || slot.ms_seen <= slot.ms_accounted) return;
    unsigned pending = slot.ms_seen - slot.ms_accounted;
    if (pending == 1)
        tvx_log(slot.ms_level, "%s\n", slot.ms_text);
    else
        tvx_log(slot.ms_level, "%s (repeated %u times)\n", slot.ms_text, pending);
    slot.ms_accounted = slot.ms_seen;
}

void clear_slot(msgs_slot_s& slot)
{
    pool_free(nullptr, slot.ms_text);
    slot = msgs_slot_s{};
}

msgs_slot_s* find_slot(msgs_table_s& t, uint16_t hash, int level, const char* text)
{
    for (msgs_slot_s& slot : t.slots) {
        if (slot.ms_text && slot.ms_hash == hash && slot.ms_level == level &&
            std::strcmp(slot.ms_text, text) == 0)
            return &slot;
    }
    return nullptr;
}

// The slot seen the fewest times; among equals the one last seen earliest.
// Empty slots have zero counts and times, so they go first.
msgs_slot_s& pick_victim(msgs_table_s& t)
{
    msgs_slot_s* victim = &t.slots[0];
    for (msgs_slot_s& slot : t.slots) {
        if (slot.ms_seen < victim->ms_seen ||
            (slot.ms_seen == victim->ms_seen && slot.ms_last_seen < victim->ms_last_seen))
            victim = &slot;
    }
    return *victim;
}

void log_suppressed(int level, const char* text)
{
    // The copy is made before the table lock is taken: allocation can log.
    char* copy = pstrdup(nullptr, text, AC_HERE);
    const uint16_t hash = hash_string(text);
    msgs_table_s& t = table();
    std::lock_guard guard(t.lock);
    msgs_slot_s* slot = find_slot(t, hash, level, text);
    if (slot) {
        pool_free(nullptr, copy);
        slot->ms_seen++;
        if (slot->ms_seen == 2 * slot->ms_accounted) flush_slot(*slot);
    } else {
        slot = &pick_victim(t);
        flush_slot(*slot);
        clear_slot(*slot);
        if (!copy) {
            // Without room for the text the message is still logged, uncounted.
            tvx_log(level, "%s\n", text);
            return;
        }
        slot->ms_text = copy;
        slot->ms_hash = hash;
        slot->ms_level = level;
        slot->ms_seen = 1;
        flush_slot(*slot);
    }
    slot->ms_last_seen = next_stamp(t);
}

// The suffix " (Error N: text)" for an error number, within the message's
// own 1000 bytes.
void append_error_suffix(char* text, size_t size, int code)
{
    char reason[256] = "";
    const char* described = strerrorname_np(code) ? strerror_r(code, reason, sizeof reason) : "";
    size_t used = std::strlen(text);
    if (used + 1 >= size) return;
    std::snprintf(text + used, size - used, " (Error %u%s%s)\n", static_cast<unsigned>(code),
                  *described ? ": " : "", described);
}

void vlog_with_code(int level, const char* format, va_list args, const int* code)
{
    char text[kMessageMax];
    std::vsnprintf(text, sizeof text, format, args);
    strip_one_newline(text);
    if (code) {
        append_error_suffix(text, sizeof text, *code);
        strip_one_newline(text);
    }
    level &= 7;
    if (level <= TVX_LOG_ERR)
        tvx_log(level, "%s\n", text);
    else
        log_suppressed(level, text);
}

char* error_text(int code)
{
    if (!strerrorname_np(code)) return nullptr;
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return pstrdup(nullptr, text, AC_HERE);
}

}  // namespace

void msgs_vlog(int level, const char* format, va_list args)
{
    errno_saver saved;
    vlog_with_code(level, format, args, nullptr);
}

void msgs_log(int level, const char* format, ...)
{
    errno_saver saved;
    va_list args;
    va_start(args, format);
    vlog_with_code(level, format, args, nullptr);
    va_end(args);
}

void msgs_vlog_errno(int level, const char* format, va_list args)
{
    errno_saver saved;
    const int code = errno;
    vlog_with_code(level, format, args, &code);
}

void msgs_log_errno(int level, const char* format, ...)
{
    errno_saver saved;
    const int code = errno;
    va_list args;
    va_start(args, format);
    vlog_with_code(level, format, args, &code);
    va_end(args);
}

// On this platform the "last system error" is errno as well.
void msgs_vlog_last_error(int level, const char* format, va_list args)
{
    msgs_vlog_errno(level, format, args);
}

void msgs_log_last_error(int level, const char* format, ...)
{
    errno_saver saved;
    const int code = errno;
    va_list args;
    va_start(args, format);
    vlog_with_code(level, format, args, &code);
    va_end(args);
}

void msgs_log_no_memory(const char* name)
{
    msgs_log(TVX_LOG_CRIT, "Error: Unable to allocate memory for %s.", name);
}

void msgs_flush(int release)
{
    errno_saver saved;
    msgs_table_s& t = table();
    std::lock_guard guard(t.lock);
    for (msgs_slot_s& slot : t.slots) {
        flush_slot(slot);
        if (release) clear_slot(slot);
    }
}

char* msgs_errno_string(void)
{
    errno_saver saved;
    return error_text(errno);
}

char* msgs_last_error_string(void)
{
    return msgs_errno_string();
}

char* msgs_error_string(unsigned code)
{
    errno_saver saved;
    return error_text(static_cast<int>(code));
}
