// Reading test-point specification files: where they are looked for, the
// line grammar, and loading every file into one list in load order.

#include "runtime/testpoint_spec.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "runtime/syslog.h"

namespace testpoint_detail {

// Frees the pattern only when a compile succeeded, since after a failed regcomp nothing is owned.
ModuleRegex::~ModuleRegex()
{
    if (compiled_) regfree(&regex_);
}

// Any earlier pattern is freed first. compiled_ is set only on success, so a failed recompile
// leaves matches() returning false rather than using the old pattern.
int ModuleRegex::compile(const std::string& pattern)
{
    if (compiled_) regfree(&regex_);
    const int code = regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    compiled_ = code == 0;
    return code;
}

std::string ModuleRegex::error_text(int code) const
{
    char text[256];
    // regerror truncates to fit the buffer: at most 255 characters plus the terminator.
    regerror(code, &regex_, text, sizeof text);
    return text;
}

bool ModuleRegex::matches(const char* text) const
{
    // False when no pattern ever compiled. Matching is unanchored, so "mem" also matches "shmem".
    return compiled_ && regexec(&regex_, text, 0, nullptr, 0) == 0;
}

std::string format_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // 2 * 2048 + 256 = 4352 bytes, room for a whole line quoted in a message; vsnprintf truncates
    // anything longer.
    char text[2 * kLineMax + 256];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

const char* intern_text(std::string_view text)
{
    // Never destroyed: returned texts must stay valid even while the
    // process's static objects are being torn down.
    static auto& texts = *std::make_unique<std::unordered_set<std::string>>().release();
    static std::mutex lock;
    std::lock_guard guard(lock);
    // Equal texts share one copy, because emplace returns the existing element. Set elements keep
    // their address across rehashing, so earlier pointers stay valid.
    return texts.emplace(text).first->c_str();
}

namespace {

// Base 0 accepts "0x10" as 16 and "010" as 8. Empty text, trailing characters such as "12ms", and
// out-of-range values (ERANGE) are all rejected, and value is left untouched.
bool parse_integer(const std::string& text, int64_t& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

// No validation: text that is not a number gives zero numeric forms but keeps its text. "0x20"
// yields n = 32, l = 32 and d = 32, since strtod also reads hex.
Replacement parse_replacement(const std::string& text)
{
    Replacement r;
    r.text = intern_text(text);
    r.n = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
    r.l = std::strtoll(text.c_str(), nullptr, 0);
    r.d = std::strtod(text.c_str(), nullptr);
    return r;
}

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    constexpr std::string_view separators = " \t\n";
    size_t pos = 0;
    // Runs of spaces and tabs produce no empty words. For example, "testpoint  -m\tmem" splits
    // into "testpoint", "-m" and "mem".
    while ((pos = line.find_first_not_of(separators, pos)) != std::string_view::npos) {
        // find_first_of returns npos for the last word, so the end is clamped to the line size.
        const size_t end = std::min(line.find_first_of(separators, pos), line.size());
        words.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// The options of one line, as the option string "d:p:m:n:e:r:s:qv"
// describes them: flags may be grouped ("-qv") and a value may follow its
// letter directly ("-mmem") or be the next word.
class LineParser {
public:
    LineParser(Spec& spec, Messages& messages) : spec_(spec), messages_(messages) {}

    // Options end at "--", at a lone "-", or at the first word without a leading '-'. Any word
    // left after that is an error, so "--" is only accepted as the last word.
    bool parse(const std::vector<std::string_view>& words)
    {
        size_t i = 1;  // words[0] is "testpoint"
        for (; i < words.size(); ++i) {
            const std::string_view word = words[i];
            if (word == "--") {
                ++i;
                break;
            }
            if (word.size() < 2 || word[0] != '-') break;
            if (!parse_group(words, i)) return false;
        }
        if (i < words.size()) {
            messages_.push_back(format_message("Unexpected word '%.*s' in testpoint line.\n",
                                               static_cast<int>(words[i].size()), words[i].data()));
            return false;
        }
        return true;
    }

    const std::string& program() const { return program_; }

private:
    // One "-..." word; index moves on when a value is taken from the next word.
    bool parse_group(const std::vector<std::string_view>& words, size_t& index)
    {
        const std::string_view word = words[index];
        // Flags q and v may repeat, and the last one wins. A value letter takes the rest of its
        // word: "-vmmem" sets verbose and then module "mem", and letters after the value letter
        // never count as flags.
        for (size_t j = 1; j < word.size(); ++j) {
            const char letter = word[j];
            if (letter == 'q' || letter == 'v') {
                spec_.verbose = letter == 'v';
                continue;
            }
            // 'd' passes this check but is rejected in apply.
            if (std::string_view("dpmners").find(letter) == std::string_view::npos) {
                messages_.push_back(format_message("Unknown testpoint option -%c.\n", letter));
                return false;
            }
            std::string value;
            if (j + 1 < word.size()) {
                value = word.substr(j + 1);
            } else if (index + 1 < words.size()) {
                // Advancing index makes the outer loop skip the word consumed as a value.
                value = words[++index];
            } else {
                messages_.push_back(
                    format_message("Testpoint option -%c needs a value.\n", letter));
                return false;
            }
            return apply(letter, value);
        }
        return true;
    }

    bool apply(char letter, const std::string& value)
    {
        switch (letter) {
            case 'm':
                // A name that is too long is rejected before any compile is attempted.
                return set_name(letter, value, spec_.module) && compile_module();
            case 'n':
                return set_name(letter, value, spec_.point);
            case 's':
                // A later -q still clears verbose, because options apply in line order: "-s t -q"
                // ends non-verbose.
                spec_.verbose = true;
                return set_name(letter, value, spec_.timer_start);
            case 'e':
                // On failure rate keeps its previous value, and the line is reported as an error.
                if (parse_integer(value, spec_.rate)) return true;
                messages_.push_back(format_message(
                    "Testpoint firing rate '%s' is not an integer.\n", value.c_str()));
                return false;
            case 'r':
                spec_.replacement = parse_replacement(value);
                return true;
            case 'p':
                program_ = value;
                return true;
            default:  // -d is reserved and not supported
                messages_.push_back(format_message("Unknown testpoint option -%c.\n", letter));
                return false;
        }
    }

    bool set_name(char letter, const std::string& value, std::string& field)
    {
        // Exactly 64 characters is still allowed; 65 is rejected.
        if (value.size() > kNameMax) {
            messages_.push_back(format_message(
                "Testpoint option -%c value is longer than %zu characters.\n", letter, kNameMax));
            return false;
        }
        field = value;
        return true;
    }

    bool compile_module()
    {
        spec_.module_regex = std::make_unique<ModuleRegex>();
        const int code = spec_.module_regex->compile(spec_.module);
        if (code == 0) return true;
        messages_.push_back(format_message("Regcomp failed on %s: %d: %s\n", spec_.module.c_str(),
                                           code, spec_.module_regex->error_text(code).c_str()));
        // The failed regex is dropped so the spec never holds an uncompiled pattern.
        spec_.module_regex.reset();
        return false;
    }

    Spec& spec_;
    Messages& messages_;
    std::string program_;
};

bool is_testpoint_line(std::string_view line)
{
    constexpr std::string_view keyword = "testpoint";
    // "testpoint" must be followed by a space or tab. "testpoints ..." and a bare "testpoint" are
    // skipped, not reported. An indented line is skipped too, since the keyword must start the
    // line.
    return line.size() > keyword.size() && line.starts_with(keyword) &&
           (line[keyword.size()] == ' ' || line[keyword.size()] == '\t');
}

}  // namespace

LineResult parse_spec_line(std::string_view line, std::string_view program, Spec& spec,
                           Messages& messages)
{
    // Lines beginning with '#' or '0' are skipped before any other check.
    if (line.empty() || line[0] == '#' || line[0] == '0') return LineResult::Skipped;
    if (!is_testpoint_line(line)) return LineResult::Skipped;
    // The length limit applies only to recognised lines: 2048 bytes passes and 2049 is an error.
    if (line.size() > kLineMax) {
        messages.push_back(format_message("Testpoint line is longer than %zu bytes.\n", kLineMax));
        return LineResult::Error;
    }
    const auto words = split_words(line);
    // The 18-word limit counts "testpoint" itself, so 17 option words at most.
    if (words.size() > kMaxWords) {
        messages.push_back(format_message("Testpoint line has more than %zu words.\n", kMaxWords));
        return LineResult::Error;
    }
    LineParser parser(spec, messages);
    if (!parser.parse(words)) return LineResult::Error;
    // A line for another program is parsed in full first, so its syntax errors are still reported.
    // The name comparison is exact and case-sensitive.
    if (!parser.program().empty() && parser.program() != program) return LineResult::Skipped;
    return LineResult::Accepted;
}

namespace {

std::string in_directory(const char* directory, const char* name)
{
    // A null or empty directory yields an empty path, which spec_file_paths drops. "/var/log"
    // becomes "/var/log/testpoints.txt".
    std::string path = directory ? directory : "";
    if (path.empty()) return {};
    if (path.back() != '/') path += '/';
    return path + name;
}

bool is_duplicate(const SpecList& specs, const Spec& spec)
{
    // Compares the exact module and point texts against everything loaded so far, across earlier
    // files too. The first file in search order therefore wins.
    for (const auto& loaded : specs) {
        if (loaded->module == spec.module && loaded->point == spec.point) return true;
    }
    return false;
}

// Reads one file, appending its accepted specifications to loaded.specs.
void load_spec_file(const std::string& path, std::string_view program, LoadedSpecs& loaded)
{
    std::ifstream in(path);
    if (!in) {
        loaded.messages.push_back(format_message("Cannot read testpoint file %s.\n", path.c_str()));
        return;
    }
    size_t accepted = 0;
    std::string line;
    // Numbers count every physical line, including skipped ones, so error messages point at the
    // real line.
    for (int number = 1; std::getline(in, line); ++number) {
        // Removes the carriage return of CRLF files, which would otherwise end the last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A fresh Spec per line means a rejected line leaves nothing partly filled.
        auto spec = std::make_unique<Spec>();
        const LineResult result = parse_spec_line(line, program, *spec, loaded.messages);
        if (result == LineResult::Error) {
            loaded.messages.push_back(
                format_message("Error in testpoint file %s, line %d.\n", path.c_str(), number));
            continue;
        }
        if (result == LineResult::Skipped) continue;
        // Duplicates are checked before the per-file cap, so ignored duplicates do not use up the
        // 64 slots.
        if (is_duplicate(loaded.specs, *spec)) {
            loaded.messages.push_back(
                format_message("Duplicate specification for testpoint %s/%s ignored.\n",
                               spec->module.c_str(), spec->point.c_str()));
            continue;
        }
        // The 65th acceptable line stops reading the file; lines after it are neither loaded nor
        // checked for errors.
        if (accepted == kSpecsPerFile) {
            loaded.messages.push_back(
                format_message("More than %zu testpoints in %s; line %d and later are ignored.\n",
                               kSpecsPerFile, path.c_str(), number));
            break;
        }
        loaded.specs.push_back(std::move(spec));
        ++accepted;
    }
    if (accepted > 0) {
        loaded.messages.push_back(format_message("Loaded %lu testpoints from %s.\n",
                                                 static_cast<unsigned long>(accepted),
                                                 path.c_str()));
    }
}

}  // namespace

std::vector<std::string> spec_file_paths()
{
    // When the variable is set, no other location is consulted.
    if (const char* named = std::getenv("TARVEX_TESTPOINTS")) return {named};
    const char* home = std::getenv("HOME");
    std::vector<std::string> paths = {
        std::string(home ? home : "") + "/.testpoints",
        in_directory(syslog_log_directory(), "testpoints.txt"),
        in_directory(syslog_binary_directory(), "testpoints.txt"),
        "testpoints.txt",
    };
    std::erase_if(paths, [](const std::string& p) { return p.empty(); });
    // Caps the list at kMaxFiles (4).
    if (paths.size() > kMaxFiles) paths.resize(kMaxFiles);
    return paths;
}

SpecFile observe_spec_file(const std::string& path)
{
    SpecFile file;
    file.path = path;
    struct stat st {};
    // A path that is missing or cannot be stat'ed is recorded with exists false and zero fields.
    // stat follows symbolic links, so the target's data is observed.
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        file.exists = true;
        file.mtime = st.st_mtim;
        file.size = st.st_size;
        file.inode = st.st_ino;
    }
    return file;
}

// Modification time is what matters; size and inode also catch an edit
// that lands within the file system's time granularity, or a file replaced
// by rename.
bool spec_files_changed(const std::vector<SpecFile>& recorded)
{
    for (const SpecFile& before : recorded) {
        const SpecFile now = observe_spec_file(before.path);
        // A file that appears or disappears counts as a change; one missing both times does not.
        if (now.exists != before.exists) return true;
        if (!now.exists) continue;
        if (now.mtime.tv_sec != before.mtime.tv_sec || now.mtime.tv_nsec != before.mtime.tv_nsec ||
            now.size != before.size || now.inode != before.inode)
            return true;
    }
    return false;
}

// Every consulted path is recorded, even one that is missing, not a regular file, or already read.
// spec_files_changed can then notice it appearing or changing.
LoadedSpecs load_spec_files(const std::vector<std::string>& paths, std::string_view program)
{
    LoadedSpecs loaded;
    std::vector<std::pair<dev_t, ino_t>> read_already;
    for (const std::string& path : paths) {
        // Stops at kMaxFiles recorded paths.
        if (loaded.files.size() == kMaxFiles) break;
        loaded.files.push_back(observe_spec_file(path));
        struct stat st {};
        // Directories and other non-regular paths are recorded but never read.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The binary directory is usually also the current directory: one
        // file reached by two names is read once.
        const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
        if (std::find(read_already.begin(), read_already.end(), identity) != read_already.end())
            continue;
        read_already.push_back(identity);
        load_spec_file(path, program, loaded);
    }
    return loaded;
}

}  // namespace testpoint_detail
