// The one error type of the broker-access library, and the result alias its operations return.
// A value owns its payload outright, so it can move between tasks and threads and outlive the
// operation that produced it.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace larkspire::common {

// The broker library's error: a RabbitMQ failure's text, with the reply code of the broker
// refusal behind it when there was one. `Other` is what an empty result reports.
class LarkSpireError {
  public:
    enum class Kind {
        RabbitMQError,
        Other,
    };

    // An `Other` error with an empty text.
    LarkSpireError() : kind_(Kind::Other) {}

    [[nodiscard]] static LarkSpireError rabbitmq(std::string text);
    // A RabbitMQError caused by a broker refusal: the broker's reply code travels with the text,
    // so that callers decide by the code and never by the wording.
    [[nodiscard]] static LarkSpireError rabbitmq(std::string text, std::uint16_t reply_code);

    [[nodiscard]] Kind kind() const { return kind_; }

    // The AMQP reply code of the broker refusal behind the error (404 NOT_FOUND,
    // 406 PRECONDITION_FAILED, ...), or 0 when there was none. Not part of the rendering.
    [[nodiscard]] std::uint16_t reply_code() const { return reply_code_; }

    // The same error with `outer` as its text and this error's reply code: for wrapping.
    [[nodiscard]] LarkSpireError rewrap_rabbitmq(std::string outer) const;

    // The text a user reads: "RabbitMQ error: " (or "Unknown error: ") and the text.
    [[nodiscard]] std::string message() const;

    // For debugging output only: the variant name and the text in quotes, for example
    // RabbitMQError("Failed to connect: ...").
    [[nodiscard]] std::string debug_string() const;

    friend bool operator==(const LarkSpireError&, const LarkSpireError&) = default;

  private:
    LarkSpireError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint16_t reply_code_ = 0;
};

// The error as a list of messages, outermost first (its rendering): what a general error-chain
// printer wraps.
[[nodiscard]] std::vector<std::string> chain_messages(const LarkSpireError& e);

// Prints the rendering (lets test frameworks and streams show the error).
std::ostream& operator<<(std::ostream& out, const LarkSpireError& e);

// Lets Result<T>::value() throw a std::runtime_error carrying the rendering.
[[noreturn]] void throw_exception_from_error(const LarkSpireError& e,
                                             const boost::source_location& loc);

template <class T> using Result = boost::system::result<T, LarkSpireError>;

} // namespace larkspire::common
