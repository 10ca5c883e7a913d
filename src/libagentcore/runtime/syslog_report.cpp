// Log reports: a log file read back into one string table per line, for the
// diagnostics pages.  Two line formats are understood: our own
// "date [source:LEVEL]: message" lines and the database server's
// "P. mm/dd hh:mm:ss. message" lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/array.h"
#include "base/stab.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// A line longer than 10239 bytes keeps only its first 10239 bytes in the report; read_piece skips
// the rest.
constexpr size_t kPieceSize = 10240;

// Fields of one parsed line. For our own lines the priority is the raw text between ':' and ']',
// e.g. " WARN" with its leading space, which is the form syslog_level_from_name matches.
struct log_record {
    std::string date, source, priority, message;
    int level = TVX_LOG_DEBUG;
};

// Year and month "now", taken once so every line of every report is dated
// against the same calendar; the first call's time stands in for dates that
// cannot be read.
struct report_clock {
    int year = 1970;
    int month = 0;  // 0-11
    time_t first_call = 0;
};

const report_clock& clock_now()
{
    // Built on the first call only, so every report made during the process infers years from the
    // same month.
    static const report_clock now = [] {
        report_clock c;
        c.first_call = time(nullptr);
        struct tm local {};
        localtime_r(&c.first_call, &local);
        c.year = local.tm_year + 1900;
        c.month = local.tm_mon;
        return c;
    }();
    return now;
}

// Checks the bounds before reading, so a short string fails instead of being read past its end;
// signs and spaces are rejected.
bool two_digits(std::string_view s, size_t at, int* value)
{
    if (at + 2 > s.size()) return false;
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    *value = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "hh:mm:ss" at the given offset.
bool clock_time(std::string_view s, size_t at, struct tm* out)
{
    // Each separator test checks the length before indexing. For example, "13:51:10" at offset 7
    // of an own-format date gives 13, 51 and 10.
    return two_digits(s, at, &out->tm_hour) && at + 2 < s.size() && s[at + 2] == ':' &&
           two_digits(s, at + 3, &out->tm_min) && at + 5 < s.size() && s[at + 5] == ':' &&
           two_digits(s, at + 6, &out->tm_sec);
}

// Local time of a day in the last twelve months: a month later than the
// current one belongs to last year.
time_t to_seconds(struct tm parsed)
{
    const report_clock& now = clock_now();
    // With the current month March (2), a line dated November (10) is taken as last year, and a
    // line dated February as this year.
    parsed.tm_year = (parsed.tm_mon > now.month ? now.year - 1 : now.year) - 1900;
    parsed.tm_isdst = -1;
    // tm_isdst of -1 lets mktime decide daylight saving; if mktime fails, the first call's time is
    // used.
    time_t t = mktime(&parsed);
    return t == static_cast<time_t>(-1) ? now.first_call : t;
}

// "Mon dd hh:mm:ss", English month abbreviations.
time_t parse_own_date(std::string_view s)
{
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parsed {};
    parsed.tm_mon = -1;
    for (int m = 0; m < 12 && s.size() >= 3; ++m)
        if (s.substr(0, 3) == months[m]) parsed.tm_mon = m;
    // The tm_mon test short-circuits first, then the length test guards s[3] to s[14]; "Dec 12
    // 13:51:10" is exactly 15 characters.
    if (parsed.tm_mon < 0 || s.size() < 15 || s[3] != ' ' || !two_digits(s, 4, &parsed.tm_mday) ||
        s[6] != ' ' || !clock_time(s, 7, &parsed))
        return clock_now().first_call;
    return to_seconds(parsed);
}

// "mm/dd hh:mm:ss".
time_t parse_database_date(std::string_view s)
{
    struct tm parsed {};
    int month = 0;
    // "01/15 12:00:00" is 14 characters, so the length test guards s[2] and s[5]; the month is
    // range-checked only after it has been read.
    if (!two_digits(s, 0, &month) || s.size() < 14 || s[2] != '/' ||
        !two_digits(s, 3, &parsed.tm_mday) || s[5] != ' ' || !clock_time(s, 6, &parsed) ||
        month < 1 || month > 12)
        return clock_now().first_call;
    parsed.tm_mon = month - 1;
    return to_seconds(parsed);
}

std::string xml_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "Dec 12 13:51:10 [tvx_agent: WARN]: message"
bool parse_own_line(std::string_view line, log_record* rec)
{
    // The colon search starts after " [", so the colons in the time are not taken. "Dec 12
    // 13:51:10 [tvx_agent: WARN]: hi" gives source "tvx_agent", priority " WARN", level 4 and
    // message "hi".
    size_t open = line.find(" [");
    if (open == std::string_view::npos) return false;
    size_t colon = line.find(':', open + 2);
    if (colon == std::string_view::npos) return false;
    size_t close = line.find(']', colon + 1);
    if (close == std::string_view::npos || line.substr(close, 3) != "]: ") return false;
    rec->date = line.substr(0, open);
    rec->source = line.substr(open + 2, colon - open - 2);
    rec->priority = line.substr(colon + 1, close - colon - 1);
    // An unrecognised priority counts as DEBUG, so such lines are kept only when highest_level is
    // 7.
    rec->level = syslog_level_from_name(rec->priority.c_str());
    // Only the message is escaped; date, source and priority go into the table as read.
    rec->message = xml_escaped(line.substr(close + 3));
    return true;
}

int database_level(char first)
{
    switch (first) {
        case 'I':
            return TVX_LOG_INFO;
        case 'D':
            return TVX_LOG_DEBUG;
        case 'W':
            return TVX_LOG_WARNING;
        default:
            // Any other first letter, including an unexpected one, counts as an error.
            return TVX_LOG_ERR;
    }
}

// "I. 01/15 12:00:00. message"
bool parse_database_line(std::string_view line, log_record* rec)
{
    // "I. 01/15 12:00:00. x" gives first 1, date_end 17, date "01/15 12:00:00" and message "x".
    // first == 0 is rejected because line[0] must be the level letter.
    size_t first = line.find(". ");
    if (first == std::string_view::npos || first == 0) return false;
    size_t date_end = line.find('.', first + 2);
    if (date_end == std::string_view::npos) return false;
    rec->level = database_level(line[0]);
    rec->priority = syslog_level_name(rec->level);
    rec->source = "sybase";
    rec->date = line.substr(first + 2, date_end - first - 2);
    size_t body = line.find(". ", date_end);
    // A line with no ". " after the date gets an empty message.
    rec->message =
        xml_escaped(body == std::string_view::npos ? std::string_view() : line.substr(body + 2));
    return true;
}

// Deleter with the void* signature that array_new expects, so the report owns and frees its
// tables.
void stab_destroy(void* table)
{
    stab_delete(static_cast<stab_t*>(table));
}

bool append_record(array_t* report, const log_record& rec, time_t stamp)
{
    stab_t* table = stab_new(nullptr);
    if (!table) return false;
    bool ok = stab_add(table, "logDate", rec.date.c_str()) == 0 &&
              stab_addl(table, "logTimestamp", static_cast<int64_t>(stamp)) == 0 &&
              stab_add(table, "logSource", rec.source.c_str()) == 0 &&
              stab_add(table, "logPriority", rec.priority.c_str()) == 0 &&
              stab_add(table, "logMessage", rec.message.c_str()) == 0;
    // Until the append succeeds the table is still ours to delete; after that the array owns it.
    if (!ok || array_append(report, table) != 0) {
        stab_delete(table);
        return false;
    }
    return true;
}

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the next line, at most kPieceSize - 1 bytes of it; the rest of a
// longer line is skipped.  False at the end of the file.
bool read_piece(FILE* file, std::string* line)
{
    char piece[kPieceSize];
    if (!std::fgets(piece, sizeof piece, file)) return false;
    size_t n = std::strlen(piece);
    bool complete = n > 0 && piece[n - 1] == '\n';
    while (n > 0 && (piece[n - 1] == '\n' || piece[n - 1] == '\r')) --n;
    line->assign(piece, n);
    // A last line without a newline also lands here, and then fgetc meets EOF at once.
    if (!complete) {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    return true;
}

}  // namespace

array_t* syslog_report(const char* log_name, int highest_level)
{
    // A null or empty name reads "monitor.log"; "sybase" switches to the database line format.
    const std::string name = (log_name && *log_name) ? log_name : "monitor";
    const bool database = name == "sybase";
    array_t* report = array_new(stab_destroy);
    if (!report) {
        msgs_log_no_memory("syslog_report");
        return nullptr;
    }
    // Reads from the forced directory when one is set, the same place the writers append to.
    const std::string dir = syslog_directory();
    std::unique_ptr<FILE, file_closer> file(std::fopen((dir + name + ".log").c_str(), "r"));
    // A missing file gives an empty report; null is returned only when the array cannot be made.
    if (!file) return report;
    std::string line;
    while (read_piece(file.get(), &line)) {
        log_record rec;
        bool parsed = database ? parse_database_line(line, &rec) : parse_own_line(line, &rec);
        // Lower numbers are more severe: highest_level 4 keeps EMERG through WARN. Lines that do
        // not parse are dropped.
        if (!parsed || rec.level > highest_level) continue;
        time_t stamp = database ? parse_database_date(rec.date) : parse_own_date(rec.date);
        // On an allocation failure the records gathered so far are still returned.
        if (!append_record(report, rec, stamp)) {
            msgs_log_no_memory("syslog_report");
            break;
        }
    }
    return report;
}
