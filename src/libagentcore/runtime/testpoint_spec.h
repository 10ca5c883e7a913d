// Test-point specifications: the records read from specification files,
// the line grammar and the search for the files.  Private to the library;
// testpoint.cpp keeps the live list and answers the hooks.
#pragma once

#include <regex.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore.h"

namespace testpoint_detail {

inline constexpr size_t kNameMax = 64;       // module, point and timer names
inline constexpr size_t kSpecsPerFile = 64;  // accepted specifications per file
inline constexpr size_t kMaxFiles = 4;       // specification files consulted
inline constexpr size_t kLineMax = 2048;     // bytes per line, without its newline
inline constexpr size_t kMaxWords = 18;      // words per line, "testpoint" included
inline constexpr size_t kTimerSlots = 16;    // concurrent timers per specification

// A compiled module pattern (extended, case-insensitive).
class ModuleRegex {
public:
    ModuleRegex() = default;
    ~ModuleRegex();
    ModuleRegex(const ModuleRegex&) = delete;
    ModuleRegex& operator=(const ModuleRegex&) = delete;

    // regcomp's result: 0 on success; error_text then explains a failure.
    int compile(const std::string& pattern);
    std::string error_text(int code) const;
    bool matches(const char* text) const;

private:
    regex_t regex_{};
    bool compiled_ = false;
};

// The value a firing specification hands back, parsed once from "-r" into
// every form a hook may need.  The text is interned for the life of the
// process, because testpoint_hits returns it to callers that may keep it
// after a reload has discarded the specification.
struct Replacement {
    const char* text = nullptr;
    int32_t n = 0;
    int64_t l = 0;
    double d = 0.0;
};

struct TimerSlot {
    long thread = -1;  // -1: free
    std::chrono::steady_clock::time_point start{};
};

struct Spec {
    std::string module;  // empty: any module
    std::unique_ptr<ModuleRegex> module_regex;
    std::string point;        // empty: any point
    std::string timer_start;  // empty: no timer
    int64_t rate = 0;         // 1 always fires, N > 1 one hit in N on average, else never
    Replacement replacement;
    bool verbose = false;
    uint64_t hits = 0;
    uint64_t fires = 0;
    std::array<TimerSlot, kTimerSlots> timers{};
};

using SpecList = std::vector<std::unique_ptr<Spec>>;
using Messages = std::vector<std::string>;

enum class LineResult {
    Accepted,  // spec holds a new specification
    Skipped,   // comment, blank, not a test-point line, or for another program
    Error,     // malformed; the reasons are in messages
};

// Parses one line (without its newline) for the program named program.
LineResult parse_spec_line(std::string_view line, std::string_view program, Spec& spec,
                           Messages& messages);

// A specification file as seen at load time; a file that did not exist is
// recorded with a zero time, so its appearance counts as a change.
struct SpecFile {
    std::string path;
    bool exists = false;
    timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
};

// The files to consult, in order: TARVEX_TESTPOINTS alone when it is set;
// otherwise $HOME/.testpoints, then testpoints.txt in the log directory,
// the binary directory and the current directory.
std::vector<std::string> spec_file_paths();

SpecFile observe_spec_file(const std::string& path);
bool spec_files_changed(const std::vector<SpecFile>& recorded);

struct LoadedSpecs {
    std::vector<SpecFile> files;
    SpecList specs;
    Messages messages;  // what the load has to report, in order
};

LoadedSpecs load_spec_files(const std::vector<std::string>& paths, std::string_view program);

// Text that lives as long as the process (see Replacement).
const char* intern_text(std::string_view text);

std::string format_message(const char* format, ...) AC_PRINTF(1, 2);

}  // namespace testpoint_detail
