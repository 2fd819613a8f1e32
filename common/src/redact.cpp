#include <larkspire/common/redact.hpp>

#include <algorithm>
#include <vector>

namespace larkspire::common {

namespace {

constexpr std::string_view PATH_START = "/?#";

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host", "host:port" or "[address]:port": an authority that names no user.
bool plain_host(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        const auto rest = authority.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && all_digits(rest.substr(1)));
    }
    const auto colon = authority.find(':');
    return colon == std::string_view::npos || all_digits(authority.substr(colon + 1));
}

struct Userinfo {
    std::size_t begin = 0;                    // after "scheme://"
    std::size_t end = std::string_view::npos; // its closing '@'; npos when there is none
};

// Finds the user information. By the URL grammar it ends at the last '@' before the first "/",
// "?" or "#"; but a password may hold those characters unescaped, and the grammar then cuts it
// short ("amqp://u:pa/ss@host/" would name the host "u" with the port "pa"). When the text before
// the first "/?#" is not a plain host[:port], the user information runs on to the next '@' (and
// over further '@'s not separated from it by "/?#"), so that no part of the password shows.
// An '@' in the query or fragment of a URL whose authority is a plain host[:port] belongs to
// them.
Userinfo find_userinfo(std::string_view url) {
    Userinfo u;
    const auto scheme_end = url.find("://");
    u.begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find_first_of(PATH_START, u.begin);
    if (authority_end == std::string_view::npos)
        authority_end = url.size();
    const auto authority = url.substr(u.begin, authority_end - u.begin);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.end = u.begin + at;
        return u;
    }
    if (authority.find(':') == std::string_view::npos)
        return u; // a user name at most: nothing to hide
    auto at = url.find('@', authority_end);
    if (at == std::string_view::npos)
        return u;
    // An '@' after a "?" or "#" belongs to the query or fragment of a plain host[:port] only
    // when a path stands between them, and only in a scheme that has queries: an AMQP URI has
    // none, and "u:1234?pw@host" is a password of digits and "?" as much as a host and a port.
    const auto scheme = url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end);
    const bool may_have_query = scheme != "amqp" && scheme != "amqps" &&
                                authority_end < url.size() && url[authority_end] == '/';
    if (may_have_query && plain_host(authority) &&
        url.substr(authority_end, at - authority_end).find_first_of("?#") != std::string_view::npos)
        return u;
    for (auto next = url.find('@', at + 1); next != std::string_view::npos;
         next = url.find('@', at + 1)) {
        if (url.substr(at + 1, next - at - 1).find_first_of(PATH_START) != std::string_view::npos)
            break;
        at = next;
    }
    u.end = at;
    return u;
}

// "name://" at the start: the scheme of a URL.
bool starts_with_scheme(std::string_view s) {
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !is_alpha(s.front()))
        return false;
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                            s[i] == '-' || s[i] == '.'))
        ++i;
    return s.substr(i, 3) == "://";
}

std::string mask_one(std::string_view url) {
    const Userinfo u = find_userinfo(url);
    if (u.end == std::string_view::npos)
        return std::string(url);
    const auto colon = url.substr(u.begin, u.end - u.begin).find(':');
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string masked;
    masked.reserve(url.size());
    masked.append(url.substr(0, u.begin + colon + 1));
    masked.append("****");
    masked.append(url.substr(u.end));
    return masked;
}

// In an item of a list, a further "user:password@" after a comma: an address written without
// its scheme, which was taken for part of the item before it. Its password is masked too.
std::string mask_after_commas(std::string item) {
    for (auto comma = item.find(','); comma != std::string::npos;
         comma = item.find(',', comma + 1)) {
        const auto at = item.find('@', comma);
        if (at == std::string::npos)
            break;
        const auto colon = item.find(':', comma);
        if (colon == std::string::npos || colon > at ||
            item.substr(comma + 1, colon - comma - 1).find_first_of("/?#") != std::string::npos)
            continue;
        item.replace(colon + 1, at - colon - 1, "****");
    }
    return item;
}

} // namespace

std::vector<std::string_view> url_list_items(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (auto comma = text.find(','); comma != std::string_view::npos;
         comma = text.find(',', comma + 1)) {
        const auto next = text.substr(comma + 1);
        if (next.empty() || next.front() == ',' || starts_with_scheme(next)) {
            items.push_back(text.substr(start, comma - start));
            start = comma + 1;
        }
    }
    items.push_back(text.substr(start));
    return items;
}

std::string mask_url_password(std::string_view url) {
    if (url.find(',') == std::string_view::npos)
        return mask_one(url);
    std::string masked;
    bool first = true;
    for (const auto item : url_list_items(url)) {
        if (!first)
            masked += ',';
        first = false;
        masked += mask_after_commas(mask_one(item));
    }
    return masked;
}

std::string mask_url_without_query(std::string_view url) {
    const Userinfo u = find_userinfo(url);
    const std::size_t host = u.end == std::string_view::npos ? u.begin : u.end + 1;
    // When the user information holds a '?', a query may have started inside it: "&", which
    // separates query parameters, then ends what is shown as well.
    const bool query_unsure =
        u.end != std::string_view::npos &&
        url.substr(u.begin, u.end - u.begin).find('?') != std::string_view::npos;
    const auto cut = url.find_first_of(query_unsure ? "?#&" : "?#", host);
    return mask_url_password(url.substr(0, cut));
}

std::string mask_url_query(std::string text, std::string_view url) {
    const auto mark = url.find('?');
    if (mark == std::string_view::npos || mark + 1 == url.size())
        return text;
    const std::string_view query = url.substr(mark + 1);
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at + 3))
        text.replace(at, query.size(), "***");
    return text;
}

} // namespace larkspire::common
