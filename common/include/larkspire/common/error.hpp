// The one error type of the broker-access library, and the result alias its operations return.
// A value owns its payload outright, so it can move between tasks and threads and outlive the
// operation that produced it.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace larkspire::common {

class LarkSpireError {
public:
    // The variants in declaration order. Eight carry a text; SerializationError, TomlError and
    // IoError wrap the error of another library and report it as their cause.
    enum class Kind {
        ConfigError,
        RabbitMQError,
        WebSocketError,
        SerializationError,
        TomlError,
        IoError,
        AsyncError,
        HealthCheckError,
        ProcessingError,
        ChannelError,
        Other,
    };

    // A JSON reader's or writer's error, kept as that library's own text.
    struct JsonFailure {
        std::string message;
        friend bool operator==(const JsonFailure&, const JsonFailure&) = default;
    };
    // A TOML parser's error, kept as that library's own text (position included).
    struct TomlFailure {
        std::string message;
        friend bool operator==(const TomlFailure&, const TomlFailure&) = default;
    };

    // An `Other` error with an empty text: what an empty result reports.
    LarkSpireError() : kind_(Kind::Other) {}

    [[nodiscard]] static LarkSpireError config(std::string text);
    [[nodiscard]] static LarkSpireError rabbitmq(std::string text);
    // A RabbitMQError caused by a broker refusal: the broker's reply code travels with the text,
    // so that callers decide by the code and never by the wording.
    [[nodiscard]] static LarkSpireError rabbitmq(std::string text, std::uint16_t reply_code);
    [[nodiscard]] static LarkSpireError websocket(std::string text);
    [[nodiscard]] static LarkSpireError serialization(JsonFailure wrapped);
    [[nodiscard]] static LarkSpireError toml(TomlFailure wrapped);
    [[nodiscard]] static LarkSpireError io(std::error_code wrapped);
    [[nodiscard]] static LarkSpireError async(std::string text);
    [[nodiscard]] static LarkSpireError health_check(std::string text);
    [[nodiscard]] static LarkSpireError processing(std::string text);
    [[nodiscard]] static LarkSpireError channel(std::string text);
    [[nodiscard]] static LarkSpireError other(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }

    // The AMQP reply code of the broker refusal behind the error (404 NOT_FOUND,
    // 406 PRECONDITION_FAILED, ...), or 0 when there was none. Not part of the rendering.
    [[nodiscard]] std::uint16_t reply_code() const { return reply_code_; }

    // The same error with `outer` as its text and this error's reply code: for wrapping.
    [[nodiscard]] LarkSpireError rewrap_rabbitmq(std::string outer) const;

    // The text a user reads: a fixed prefix per variant ("RabbitMQ error: ", "IO error: ", ...)
    // followed by the payload, with nothing after it.
    [[nodiscard]] std::string message() const;

    // The wrapped error's own text for the three wrapping variants; nothing for the others.
    [[nodiscard]] std::optional<std::string> cause() const;

    // For debugging output only: the variant name and the payload in parentheses, for example
    // RabbitMQError("Failed to connect: ...").
    [[nodiscard]] std::string debug_string() const;

    friend bool operator==(const LarkSpireError&, const LarkSpireError&) = default;

private:
    using Payload = std::variant<std::string, JsonFailure, TomlFailure, std::error_code>;
    LarkSpireError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
    std::uint16_t reply_code_ = 0;
};

// The error as a list of messages, outermost first: its rendering, then its cause when it has
// one. This is what a general error-chain printer wraps.
[[nodiscard]] std::vector<std::string> chain_messages(const LarkSpireError& e);

// Prints the rendering (lets test frameworks and streams show the error).
std::ostream& operator<<(std::ostream& out, const LarkSpireError& e);

// Lets Result<T>::value() throw a std::runtime_error carrying the rendering.
[[noreturn]] void throw_exception_from_error(const LarkSpireError& e,
                                             const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, LarkSpireError>;

} // namespace larkspire::common
