#include "alert_row_json.hpp"

#include <larkspire/types/detail/json_read.hpp>
#include <vantorel/core/ws_message.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace vantorel::core {

namespace lt = larkspire::types;
namespace ld = larkspire::types::detail;
using ld::Value;

namespace {

// The order must match KIND_NAMES, because read_kind casts a position in that array straight to a
// Kind: "Status" is found at index 2 and becomes Kind::Status.
enum class Kind { Alert, NewsContext, Status, Ping };
constexpr std::array<std::string_view, 4> KIND_NAMES{"Alert", "NewsContext", "Status", "Ping"};

constexpr ld::Fields STATUS_FIELDS{std::array{
    ld::Field{"connected", ld::REQUIRED,
              ld::into<&ServerMessage::Status::connected, ld::read_bool>},
}};

lt::ReadResult<Kind> read_kind(const Value& tag) {
    std::size_t index = 0;
    if (auto s = ld::read_variant(tag, "type", KIND_NAMES, index); !s)
        return s.error();
    return static_cast<Kind>(index);
}

lt::ReadResult<ServerMessage::Status> read_status(const Value& data) {
    if (!data.json().is_object())
        return ld::invalid_type(data, "a status object", "data");
    return ld::read_record(data, STATUS_FIELDS);
}

// Where the payload lies in a message's text: the member `index` of the `count` members of the
// root, an object or an array. The parsed document keeps no positions, so the text is walked
// again, but only its tokens up to the payload: the payload is the last member in the forms
// the server sends ({"type":..,"data":{..}} and ["Alert",{..}]), and then its end is found from
// the end of the text. The text is valid JSON here; should it not be, the walk still stays
// inside it.
class PayloadPlace {
  public:
    PayloadPlace(std::string_view text, bool object, std::size_t index, std::size_t count)
        : text_(text), object_(object), index_(index), count_(count) {}

    // The payload's text, a view of the message's.
    [[nodiscard]] std::string_view text() const {
        const std::size_t start = member_start();
        // The last member ends before the root's closing bracket and the white space in front
        // of it; another ends where its value does.
        const std::size_t closing = text_.find_last_not_of(SPACE);
        const std::size_t end =
            index_ + 1 == count_ && closing != std::string_view::npos && closing > start
                ? text_.find_last_not_of(SPACE, closing - 1) + 1
                : skip_value(start);
        return text_.substr(start, std::max(end, start) - start);
    }

  private:
    static constexpr std::string_view SPACE = " \t\n\r"; // what JSON allows between tokens

    [[nodiscard]] std::size_t skip_space(std::size_t at) const {
        return std::min(text_.find_first_not_of(SPACE, at), text_.size());
    }
    // Past the string whose opening quote is at `at`.
    [[nodiscard]] std::size_t skip_string(std::size_t at) const {
        for (std::size_t i = at + 1; i < text_.size(); i += 2) {
            i = std::min(text_.find_first_of("\"\\", i), text_.size());
            if (i < text_.size() && text_[i] == '"')
                return i + 1;
        }
        return text_.size();
    }
    // Past the value that starts at `at`: the text up to its end, bracket pairs in between.
    [[nodiscard]] std::size_t skip_value(std::size_t at) const {
        if (at >= text_.size())
            return text_.size();
        if (text_[at] == '"')
            return skip_string(at);
        if (text_[at] != '{' && text_[at] != '[') // a number, true, false or null
            return std::min(text_.find_first_of(" \t\n\r,]}", at), text_.size());
        std::size_t depth = 0;
        for (std::size_t i = at; i < text_.size();) {
            const char c = text_[i];
            if (c == '"') {
                i = skip_string(i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return text_.size();
    }
    // Where the value of member `index_` starts: past the root's opening bracket and, for each
    // member before it, its key and colon, its value and the comma after it.
    [[nodiscard]] std::size_t member_start() const {
        std::size_t i = skip_space(0) + 1;
        for (std::size_t member = 0; i < text_.size(); ++member) {
            i = skip_space(i);
            if (object_)
                i = skip_space(skip_space(skip_string(i)) + 1);
            if (member == index_)
                return i;
            i = skip_space(skip_value(i)) + 1;
        }
        return text_.size();
    }

    std::string_view text_;
    bool object_;
    std::size_t index_;
    std::size_t count_;
};

// Where a message's payload is, to be found when asked.
struct Place {
    std::string_view text;
    bool in_object;
    std::size_t member;
    std::size_t members;
};

// An Alert message, its row read where it stays.
lt::ReadResult<ServerMessage> read_alert(const Value& data, const Place& place) {
    lt::ReadResult<ServerMessage> message(boost::system::in_place_value);
    auto& alert = message->value.emplace<ServerMessage::Alert>(ServerMessage::Alert{
        std::make_unique<AlertRow>(), place.text, place.in_object, place.member, place.members});
    if (auto s = detail::read_alert_row_into(*alert.row, data); !s)
        message = ld::nested(std::move(s).error(), "data");
    return message;
}

// The payload of `kind`, found at `place`; `data` is empty when the message carried none.
lt::ReadResult<ServerMessage>
read_payload(Kind kind, std::optional<Value> data, const Place& place) {
    if (kind == Kind::Ping) {
        if (data && !data->json().is_null())
            return ld::invalid_type(*data, "null", "data");
        return ServerMessage{ServerMessage::Ping{}};
    }
    if (!data)
        return ld::missing_field("data");
    switch (kind) {
    case Kind::Alert:
        return read_alert(*data, place);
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

lt::ReadResult<ServerMessage>
read_tagged_object(const Value& root, simdjson::dom::object object, std::string_view text) {
    std::optional<Value> tag;
    std::optional<Value> data;
    std::size_t members = 0;
    std::size_t data_member = 0;
    for (auto [key, value] : object) {
        if (key == "type") {
            if (tag)
                return ld::duplicate_field("type");
            tag = root.at(value);
        } else if (key == "data") {
            if (data)
                return ld::duplicate_field("data");
            // Held until the tag says how to read it: the tag may come after it.
            data = root.at(value);
            data_member = members;
        }
        ++members;
    }
    if (!tag)
        return ld::missing_field("type");
    auto kind = read_kind(*tag);
    if (!kind)
        return kind.error();
    return read_payload(*kind, data, Place{text, true, data_member, members});
}

lt::ReadResult<ServerMessage>
read_tagged_array(const Value& root, simdjson::dom::array array, std::string_view text) {
    const std::size_t length = array.size();
    if (length != 2)
        return lt::ReadError{fmt::format(
            "invalid length {}, expected an array of a variant name and its payload", length)};
    auto kind = read_kind(root.at(array.at(0).value_unsafe()));
    if (!kind)
        return kind.error();
    return read_payload(*kind, root.at(array.at(1).value_unsafe()), Place{text, false, 1, 2});
}

} // namespace

std::string_view ServerMessage::Alert::payload() const {
    return PayloadPlace(text, in_object, member, members).text();
}

lt::ReadResult<ServerMessage> ServerMessage::from_json(lt::JsonText json) {
    const std::string_view text = json.text;
    auto document = ld::parse_json(ld::thread_parser(), json);
    if (!document)
        return document.error();
    const Value root = document->root();
    simdjson::dom::object object;
    if (!root.json().get_object().get(object))
        return read_tagged_object(root, object, text);
    simdjson::dom::array array;
    if (!root.json().get_array().get(array))
        return read_tagged_array(root, array, text);
    return lt::ReadError{
        fmt::format("invalid type: {}, expected a message object", ld::describe(root))};
}

} // namespace vantorel::core
