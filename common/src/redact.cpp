#include <larkspire/common/redact.hpp>

namespace larkspire::common {

std::string mask_url_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos)
        authority_end = url.size();
    const auto authority = url.substr(authority_begin, authority_end - authority_begin);
    // The user information ends at the last '@' of the authority: a password may hold '@'.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string masked;
    masked.reserve(url.size());
    masked.append(url.substr(0, authority_begin + colon + 1));
    masked.append("****");
    masked.append(url.substr(authority_begin + at));
    return masked;
}

} // namespace larkspire::common
