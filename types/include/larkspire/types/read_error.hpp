// What the strict readers of the message types (alerts, news, instants) return: the value, or a
// refusal whose message names what is wrong.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace larkspire::types {

// A reader's refusal: the message names what is wrong (key, kind, value, position).
struct ReadError {
    std::string message;
};

// Lets boost::system::result<T, ReadError>::value() throw the message.
[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

template <class T> using ReadResult = boost::system::result<T, ReadError>;

} // namespace larkspire::types
