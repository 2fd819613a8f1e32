// A failure of the AMQP client: its text, and the broker's reply code when the broker refused.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace larkspire::common::detail {

// The client's text ("NOT_FOUND - no queue 'q' in vhost '/'", "connection closed", ...) and,
// when the broker refused with a channel or connection close, its reply code. Decisions go by
// the code; the text is for people.
struct AmqpError {
    AmqpError() = default;
    AmqpError(std::string what, std::uint16_t code = 0) : text(std::move(what)), reply_code(code) {}
    AmqpError(const char* what) : text(what) {}

    std::string text;
    std::uint16_t reply_code = 0; // 404 NOT_FOUND, 406 PRECONDITION_FAILED, ...; 0: none
    bool unanswered = false;      // a connect or login that ran past its time limit

    friend bool operator==(const AmqpError&, const AmqpError&) = default;
};

// Lets AmqpResult<T>::value() throw a std::runtime_error carrying the text.
[[noreturn]] void throw_exception_from_error(const AmqpError& e, const boost::source_location& loc);

// A result whose error is the client's.
template <class T> using AmqpResult = boost::system::result<T, AmqpError>;

template <class T> AmqpResult<T> failure(AmqpError error) {
    return AmqpResult<T>(boost::system::in_place_error, std::move(error));
}

// "NOT_FOUND", "PRECONDITION_FAILED", ... for an AMQP reply code; "UNKNOWN_REPLY_CODE" else.
[[nodiscard]] const char* reply_code_name(int code);

// A broker close as text that starts with the reply-code name: RabbitMQ's reply texts already
// do ("NOT_FOUND - no queue ..."); others get the name put in front.
[[nodiscard]] std::string close_text(int code, std::string_view reply_text);

} // namespace larkspire::common::detail

// An AmqpError is written as its text.
template <>
struct fmt::formatter<larkspire::common::detail::AmqpError> : fmt::formatter<std::string_view> {
    auto format(const larkspire::common::detail::AmqpError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
