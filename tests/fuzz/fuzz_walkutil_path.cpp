// Fuzzes the walk APIs' path rules and the result escapings with paths
// as a client sends them: the long-path form is the collapsed input or a
// shorter prefix of it, starting with "/" and free of "//"; the last
// component lies inside the input; both escapings undo to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/pool.h"
#include "runtime/syslog.h"
#include "walkutil.h"

namespace {

// Folds each run of slashes into one, so "a//b///c" becomes "a/b/c", the form the long path is
// compared against.
std::string collapsed(const std::string& path)
{
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

// Undoes the CSV escaping left to right, trying the four-character "\x0A" (back to a carriage
// return) before the two-character escapes; "it''s" gives "it's".
std::string unescape_csv(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 4, "\\x0A") == 0)
            out += '\r', i += 4;
        else if (text.compare(i, 2, "\\n") == 0)
            out += '\n', i += 2;
        else if (text.compare(i, 2, "\\\\") == 0)
            out += '\\', i += 2;
        else if (text.compare(i, 2, "''") == 0)
            out += '\'', i += 2;
        else
            out += text[i++];
    }
    return out;
}

// Replaces one entity per pass with "&amp;" last, so "&amp;lt;" comes back as "&lt;" and not as
// "<".
std::string unescape_xml(const std::string& escaped)
{
    std::string text = escaped;
    for (const auto& [entity, c] :
         {std::pair{"&quot;", '"'}, std::pair{"&apos;", '\''}, std::pair{"&lt;", '<'},
          std::pair{"&gt;", '>'}, std::pair{"&amp;", '&'}}) {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (text.compare(i, std::strlen(entity), entity) == 0)
                out += c, i += std::strlen(entity);
            else
                out += text[i++];
        }
        text = out;
    }
    return text;
}

// A null escaping aborts. Otherwise the escaped text must undo to the input exactly, and it is
// then freed through the pool.
void check_escape(char* escaped, const std::string& input, std::string (*undo)(const std::string&))
{
    if (!escaped) std::abort();
    if (undo(escaped) != input) std::abort();
    pool_default_free(escaped);
}

}  // namespace

// Sends the library's logging to a fresh temporary directory and off the console.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz_walkutil_path.XXXXXX";
    if (mkdtemp(dir)) syslog_force_directory(dir);
    syslog_echo_to_console(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Paths arrive as terminated texts.
    const std::string path(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    // Static, so the WALKUTIL_PATH_MAX-byte buffer is not placed on the stack for each input.
    static char buffer[WALKUTIL_PATH_MAX];
    if (walkutil_long_path(path.c_str(), buffer, sizeof buffer)) {
        const std::string form(buffer);
        if (form.empty() || form[0] != '/' || form.find("//") != std::string::npos) std::abort();
        // "/" is accepted for any input; any other form must be a prefix of the collapsed input.
        if (form != "/" && collapsed(path).compare(0, form.size(), form) != 0) std::abort();
    } else if (!path.empty() && path[0] == '/' && path.size() < WALKUTIL_PATH_MAX) {
        std::abort();
    }
    const char* last = walkutil_last_component(path.c_str());
    // The terminator's position counts as inside the input, which covers an empty last component.
    if (last < path.c_str() || last > path.c_str() + path.size()) std::abort();
    check_escape(walkutil_escape_csv(path.c_str()), path, unescape_csv);
    check_escape(walkutil_escape_xml(path.c_str()), path, unescape_xml);
    return 0;
}
