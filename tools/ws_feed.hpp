// The WebSocket side of vantorel-feed: a server that sends the messages of a JSON Lines file to
// every client that connects, the way the alert server pushes them, so that the monitor's
// WebSocket source can be tried and tested without the rest of the alert system.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vantorel::feed {

struct WsOptions {
    std::string listen = "127.0.0.1:8080"; // IP address and port to bind ([::1]:8080 for IPv6);
                                           // port 0 takes a free port
    std::string path = "/api/ws/alerts";   // the one path served; any other is answered 404
    std::string api_key;                   // empty: no key asked; otherwise the request's
                                           // `api_key` query parameter must equal it (else 401)
    double rate = 2;                       // messages a second to each client; 0: no pause
    double ping_interval = 30;             // seconds between {"type":"Ping"} messages; 0: none
    bool loop = false;                     // start the file again after its last line; without
                                           // it a client gets the file once, then pings only
    bool now = false;                      // send alert rows with the current time
    bool timed = false;                    // each message's own delay instead of the rate
};

struct WsMessage {
    std::string text;                  // one server message, sent as one text frame
    bool alert_row = false;            // an "Alert" message, whose row times `now` rewrites
    std::chrono::nanoseconds delay{0}; // with `timed`: the pause before it (from a journal)
};

// Serves until SIGINT or SIGTERM, then sends each client a close frame (1001) and returns 0 once
// they have all gone or after 3 s. SIGUSR1 sends every connected client the Status message of a
// feed that is down ({"connected":false}), SIGUSR2 that of a feed that is up again. Returns 1, with
// the reason on standard error, when the listen address is not an IP address and port or cannot be
// bound.
[[nodiscard]] int serve_websocket(WsOptions options, std::vector<WsMessage> messages);

} // namespace vantorel::feed
