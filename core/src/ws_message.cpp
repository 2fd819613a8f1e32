#include "alert_row_json.hpp"

#include <larkspire/types/detail/json_read.hpp>
#include <vantorel/core/ws_message.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>

namespace vantorel::core {

namespace lt = larkspire::types;
namespace ld = larkspire::types::detail;
using simdjson::dom::element;

namespace {

enum class Kind { Alert, NewsContext, Status, Ping };
constexpr std::array<std::string_view, 4> KIND_NAMES{"Alert", "NewsContext", "Status", "Ping"};

constexpr ld::Fields STATUS_FIELDS{std::array{
    ld::Field{"connected", ld::REQUIRED,
              ld::into<&ServerMessage::Status::connected, ld::read_bool>},
}};

lt::ReadResult<Kind> read_kind(element tag) {
    std::size_t index = 0;
    if (auto s = ld::read_variant(tag, "type", KIND_NAMES, index); !s)
        return s.error();
    return static_cast<Kind>(index);
}

lt::ReadResult<ServerMessage::Status> read_status(element data) {
    simdjson::dom::object object;
    if (data.get_object().get(object))
        return ld::invalid_type(data, "a status object", "data");
    return ld::read_record(object, STATUS_FIELDS);
}

// An Alert message, its row read where it stays: a row is some forty fields, and moving it out
// of a result and into the message would cost more than reading some of them. One result
// object throughout, so that it is returned without a move.
lt::ReadResult<ServerMessage> read_alert(element data) {
    lt::ReadResult<ServerMessage> message(boost::system::in_place_value);
    auto& alert = message->value.emplace<ServerMessage::Alert>();
    if (auto s = detail::read_alert_row_into(alert.row, data); !s)
        message = ld::nested(std::move(s).error(), "data");
    return message;
}

// The payload of `kind`; `data` is empty when the message carried none.
lt::ReadResult<ServerMessage> read_payload(Kind kind, std::optional<element> data) {
    if (kind == Kind::Ping) {
        if (data && !data->is_null())
            return ld::invalid_type(*data, "null", "data");
        return ServerMessage{ServerMessage::Ping{}};
    }
    if (!data)
        return ld::missing_field("data");
    switch (kind) {
    case Kind::Alert:
        return read_alert(*data);
    case Kind::NewsContext: {
        auto context = ld::read_news_context(*data);
        if (!context)
            return ld::nested(std::move(context).error(), "data");
        return ServerMessage{ServerMessage::News{std::move(*context)}};
    }
    case Kind::Status: {
        auto status = read_status(*data);
        if (!status)
            return ld::nested(std::move(status).error(), "data");
        return ServerMessage{*status};
    }
    case Kind::Ping:
        break;
    }
    return ServerMessage{ServerMessage::Ping{}};
}

lt::ReadResult<ServerMessage> read_tagged_object(simdjson::dom::object object) {
    std::optional<element> tag;
    std::optional<element> data;
    for (auto [key, value] : object) {
        if (key == "type") {
            if (tag)
                return ld::duplicate_field("type");
            tag = value;
        } else if (key == "data") {
            if (data)
                return ld::duplicate_field("data");
            // Held until the tag says how to read it: the tag may come after it.
            data = value;
        }
    }
    if (!tag)
        return ld::missing_field("type");
    auto kind = read_kind(*tag);
    if (!kind)
        return kind.error();
    return read_payload(*kind, data);
}

lt::ReadResult<ServerMessage> read_tagged_array(simdjson::dom::array array) {
    const std::size_t length = array.size();
    if (length != 2)
        return lt::ReadError{fmt::format(
            "invalid length {}, expected an array of a variant name and its payload", length)};
    auto kind = read_kind(array.at(0).value_unsafe());
    if (!kind)
        return kind.error();
    return read_payload(*kind, array.at(1).value_unsafe());
}

} // namespace

lt::ReadResult<ServerMessage> ServerMessage::from_json(std::string_view text) {
    auto root = ld::parse_json(ld::thread_parser(), text);
    if (!root)
        return root.error();
    simdjson::dom::object object;
    if (!root->get_object().get(object))
        return read_tagged_object(object);
    simdjson::dom::array array;
    if (!root->get_array().get(array))
        return read_tagged_array(array);
    return lt::ReadError{
        fmt::format("invalid type: {}, expected a message object", ld::describe(*root))};
}

} // namespace vantorel::core
