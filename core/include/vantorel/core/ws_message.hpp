// The messages that the alert server pushes over its WebSocket, read from one text frame.
#pragma once

#include <larkspire/types/news.hpp>
#include <larkspire/types/time.hpp>
#include <vantorel/core/alert_row.hpp>

#include <string_view>
#include <variant>

namespace vantorel::core {

// One server message. The server tags each message with its variant name ("Alert",
// "NewsContext", "Status", "Ping") and carries the payload beside the tag.
struct ServerMessage {
    struct Alert {
        AlertRow row; // the payload object read as a row; keys a row does not name are ignored
        // The payload object's own text, as it stands in the text given to from_json (a view
        // of that text, valid as long as it is).
        std::string_view payload;
    };
    struct News {
        larkspire::types::NewsContext context;
    };
    struct Status {
        bool connected = false;
    };
    struct Ping {};
    std::variant<Alert, News, Status, Ping> value;

    // Reads the whole text of one frame (white space around the document aside). Accepted forms:
    // an object with "type" (the variant name, case-sensitive) and "data" (the payload) in either
    // order, other keys ignored; or a two-element array [name, payload]. "Ping" takes no payload
    // (absent or null); the others require one. Errors, with the JSON reader's messages: a syntax
    // error or trailing text, "missing field `type`", "missing field `data`", "duplicate field
    // `type`" or "`data`", "unknown variant `X`, expected one of ...", a payload that does not fit
    // its variant (its reader's message followed by " in `data`"), a document of another kind.
    [[nodiscard]] static larkspire::types::ReadResult<ServerMessage>
    from_json(std::string_view text);
};

} // namespace vantorel::core
