/*
 * Builds errors of two kinds and turns them into text, with a prefix chosen by kind. A broker
 * reply code can travel beside the text, so callers branch on the code and not on the wording.
 */
#include <larkspire/common/error.hpp>

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>

namespace larkspire::common {

LarkSpireError LarkSpireError::rabbitmq(std::string text) {
    return {Kind::RabbitMQError, std::move(text)};
}

LarkSpireError LarkSpireError::rabbitmq(std::string text, std::uint16_t reply_code) {
    LarkSpireError e{Kind::RabbitMQError, std::move(text)};
    e.reply_code_ = reply_code;
    return e;
}

// The new text replaces the old one while the code stays, so a wrapped error can still be told
// apart by its code.
LarkSpireError LarkSpireError::rewrap_rabbitmq(std::string outer) const {
    return rabbitmq(std::move(outer), reply_code_);
}

std::string LarkSpireError::message() const {
    return (kind_ == Kind::RabbitMQError ? "RabbitMQ error: " : "Unknown error: ") + text_;
}

std::string LarkSpireError::debug_string() const {
    return fmt::format("{}(\"{}\")", kind_ == Kind::RabbitMQError ? "RabbitMQError" : "Other",
                       text_);
}

std::vector<std::string> chain_messages(const LarkSpireError& e) { return {e.message()}; }

std::ostream& operator<<(std::ostream& out, const LarkSpireError& e) { return out << e.message(); }

void throw_exception_from_error(const LarkSpireError& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

} // namespace larkspire::common
