/*
 * Splits a WebSocket URL into the separate texts needed to resolve the host, connect and send the
 * handshake request. The first check that fails returns its error; a fragment is dropped without
 * one.
 */
#include "ws_target.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <string_view>

namespace vantorel::core::detail {

Result<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return ErrorChain(fmt::format("URL error: {}", parsed.error().message()));
    const boost::urls::url_view u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::wss)
        t.tls = true;
    else if (u.scheme_id() != boost::urls::scheme::ws)
        return ErrorChain(fmt::format("URL error: unsupported scheme `{}`, expected ws or wss",
                                      std::string_view(u.scheme())));
    if (!u.has_authority() || u.encoded_host().empty())
        return ErrorChain("URL error: the URL has no host");
    t.host_is_name = u.host_type() == boost::urls::host_type::name;
    t.host = u.host_address();
    t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_path());
    if (t.path.empty())
        t.path = "/";
    if (u.has_query())
        t.path += "?" + std::string(u.encoded_query());
    return t;
}

} // namespace vantorel::core::detail
