/*
 * Keeps an error as a list of messages, outermost first, and renders it as text or throws it as a
 * std::runtime_error.
 */
#include <vantorel/core/error_chain.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace vantorel::core {

ErrorChain::ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

ErrorChain ErrorChain::from_messages(std::vector<std::string> messages) {
    // report() calls front() unchecked, so an empty list becomes one empty message.
    if (messages.empty())
        messages.emplace_back();
    ErrorChain chain{std::string{}};
    chain.messages_ = std::move(messages);
    return chain;
}

ErrorChain ErrorChain::context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
}

ErrorChain ErrorChain::context(std::string outer) const& {
    ErrorChain copy = *this;
    // The move picks the && overload, which prepends to the copy and leaves this chain unchanged.
    return std::move(copy).context(std::move(outer));
}

std::string ErrorChain::report() const {
    std::string out = messages_.front();
    if (messages_.size() == 1)
        return out;
    out += "\n\nCaused by:";
    if (messages_.size() == 2) {
        out += "\n    ";
        out += messages_[1];
        return out;
    }
    // Causes count from 0, right-aligned to five columns: {"a", "b", "c"} lists "    0: b", then "
    // 1: c".
    for (std::size_t i = 1; i < messages_.size(); ++i)
        out += fmt::format("\n{:>5}: {}", i - 1, messages_[i]);
    return out;
}

void throw_exception_from_error(const ErrorChain& e, const boost::source_location&) {
    throw std::runtime_error(e.report());
}

} // namespace vantorel::core
