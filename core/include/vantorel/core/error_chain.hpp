// The core library's one error: an error as the user reads it, the outermost message first,
// then its causes, innermost last. Failures are wrapped once, where the context is known, and
// printed whole at the end of a failed start-up. Every fallible call of the library returns a
// Result; its readers of JSON documents return the message reader's ReadResult.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace vantorel::core {

class ErrorChain {
  public:
    // A chain of one empty message; what an empty result holds.
    ErrorChain() : messages_(1) {}
    // A chain of one message without a cause.
    explicit ErrorChain(std::string message);
    // A chain from messages, outermost first. An empty list gives one empty message.
    static ErrorChain from_messages(std::vector<std::string> messages);

    // The same chain with `outer` in front of it.
    [[nodiscard]] ErrorChain context(std::string outer) &&;
    [[nodiscard]] ErrorChain context(std::string outer) const&;

    [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }
    // The outermost message alone.
    [[nodiscard]] const std::string& message() const { return messages_.front(); }

    // The outermost message, then, when there are causes, a blank line, "Caused by:" and the
    // causes one per line: a single cause indented by four blanks, several numbered from 0 with
    // the number right-aligned in five columns followed by ": ". No final newline.
    [[nodiscard]] std::string report() const;

  private:
    std::vector<std::string> messages_;
};

// Lets Result<T>::value() throw the chain's report.
[[noreturn]] void throw_exception_from_error(const ErrorChain& e,
                                             const boost::source_location& loc);

// A value, or the chain that says why there is none.
template <class T> using Result = boost::system::result<T, ErrorChain>;
// Success, or what failed.
using Outcome = Result<void>;

} // namespace vantorel::core
