// A TCP stream for the WebSocket layer that reads through a buffer of its own. Internal to the
// core library.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace vantorel::core::detail {

// A plain WebSocket connection reads through a buffer of its own: Beast reads at most 1536
// bytes per call, which under a flood of alert messages is one system call and one reactor
// operation per message; the buffer takes everything the socket holds at once, and hands
// bytes it already holds over at once (see async_read_some). Writes go straight through.
//
// Both this and ImmediateExecutor below save the runtime a trip through its scheduler per
// message: each trip polls the reactor (an epoll_wait) before the next batch of handlers. Under
// a flood of messages they more than double the rate (bench/run_ws_bench.sh, median of three
// runs, as a ratio to Node's parse-only client in the same run: 1.31 with both, 0.58 without).
class BufferedTcpStream {
  public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    BufferedTcpStream(const executor_type& ex, std::size_t capacity)
        : next_(ex), storage_(capacity) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (begin_ != end_ && inline_depth_ < MAX_INLINE_DEPTH) {
                    // Bytes already here: handed over inside the call. The WebSocket layer
                    // reads a message frame by frame and calls again from its completion, so
                    // the nesting is bounded: a message of many small frames must not nest
                    // without end. Nothing is outstanding, so no work is tracked.
                    ++inline_depth_;
                    const std::size_t n = take(into);
                    std::move(handler)(boost::system::error_code{}, n);
                    --inline_depth_;
                    return;
                }
                read_or_post(into, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return next_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

  private:
    // Fills the buffer from the socket and hands over from it, or, with bytes already here but
    // the nesting at its bound, hands them over from a post.
    template <class MutableBuffers, class Handler>
    void read_or_post(const MutableBuffers& buffers, Handler&& handler) {
        enum class Step { start, filled, ready };
        boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            [this, buffers, step = Step::start](auto& self, boost::system::error_code ec = {},
                                                std::size_t n = 0) mutable {
                switch (step) {
                case Step::start:
                    if (begin_ == end_) {
                        step = Step::filled;
                        next_.async_read_some(boost::asio::buffer(storage_), std::move(self));
                    } else {
                        step = Step::ready;
                        boost::asio::post(boost::asio::append(std::move(self), ec, n));
                    }
                    return;
                case Step::filled:
                    begin_ = 0;
                    end_ = n;
                    if (n == 0) {
                        self.complete(ec, 0);
                        return;
                    }
                    break;
                case Step::ready:
                    break;
                }
                self.complete({}, take(buffers));
            },
            handler, next_);
    }

    template <class MutableBuffers> std::size_t take(const MutableBuffers& buffers) {
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(storage_.data() + begin_, end_ - begin_));
        begin_ += n;
        return n;
    }

    static constexpr int MAX_INLINE_DEPTH = 8;
    static inline thread_local int inline_depth_ = 0;

    next_layer_type next_;
    std::vector<char> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace vantorel::core::detail

namespace boost::beast {
// Closing a WebSocket on the buffered stream is closing the TCP stream under it. Found by
// argument-dependent lookup through the TCP stream type.
inline void
teardown(role_type role, vantorel::core::detail::BufferedTcpStream& stream, error_code& ec) {
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(role_type role,
                    vantorel::core::detail::BufferedTcpStream& stream,
                    TeardownHandler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
} // namespace boost::beast
