// What an alert source hands to the front end: one event.
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/news.hpp>
#include <vantorel/core/alert_row.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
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
        // reports it, the server's feed while the connection to the server stays up.
        enum class Cause { Connection, ServerFeed };
        Cause cause = Cause::Connection;
    };
    struct Error {
        std::string text; // display text of the error that ended an attempt
    };
    std::variant<Alert, News, Connected, Disconnected, Error> value;

    // An event holding a `T` built in place from `args`.
    template <class T, class... Args> static AlertEvent of(Args&&... args) {
        return AlertEvent{decltype(value)(std::in_place_type<T>, std::forward<Args>(args)...)};
    }
};

} // namespace vantorel::core
