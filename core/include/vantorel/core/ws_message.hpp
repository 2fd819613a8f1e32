// The messages that the alert server pushes over its WebSocket, read from one text frame.
#pragma once

#include <larkspire/types/json_text.hpp>
#include <larkspire/types/news.hpp>
#include <larkspire/types/time.hpp>
#include <vantorel/core/alert_row.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

namespace vantorel::core {

// One server message. The server tags each message with its variant name ("Alert",
// "NewsContext", "Status", "Ping") and carries the payload beside the tag.
struct ServerMessage {
    struct Alert {
        // The payload object read as a row, in a place of its own; keys a row does not name are
        // ignored.
        std::unique_ptr<AlertRow> row;
        // The payload object's own text, as it stands in the text given to from_json (a view
        // of that text, valid as long as it is). Found when asked: in the server's forms,
        // where the payload comes last, by a walk of the few tokens before it.
        [[nodiscard]] std::string_view payload() const;

        // Where the payload is: member `member` of the `members` of the text's root (an object,
        // or an array). (No default member initializers: the message's variant could not be
        // default-constructed before the message is complete.)
        std::string_view text;
        bool in_object;
        std::size_t member;
        std::size_t members;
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
    // A text whose buffer has JSON_PADDING bytes of room after it is read where it lies.
    [[nodiscard]] static larkspire::types::ReadResult<ServerMessage>
    from_json(larkspire::types::JsonText text);
};

} // namespace vantorel::core
