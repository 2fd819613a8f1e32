/*
 * Turns AMQP failures into text: numeric reply codes map to names, close_text uses that mapping to
 * prefix a broker's close text, and an error becomes an exception.
 */
#include "amqp_error.hpp"

#include <stdexcept>

namespace larkspire::common::detail {

// Found by argument-dependent lookup when value() is called on a failed result; the exception
// carries only the text, so reply_code and unanswered don't reach the catcher.
void throw_exception_from_error(const AmqpError& e, const boost::source_location&) {
    throw std::runtime_error(e.text);
}

// Returns string literals, so callers may keep the pointer or a view of it.
const char* reply_code_name(int code) {
    switch (code) {
    case 200:
        return "REPLY_SUCCESS";
    case 311:
        return "CONTENT_TOO_LARGE";
    case 312:
        return "NO_ROUTE";
    case 313:
        return "NO_CONSUMERS";
    case 320:
        return "CONNECTION_FORCED";
    case 402:
        return "INVALID_PATH";
    case 403:
        return "ACCESS_REFUSED";
    case 404:
        return "NOT_FOUND";
    case 405:
        return "RESOURCE_LOCKED";
    case 406:
        return "PRECONDITION_FAILED";
    case 501:
        return "FRAME_ERROR";
    case 502:
        return "SYNTAX_ERROR";
    case 503:
        return "COMMAND_INVALID";
    case 504:
        return "CHANNEL_ERROR";
    case 505:
        return "UNEXPECTED_FRAME";
    case 506:
        return "RESOURCE_ERROR";
    case 530:
        return "NOT_ALLOWED";
    case 540:
        return "NOT_IMPLEMENTED";
    case 541:
        return "INTERNAL_ERROR";
    default:
        return "UNKNOWN_REPLY_CODE";
    }
}

std::string close_text(int code, std::string_view reply_text) {
    const std::string_view name = reply_code_name(code);
    // substr stops at the text's end, so a shorter or empty text just compares unequal: 404 with
    // "gone" gives "NOT_FOUND - gone".
    if (reply_text.substr(0, name.size()) == name)
        return std::string(reply_text);
    return fmt::format("{} - {}", name, reply_text);
}

} // namespace larkspire::common::detail
