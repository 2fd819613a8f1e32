// Completing an Asio operation from a thread that is not Asio's (the AMQP thread), exactly once:
// either with the value the other thread produced or with operation_aborted when the caller's
// cancellation slot fires first. The completion always runs on the caller's executor, which
// counts as outstanding work while the operation is pending.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace larkspire::common::detail {

template <class T>
class ForeignCompletion {
public:
    using Signature = void(boost::system::error_code, T);

    // Hands the value to the waiting caller. Returns false when the caller has already been
    // completed (cancelled), in which case `value` is dropped here.
    bool complete(T value) { return finish({}, std::move(value)); }

    // Completes the caller with operation_aborted.
    bool abort() { return finish(boost::asio::error::operation_aborted, T{}); }

    // Called (on the cancelling thread) when the caller cancels before completion.
    void on_abort(std::function<void()> f) {
        std::lock_guard lock(mutex_);
        on_abort_ = std::move(f);
    }

    // Starts the operation: `start` receives the completion object and passes it to whoever
    // produces the value.
    template <class Token, class Start>
    static auto initiate(Token&& token, Start start) {
        return boost::asio::async_initiate<Token, Signature>(
            [start = std::move(start)](auto handler) mutable {
                auto self = std::make_shared<ForeignCompletion>();
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(self)](boost::asio::cancellation_type) {
                        if (auto s = weak.lock())
                            s->cancel();
                    });
                }
                self->handler_ = std::make_unique<Holder<decltype(handler)>>(std::move(handler));
                start(self);
            },
            token);
    }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual void post(boost::system::error_code ec, T value) = 0;
    };

    template <class Handler>
    struct Holder final : HolderBase {
        explicit Holder(Handler h)
            : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                       boost::asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}

        void post(boost::system::error_code ec, T value) override {
            auto ex = work;
            auto run = [h = std::move(handler), ec, v = std::move(value), w = std::move(work)]() mutable {
                auto slot = boost::asio::get_associated_cancellation_slot(h);
                if (slot.is_connected())
                    slot.clear();
                h(ec, std::move(v));
            };
            // Deferred: completed from the runtime's own thread (a producer task ringing a
            // doorbell), the caller continues once the current handler returns, never inside
            // it; from any other thread this is a post.
            boost::asio::defer(ex, std::move(run));
        }

        std::decay_t<decltype(boost::asio::prefer(
            boost::asio::get_associated_executor(std::declval<Handler&>()),
            boost::asio::execution::outstanding_work.tracked))>
            work;
        Handler handler;
    };

    void cancel() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::move(on_abort_);
        }
        if (abort() && hook)
            hook();
    }

    bool finish(boost::system::error_code ec, T value) {
        std::unique_ptr<HolderBase> h;
        {
            std::lock_guard lock(mutex_);
            h = std::move(handler_);
        }
        if (!h)
            return false;
        h->post(ec, std::move(value));
        return true;
    }

    std::mutex mutex_;
    std::unique_ptr<HolderBase> handler_;
    std::function<void()> on_abort_;
};

} // namespace larkspire::common::detail
