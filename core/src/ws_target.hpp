// Where a WebSocket URL leads. Internal to the core library.
#pragma once

#include <vantorel/core/error_chain.hpp>

#include <string>

namespace vantorel::core::detail {

// Where a URL leads.
struct Target {
    bool tls = false;
    bool host_is_name = false; // a registered name rather than an address literal
    std::string host;          // to resolve and to verify; an IPv6 address without brackets
    std::string port;
    std::string host_header; // host and the port when the URL names one
    std::string path;        // path and query of the request line
};

// The target of a ws:// or wss:// URL; an error starting "URL error: " otherwise (the URL does
// not read, has another scheme or no host).
[[nodiscard]] Result<Target> parse_target(const std::string& url);

} // namespace vantorel::core::detail
