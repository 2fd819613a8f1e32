// Hiding secrets in URLs before they are shown or logged.
#pragma once

#include <string>
#include <string_view>

namespace larkspire::common {

// The URL with the password of its user information replaced by "****"
// (scheme://user:****@host/...). URLs without a password come back unchanged. Works on any
// text, valid URL or not, so that even a malformed broker URL never shows its password.
[[nodiscard]] std::string mask_url_password(std::string_view url);

} // namespace larkspire::common
