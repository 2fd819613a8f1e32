// Hiding secrets in URLs before they are shown or logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspire::common {

// The URL with the password of its user information replaced by "****"
// (scheme://user:****@host/...). URLs without a password come back unchanged. Works on any
// text, valid URL or not, so that even a malformed broker URL never shows its password: the
// user information ends at the last '@' before the host, also when the password holds a raw
// "/", "?", "#" or "@" (an '@' in the path may then be taken for the end of it, which masks
// more than needed but never shows a password). An '@' after a "?" or "#" is taken for part of
// a query or fragment only in a URL with a path before them and a scheme other than amqp and
// amqps, which have no query.
// A list of URLs (a broker setting naming the nodes of a cluster, "amqp://a/,amqp://b/") is
// masked item by item.
[[nodiscard]] std::string mask_url_password(std::string_view url);

// The items of a comma-separated list of URLs, in order. A comma starts a new item only when
// what follows it is empty, another comma or a URL scheme ("amqp://", "amqps://", ...), so that
// a comma inside a password stays in its URL. Empty items are kept (for the caller to refuse);
// a text without such a comma is one item.
[[nodiscard]] std::vector<std::string_view> url_list_items(std::string_view text);

// The same, without the query and the fragment: what may be shown or logged of a URL whose
// query carries a key. The query starts at the first "?" after the user information.
[[nodiscard]] std::string mask_url_without_query(std::string_view url);

// `text` with every occurrence of the query of `url` (after its first "?") replaced by "***":
// for a text that may quote the URL, such as a client's error, so that the key never reaches
// the log or the terminal. `text` unchanged when `url` has no query.
[[nodiscard]] std::string mask_url_query(std::string text, std::string_view url);

} // namespace larkspire::common
