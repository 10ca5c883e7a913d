// HTTP dates: the three forms HTTP/1.1 accepts, all in Greenwich time.
#include <cctype>
#include <cstring>
#include <ctime>
#include <string_view>

#include "http/http.h"

namespace {

// Template characters: # digit, @ upper-case letter, $ lower-case letter,
// ~ space or digit, * the rest of the text (anything); others literal.
// Field positions are offsets into the text after the weekday.
struct DateForm {
    // Each offset is counted from the first character after the weekday. A day offset of -1 means
    // a one-digit day at offset 0.
    const char* pattern;
    int day, month, year, year_digits, time;
};

// Tried in this order: RFC 1123, RFC 850, asctime, RFC 1123 with a
// one-digit day.
constexpr DateForm kForms[] = {
    {"## @$$ #### ##:##:## *", 0, 3, 7, 4, 12},
    {"##-@$$-## ##:##:## *", 0, 3, 7, 2, 10},
    {"@$$ ~# ##:##:## ####*", 4, 0, 16, 4, 7},
    {"# @$$ #### ##:##:## *", -1, 2, 6, 4, 11},
};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A '*' ends the match successfully, whatever follows. Text that runs out before the pattern ends
// does not match.
bool matches(std::string_view text, const char* pattern)
{
    size_t i = 0;
    for (const char* p = pattern; *p; ++p, ++i) {
        if (*p == '*') return true;
        if (i >= text.size()) return false;
        const auto c = static_cast<unsigned char>(text[i]);
        const bool ok = *p == '#'   ? std::isdigit(c) != 0
                        : *p == '@' ? std::isupper(c) != 0
                        : *p == '$' ? std::islower(c) != 0
                        : *p == '~' ? (c == ' ' || std::isdigit(c) != 0)
                                    : c == static_cast<unsigned char>(*p);
        if (!ok) return false;
    }
    return true;
}

// A space counts as digit 0, so the asctime day " 6" reads as 6. The caller has already matched
// the positions, so they are in range.
int number(std::string_view text, size_t at, int digits)
{
    int value = 0;
    for (int k = 0; k < digits; ++k) {
        const char c = text[at + static_cast<size_t>(k)];
        value = value * 10 + (c == ' ' ? 0 : c - '0');
    }
    return value;
}

int month_index(std::string_view name)
{
    for (int m = 0; m < 12; ++m)
        if (name == kMonths[m]) return m;
    return -1;
}

bool leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool valid_day(int day, int month, int year)
{
    if (day < 1 || day > 31) return false;
    // Months here count from 0, so 3, 5, 8 and 10 are April, June, September and November, the
    // 30-day months; 1 is February.
    if (day == 31 && (month == 3 || month == 5 || month == 8 || month == 10)) return false;
    if (month == 1 && (day > 29 || (day == 29 && !leap_year(year)))) return false;
    return true;
}

time_t convert(std::string_view text, const DateForm& form)
{
    const int day = form.day < 0 ? number(text, 0, 1) : number(text, form.day, 2);
    const int month = month_index(text.substr(form.month, 3));
    int year = number(text, form.year, form.year_digits);
    // A two-digit year below 70 is read as 20xx and the rest as 19xx: "94" gives 1994, "25" gives
    // 2025.
    if (form.year_digits == 2) year += year < 70 ? 2000 : 1900;
    const size_t t = form.time;
    const int hour = number(text, t, 2), minute = number(text, t + 3, 2),
              second = number(text, t + 6, 2);
    // Seconds up to 61 are accepted, allowing a leap second. Any invalid field gives 0, the same
    // value as a failed parse.
    if (month < 0 || !valid_day(day, month, year) || hour > 23 || minute > 59 || second > 61)
        return 0;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // HTTP dates are Greenwich time whatever the host's zone.
    const time_t seconds = timegm(&fields);
    // A result that timegm cannot represent also becomes 0.
    return seconds == static_cast<time_t>(-1) ? 0 : seconds;
}

}  // namespace

time_t http_parse_date(const char* text)
{
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // The weekday is skipped up to the first space. For "Sun, 06 Nov 1994 08:49:37 GMT" the rest
    // "06 Nov 1994 08:49:37 GMT" matches the first form. For the asctime form "Sun Nov  6 08:49:37
    // 1994", the rest matches the third.
    const char* space = std::strchr(text, ' ');
    if (!space) return 0;
    const std::string_view rest(space + 1);
    // The first form that matches decides the date. A failed conversion gives 0 without trying a
    // later form.
    for (const DateForm& form : kForms)
        if (matches(rest, form.pattern)) return convert(rest, form);
    return 0;
}
