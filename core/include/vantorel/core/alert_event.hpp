// What an alert source hands to the front end: one event.
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/news.hpp>
#include <vantorel/core/alert_row.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantorel::core {

// An alert taken later than this after it was published is late. The same as the queue pair's
// message time-to-live, which drops such alerts: both modes draw the line at one place.
inline constexpr std::chrono::milliseconds LATE_AFTER{5000};

// One event of a source. The payload belongs to the event, and to its receiver once sent.
struct AlertEvent {
    // One alert, from either source: its row, built once by the source where it stays (the
    // event, the channel and the desk pass the pointer on, never the row).
    struct Alert {
        std::unique_ptr<AlertRow> row;
        // The alert's own document as it arrived (the delivery's body, the frame's payload),
        // when the receiver asked for documents (AlertReceiver::want_documents); else empty.
        std::string document = {};
    };
    struct News {
        larkspire::types::NewsContext context;
    };
    struct Connected {};
    struct Disconnected {
        // What is down: the source's own connection (it retries), or, as the WebSocket server
        // reports it, the server's feed while the connection to the server stays up; or the
        // server or the broker refused the source (it retries less and less often).
        enum class Cause { Connection, ServerFeed, Refused };
        Cause cause = Cause::Connection;
        // When the source last heard anything from its peer, when a live connection was lost:
        // the outage began then, however long its detection took.
        std::optional<std::chrono::system_clock::time_point> last_heard = {};
        // With Refused: why, as the footer says it ("server refused the key (401)").
        std::string reason = {};
    };
    struct Error {
        std::string text; // display text of the error that ended an attempt
    };
    // Alerts the source knows it could not deliver, or the window in which some may be
    // missing, in the words the footer and a notice show ("3,309 alerts expired from the
    // stream before they could be read"); the source has logged it.
    struct Gap {
        std::string text;
        bool loss = true; // alerts were lost or may have been (else: an outage lost none)
    };
    // The publishers' clocks and this one differ by about the same amount at every live
    // delivery: late marks are judged with the difference taken off, and the footer says so
    // ("clock 2h ahead of the publishers: late marks off"). Empty when they agree again.
    struct ClockSkew {
        std::string text;
    };
    std::variant<Alert, News, Connected, Disconnected, Error, Gap, ClockSkew> value;
};

} // namespace vantorel::core
