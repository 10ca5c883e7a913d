// Test points: the hooks, the live specification list, timers between two
// points, and the thread that reloads the specification files when they
// change.  With no specification loaded a hook costs one flag test.

#include "runtime/testpoint.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"
#include "runtime/testpoint_spec.h"

using namespace testpoint_detail;

namespace {

constexpr auto kReloadInterval = std::chrono::seconds(20);

// The one flag every hook tests first; set only while specifications are
// loaded.  A plain global so it is valid at any time of the process's life.
std::atomic<bool> g_active{false};

std::atomic<testpoint_message_sink> g_sink{nullptr};
std::atomic<void*> g_sink_context{nullptr};

struct Facility {
    std::mutex control;  // start, stop and reload, one at a time
    bool started = false;
    bool stopping = false;  // testpoint_stop is waiting for the reload thread
    std::string program;
    std::vector<SpecFile> files;

    std::mutex spec_lock;  // the list, its counters and timers, and rng
    SpecList specs;
    std::mt19937_64 rng{std::random_device{}()};

    std::mutex reload_mutex;
    std::condition_variable reload_cv;
    bool reload_stop = false;
    std::thread reload_thread;
};

// Never destroyed: hooks run from allocation sites until the very end of
// the process, including other objects' destructors and atexit routines.
Facility& facility()
{
    alignas(Facility) static unsigned char storage[sizeof(Facility)];
    static Facility* instance = std::construct_at(reinterpret_cast<Facility*>(storage));
    return *instance;
}

// The facility's own work (logging, copying) may allocate, and every
// allocation passes a hook; a hook reached from inside the facility
// passes its value through instead of waiting for the lock it holds.
thread_local bool t_inside = false;

class InsideFacility {
public:
    InsideFacility() : nested_(t_inside) { t_inside = true; }
    ~InsideFacility() { t_inside = nested_; }
    InsideFacility(const InsideFacility&) = delete;
    InsideFacility& operator=(const InsideFacility&) = delete;
    bool nested() const { return nested_; }

private:
    bool nested_;
};

// Messages are collected under the lock and written after it is released,
// so the log's own locks are never taken inside the specification lock.
void emit(const Messages& messages)
{
    InsideFacility inside;
    const testpoint_message_sink sink = g_sink.load();
    for (const std::string& message : messages) {
        tvx_syslog(TVX_LOG_DEBUG, "%s", message.c_str());
        if (sink) sink(message.c_str(), g_sink_context.load());
    }
}

long current_thread_id()
{
    // The kernel's thread id: small and dense, so "id mod 16" spreads
    // threads over the timer slots (pthread_t values are aligned addresses).
    thread_local const long id = static_cast<long>(syscall(SYS_gettid));
    return id;
}

struct Hit {
    const char* module;
    const char* point;
    const char* file;
    int line;
    long thread;
    std::chrono::steady_clock::time_point now;
};

void start_timer(Spec& spec, const Hit& hit, Messages& messages)
{
    TimerSlot& slot = spec.timers[static_cast<unsigned long>(hit.thread) % kTimerSlots];
    if (slot.thread != -1 && slot.thread != hit.thread) {
        if (spec.verbose) {
            messages.push_back(format_message(
                "Warning: thread %ld can't time %s/%s because thread %ld is using slot %u.\n",
                hit.thread, hit.module, hit.point, slot.thread,
                static_cast<unsigned>(hit.thread % kTimerSlots)));
        }
        return;
    }
    if (slot.thread == hit.thread && spec.verbose) {
        messages.push_back(format_message("Warning: thread %ld is already timing %s/%s.\n",
                                          hit.thread, hit.module, hit.point));
    }
    // A start that was never finished (an operation that failed half way)
    // gives way to the newer one.
    slot.thread = hit.thread;
    slot.start = hit.now;
}

void finish_timer(Spec& spec, const Hit& hit, Messages& messages)
{
    TimerSlot& slot = spec.timers[static_cast<unsigned long>(hit.thread) % kTimerSlots];
    if (slot.thread != hit.thread) return;
    if (spec.verbose) {
        const std::chrono::duration<double> elapsed = hit.now - slot.start;
        messages.push_back(format_message("%s (thread %ld): %s to %s in %.4f seconds\n", hit.module,
                                          hit.thread, spec.timer_start.c_str(), hit.point,
                                          elapsed.count()));
    }
    slot.thread = -1;
}

bool draw_fires(Facility& f, int64_t rate)
{
    if (rate == 1) return true;
    if (rate < 2) return false;  // 0 (or less): the specification only counts and times
    return f.rng() % static_cast<uint64_t>(rate) == 0;
}

// One specification's part in a hit; true when it fired.
bool apply_spec(Facility& f, Spec& spec, const Hit& hit, Messages& messages)
{
    if (spec.module_regex && !spec.module_regex->matches(hit.module)) return false;
    if (!spec.timer_start.empty() && spec.timer_start == hit.point) {
        start_timer(spec, hit, messages);
        return false;
    }
    if (!spec.point.empty() && spec.point != hit.point) return false;
    ++spec.hits;
    const bool fired = draw_fires(f, spec.rate);
    if (fired) {
        if (spec.verbose) {
            messages.push_back(format_message("%s: %d: hit %s/%s testpoint\n", hit.file, hit.line,
                                              hit.module, hit.point));
        }
        ++spec.fires;
    }
    if (!spec.timer_start.empty()) finish_timer(spec, hit, messages);
    return fired;
}

// Runs a hit through every specification in load order; the last one that
// fires supplies the replacement.  False when none fired.
bool run_hit(const char* module_format, va_list args, const char* point, const char* file, int line,
             Replacement& replacement)
{
    InsideFacility inside;
    if (inside.nested()) return false;
    char module[kNameMax];
    std::vsnprintf(module, sizeof module, module_format ? module_format : "", args);
    Hit hit{module, point ? point : "",  file ? file : "?",
            line,   current_thread_id(), std::chrono::steady_clock::now()};
    Facility& f = facility();
    bool fired = false;
    Messages messages;
    try {
        std::lock_guard guard(f.spec_lock);
        for (auto& spec : f.specs) {
            if (apply_spec(f, *spec, hit, messages)) {
                fired = true;
                replacement = spec->replacement;
            }
        }
    } catch (const std::bad_alloc&) {
        // A message could not be kept; the hit itself has been decided.
    }
    emit(messages);
    return fired;
}

// Installs a fresh load of the specification files; the caller holds
// f.control.  The old list is destroyed outside the specification lock.
void load_and_install(Facility& f)
{
    LoadedSpecs loaded = load_spec_files(spec_file_paths(), f.program);
    {
        std::lock_guard guard(f.spec_lock);
        f.specs.swap(loaded.specs);
        g_active.store(!f.specs.empty());
    }
    f.files = std::move(loaded.files);
    emit(loaded.messages);
}

bool reload_if_changed(Facility& f)
{
    std::lock_guard control(f.control);
    if (!f.started || f.stopping || !spec_files_changed(f.files)) return false;
    emit({"Restarting testpoints.\n"});
    load_and_install(f);
    return true;
}

void reload_loop(Facility& f)
{
    std::unique_lock lock(f.reload_mutex);
    while (!f.reload_cv.wait_for(lock, kReloadInterval, [&f] { return f.reload_stop; })) {
        lock.unlock();
        try {
            reload_if_changed(f);
        } catch (const std::exception&) {
            msgs_log_no_memory("testpoint specifications");
        }
        lock.lock();
    }
}

void start_reload_thread(Facility& f)
{
    {
        std::lock_guard guard(f.reload_mutex);
        f.reload_stop = false;
    }
    try {
        f.reload_thread = std::thread(reload_loop, std::ref(f));
    } catch (const std::system_error&) {
        emit({"Error creating testpoint reload thread\n"});
    }
}

void stop_reload_thread(Facility& f, std::thread& thread)
{
    if (!thread.joinable()) return;
    {
        std::lock_guard guard(f.reload_mutex);
        f.reload_stop = true;
    }
    f.reload_cv.notify_all();
    thread.join();
}

char* copy_text(const char* text)
{
    return text ? pstrdup(pool_default(), text, AC_HERE) : nullptr;
}

}  // namespace

// Each hook: one flag test while inactive; otherwise the hit decides.
#define TESTPOINT_HIT(value, field)                                                   \
    do {                                                                              \
        if (!g_active.load(std::memory_order_relaxed)) return (value);                \
        Replacement replacement;                                                      \
        va_list args;                                                                 \
        va_start(args, line);                                                         \
        const bool fired = run_hit(module_fmt, args, point, file, line, replacement); \
        va_end(args);                                                                 \
        return fired ? (field) : (value);                                             \
    } while (0)

AC_API int testpoint_hitn(int value, const char* module_fmt, const char* point, const char* file,
                          int line, ...)
{
    TESTPOINT_HIT(value, replacement.n);
}

AC_API int64_t testpoint_hitl(int64_t value, const char* module_fmt, const char* point,
                              const char* file, int line, ...)
{
    TESTPOINT_HIT(value, replacement.l);
}

AC_API double testpoint_hitd(double value, const char* module_fmt, const char* point,
                             const char* file, int line, ...)
{
    TESTPOINT_HIT(value, replacement.d);
}

AC_API void* testpoint_hitp(void* value, const char* module_fmt, const char* point,
                            const char* file, int line, ...)
{
    TESTPOINT_HIT(value, reinterpret_cast<void*>(static_cast<intptr_t>(replacement.n)));
}

AC_API const char* testpoint_hits(const char* value, const char* module_fmt, const char* point,
                                  const char* file, int line, ...)
{
    TESTPOINT_HIT(value, replacement.text);
}

AC_API char* testpoint_hitsc(const char* value, const char* module_fmt, const char* point,
                             const char* file, int line, ...)
{
    if (!g_active.load(std::memory_order_relaxed)) return copy_text(value);
    Replacement replacement;
    va_list args;
    va_start(args, line);
    const bool fired = run_hit(module_fmt, args, point, file, line, replacement);
    va_end(args);
    return copy_text(fired ? replacement.text : value);
}

AC_API void testpoint_start(const char* program_name, int reload)
{
    Facility& f = facility();
    try {
        std::lock_guard control(f.control);
        if (f.started) return;
        f.program = std::string(program_name ? program_name : "").substr(0, kNameMax - 1);
        load_and_install(f);
        if (reload) start_reload_thread(f);
        f.started = true;
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("testpoint specifications");
        return;
    }
    testpoint_hitn(0, "testpoint", "start", AC_HERE);
}

AC_API void testpoint_stop(void)
{
    testpoint_hitn(0, "testpoint", "stop", AC_HERE);
    Facility& f = facility();
    std::thread reload_thread;
    {
        std::lock_guard control(f.control);
        if (!f.started || f.stopping) return;
        f.stopping = true;
        reload_thread = std::move(f.reload_thread);
    }
    // Joined outside the control lock: a reload in progress needs it to
    // finish, and sees the stop before it starts another.
    stop_reload_thread(f, reload_thread);
    SpecList discarded;
    std::lock_guard control(f.control);
    {
        std::lock_guard guard(f.spec_lock);
        g_active.store(false);
        f.specs.swap(discarded);
    }
    f.files.clear();
    f.started = false;
    f.stopping = false;
}

AC_API int testpoint_reload_check(void)
{
    try {
        return reload_if_changed(facility()) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        msgs_log_no_memory("testpoint specifications");
        return 0;
    }
}

AC_API int testpoint_count(void)
{
    Facility& f = facility();
    std::lock_guard guard(f.spec_lock);
    return static_cast<int>(f.specs.size());
}

AC_API void testpoint_set_message_sink(testpoint_message_sink sink, void* context)
{
    g_sink_context.store(context);
    g_sink.store(sink);
}
