// A one-value hand-over from whoever produces a result (the frame reader, the connecting
// thread's posted completion) to the one caller that waits for it, on the runtime's thread.
#pragma once

#include "amqp_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

namespace larkspire::common::detail {

// One waiting caller's result. A result that comes after the caller gave up stays in the slot
// and goes with it.
template <class T>
struct Slot : boost::asio::experimental::channel<void(boost::system::error_code, AmqpResult<T>)> {
    using boost::asio::experimental::channel<void(boost::system::error_code,
                                                  AmqpResult<T>)>::channel;
};

template <class T> std::shared_ptr<Slot<T>> make_slot(const boost::asio::any_io_executor& ex) {
    return std::make_shared<Slot<T>>(ex, 1);
}

// Waits for a slot; cancelled through the caller's slot, throws system_error(operation_aborted).
template <class T> boost::asio::awaitable<AmqpResult<T>> wait_for(std::shared_ptr<Slot<T>> slot) {
    auto [ec, result] =
        co_await slot->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
        throw boost::system::system_error(ec);
    co_return std::move(result);
}

} // namespace larkspire::common::detail
