#include <larkspire/common/error.hpp>

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>

namespace larkspire::common {

namespace {

const char* prefix(LarkSpireError::Kind kind) {
    using K = LarkSpireError::Kind;
    switch (kind) {
    case K::ConfigError: return "Configuration error: ";
    case K::RabbitMQError: return "RabbitMQ error: ";
    case K::WebSocketError: return "WebSocket error: ";
    case K::SerializationError: return "Serialization error: ";
    case K::TomlError: return "TOML parse error: ";
    case K::IoError: return "IO error: ";
    case K::AsyncError: return "Async error: ";
    case K::HealthCheckError: return "Health check failed: ";
    case K::ProcessingError: return "Message processing error: ";
    case K::ChannelError: return "Channel error: ";
    case K::Other: return "Unknown error: ";
    }
    return "Unknown error: ";
}

const char* variant_name(LarkSpireError::Kind kind) {
    using K = LarkSpireError::Kind;
    switch (kind) {
    case K::ConfigError: return "ConfigError";
    case K::RabbitMQError: return "RabbitMQError";
    case K::WebSocketError: return "WebSocketError";
    case K::SerializationError: return "SerializationError";
    case K::TomlError: return "TomlError";
    case K::IoError: return "IoError";
    case K::AsyncError: return "AsyncError";
    case K::HealthCheckError: return "HealthCheckError";
    case K::ProcessingError: return "ProcessingError";
    case K::ChannelError: return "ChannelError";
    case K::Other: return "Other";
    }
    return "Other";
}

// The payload as text, the same for the rendering and the cause.
struct PayloadText {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const LarkSpireError::JsonFailure& f) const { return f.message; }
    std::string operator()(const LarkSpireError::TomlFailure& f) const { return f.message; }
    std::string operator()(const std::error_code& ec) const { return ec.message(); }
};

// The payload as a debugging form: texts quoted, an error code with its category and number.
struct PayloadDebug {
    std::string operator()(const std::string& s) const { return fmt::format("\"{}\"", s); }
    std::string operator()(const LarkSpireError::JsonFailure& f) const {
        return fmt::format("JsonFailure(\"{}\")", f.message);
    }
    std::string operator()(const LarkSpireError::TomlFailure& f) const {
        return fmt::format("TomlFailure(\"{}\")", f.message);
    }
    std::string operator()(const std::error_code& ec) const {
        return fmt::format("{}:{} \"{}\"", ec.category().name(), ec.value(), ec.message());
    }
};

} // namespace

LarkSpireError LarkSpireError::config(std::string text) {
    return {Kind::ConfigError, std::move(text)};
}
LarkSpireError LarkSpireError::rabbitmq(std::string text) {
    return {Kind::RabbitMQError, std::move(text)};
}
LarkSpireError LarkSpireError::rabbitmq(std::string text, std::uint16_t reply_code) {
    LarkSpireError e{Kind::RabbitMQError, std::move(text)};
    e.reply_code_ = reply_code;
    return e;
}
LarkSpireError LarkSpireError::rewrap_rabbitmq(std::string outer) const {
    return rabbitmq(std::move(outer), reply_code_);
}
LarkSpireError LarkSpireError::websocket(std::string text) {
    return {Kind::WebSocketError, std::move(text)};
}
LarkSpireError LarkSpireError::serialization(JsonFailure wrapped) {
    return {Kind::SerializationError, std::move(wrapped)};
}
LarkSpireError LarkSpireError::toml(TomlFailure wrapped) {
    return {Kind::TomlError, std::move(wrapped)};
}
LarkSpireError LarkSpireError::io(std::error_code wrapped) { return {Kind::IoError, wrapped}; }
LarkSpireError LarkSpireError::async(std::string text) {
    return {Kind::AsyncError, std::move(text)};
}
LarkSpireError LarkSpireError::health_check(std::string text) {
    return {Kind::HealthCheckError, std::move(text)};
}
LarkSpireError LarkSpireError::processing(std::string text) {
    return {Kind::ProcessingError, std::move(text)};
}
LarkSpireError LarkSpireError::channel(std::string text) {
    return {Kind::ChannelError, std::move(text)};
}
LarkSpireError LarkSpireError::other(std::string text) { return {Kind::Other, std::move(text)}; }

std::string LarkSpireError::message() const {
    return prefix(kind_) + std::visit(PayloadText{}, payload_);
}

std::optional<std::string> LarkSpireError::cause() const {
    if (std::holds_alternative<std::string>(payload_))
        return std::nullopt;
    return std::visit(PayloadText{}, payload_);
}

std::string LarkSpireError::debug_string() const {
    return fmt::format("{}({})", variant_name(kind_), std::visit(PayloadDebug{}, payload_));
}

std::vector<std::string> chain_messages(const LarkSpireError& e) {
    std::vector<std::string> out{e.message()};
    if (auto c = e.cause())
        out.push_back(std::move(*c));
    return out;
}

std::ostream& operator<<(std::ostream& out, const LarkSpireError& e) { return out << e.message(); }

void throw_exception_from_error(const LarkSpireError& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

} // namespace larkspire::common
