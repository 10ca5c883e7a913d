// The same-origin rule of the submits: a browser says where a form came
// from ("Origin", else "Referer"); a form of another site must not change
// the agent with the credentials the browser holds for it.
#include <cstring>
#include <string>
#include <string_view>

#include "gui_private.h"

namespace {

std::string lowercase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "scheme://authority" in lower case, the scheme's default port left out.
std::string normal_origin(std::string_view scheme, std::string_view authority)
{
    const std::string kind = lowercase(scheme);
    std::string text = kind + "://" + lowercase(authority);
    const std::string_view port = kind == "http" ? ":80" : kind == "https" ? ":443" : "";
    if (!port.empty() && text.size() > port.size() && text.ends_with(port))
        text.resize(text.size() - port.size());
    return text;
}

// The origin of an absolute URL ("Origin" is one without a path), or ""
// when it has none ("null").
std::string origin_of_url(std::string_view url)
{
    const size_t separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0) return {};
    const size_t start = separator + 3;
    const size_t end = url.find_first_of("/?#", start);
    const std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (authority.empty()) return {};
    return normal_origin(url.substr(0, separator), authority);
}

}  // namespace

bool gui_same_origin(const char* scheme, const char* host, const char* origin,
                     const char* referer)
{
    const char* claimed = origin ? origin : referer;
    if (!claimed) return true;  // not a browser's form
    if (!host || !*host || !scheme) return false;
    const std::string from = origin_of_url(claimed);
    return !from.empty() && from == normal_origin(scheme, host);
}
