// The unbounded channel that carries a source's events to the front end.
#pragma once

#include <vantorel/core/alert_event.hpp>
#include <vantorel/core/doorbell.hpp>
#include <vantorel/core/writer_handle.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace vantorel::core {

namespace detail {
struct AlertQueue;
}

// The sending end of the alert channel. Sending never waits and never fails visibly: an event
// sent after the receiver is gone is dropped. Releasing the last copy closes the channel.
class AlertSender {
  public:
    AlertSender(const AlertSender&);
    AlertSender& operator=(const AlertSender&);
    AlertSender(AlertSender&&) noexcept;
    AlertSender& operator=(AlertSender&&) noexcept;
    ~AlertSender();

    // Queues the event and wakes the receiver; never waits and never runs the receiver's code.
    // False when the receiver has been released (the event is dropped).
    bool send(AlertEvent event);
    // Whether the receiver wants each alert's document with it: a source copies it only then.
    [[nodiscard]] bool documents_wanted() const;
    // Sends one alert: its row, and a copy of `document` (the alert's own document as it
    // arrived) when the receiver wants documents. As send.
    bool send_alert(std::unique_ptr<AlertRow> row, std::string_view document);

  private:
    friend struct AlertChannel;
    explicit AlertSender(std::shared_ptr<detail::AlertQueue> queue);
    detail::WriterHandle<detail::AlertQueue> queue_;
};

// The receiving end: events in sending order, then closed once every sender is released and
// every queued event has been taken.
class AlertReceiver {
  public:
    AlertReceiver(AlertReceiver&&) noexcept;
    AlertReceiver& operator=(AlertReceiver&&) noexcept;
    ~AlertReceiver();

    struct Empty {};
    struct Closed {};
    using Polled = std::variant<AlertEvent, Empty, Closed>;

    // Asks the senders for each alert's document as it arrived (AlertEvent::Alert::document),
    // from the next alert they send on; without it they send none.
    void want_documents();

    // Takes the next event without waiting.
    Polled try_receive();
    // Waits for the next event; nothing when the channel is closed. Cancel-safe: an event is
    // taken only when this completes with it.
    boost::asio::awaitable<std::optional<AlertEvent>> receive();

  private:
    friend struct AlertChannel;
    explicit AlertReceiver(std::shared_ptr<detail::AlertQueue> queue);
    std::shared_ptr<detail::AlertQueue> queue_;
};

struct AlertChannel {
    // A new channel; `doorbell` (optional) is rung on every send and on close, so a consumer
    // that waits on several sources can wait on one bell.
    static std::pair<AlertSender, AlertReceiver>
    create(boost::asio::any_io_executor executor, std::shared_ptr<Doorbell> doorbell = nullptr);
};

} // namespace vantorel::core
