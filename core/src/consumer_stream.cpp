// The broker source's stream mode: the desk's one stream, set up by the first monitor that
// finds it missing, read from where this monitor left it.
#include <vantorel/core/consumer.hpp>
#include <vantorel/core/liveness.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vantorel::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using larkspire::common::Delivery;

namespace {

std::chrono::system_clock::time_point system_time(larkspire::types::UtcTime t) {
    const auto ns = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

} // namespace

asio::awaitable<std::optional<ErrorChain>> AlertConsumer::set_up_stream(ShutdownReader& shutdown) {
    auto setup =
        co_await (pool_->setup_stream(*queue_, exchange_, retention_) || until_shutdown(shutdown));
    if (setup.index() == 1)
        co_return std::nullopt; // the run sees the shutdown request
    auto& done = std::get<0>(setup);
    if (!done)
        co_return to_chain(done.error()).context("Failed to set up the alert stream");
    spdlog::info("Reading the alert stream {}", *queue_);
    co_return std::nullopt;
}

AlertConsumer::Taken AlertConsumer::take_from_stream(const Delivery& delivery,
                                                     AlertSender& alerts) {
    // Every delivery is acknowledged: in a stream that deletes nothing, it gives the credit for
    // what follows.
    switch (position_.place(delivery.stream_offset())) {
    case StreamPosition::Verdict::Repeat:
        return Taken{};
    case StreamPosition::Verdict::Unnumbered: {
        // A queue of another type under the stream's name: read as a stream, monitors would
        // take alerts from each other.
        const std::string text = fmt::format(
            "{} is not a stream: its deliveries carry no offset (rabbitmq.stream names a queue "
            "of another type)",
            *queue_);
        spdlog::error("{}", text);
        fatal_ = ErrorChain(text).context("Failed to read the alert stream");
        return Taken{false, SessionEnd{ReconnectFsm::Result::Fatal, text}};
    }
    case StreamPosition::Verdict::Take:
        break;
    }
    if (const auto expired = position_.take_expired()) {
        const std::string text = fmt::format("{} expired from the stream before {} could be read",
                                             alerts_count(*expired), *expired == 1 ? "it" : "they");
        spdlog::warn("{} (offsets {} to {} of {})", text,
                     *delivery.stream_offset() - static_cast<std::int64_t>(*expired),
                     *delivery.stream_offset() - 1, *queue_);
        alerts.send(AlertEvent{AlertEvent::Gap{text}});
    }
    const auto body = body_text(delivery);
    auto alert = larkspire::types::EvaluatedAlert::from_json_bytes(body);
    if (!alert) {
        // No dead-lettering in a stream: the stream itself keeps the document.
        spdlog::error("Failed to parse evaluated alert at offset {} of {}: {}",
                      *delivery.stream_offset(), *queue_, alert.error().message);
        return Taken{};
    }
    // When the alert was published: the message's own time when its publisher set one, else
    // the alert's time (both depend on the publishers' clocks agreeing with this one).
    const auto published = delivery.timestamp()
                               ? std::chrono::system_clock::from_time_t(
                                     static_cast<std::time_t>(*delivery.timestamp()))
                               : system_time(alert->enriched.alert.timestamp);
    if (position_.before_start(published))
        return Taken{};
    // Late by this clock, unless every live delivery is late by about as much: then it is the
    // clocks that differ, and that difference is taken off.
    const auto delay = std::chrono::system_clock::now() - published;
    if (auto said = skew_.observe(delay, std::chrono::steady_clock::now())) {
        if (said->empty())
            spdlog::info("The publishers' clocks and this one agree again: late marks judged as "
                         "they stand");
        else
            spdlog::warn("Every alert of {} comes about as late: {} (each alert is late only when "
                         "later than that)",
                         *queue_, *said);
        alerts.send(AlertEvent{AlertEvent::ClockSkew{*said}});
    }
    const bool late = skew_.late(delay);
    if (journal_)
        journal_->record(JournalSource::Amqp, body.text);
    auto row = AlertRow::make(std::move(*alert));
    row->late = late;
    alerts.send_alert(std::move(row), body.text);
    return Taken{};
}

asio::awaitable<bool> AlertConsumer::restore_vanished_stream() {
    spdlog::warn("Stream {} no longer exists, declaring it again", *queue_);
    auto declared = co_await pool_->setup_stream(*queue_, exchange_, retention_);
    if (!declared) {
        spdlog::warn("Failed to declare stream {} again: {}", *queue_, declared.error().message());
        co_return false;
    }
    // A new stream: its offsets start again from 0, and what it holds is all new. One found
    // in place (another monitor declared it first, or it was there all along) is read on
    // from where this monitor was.
    if (*declared)
        position_.restart();
    co_return true;
}

} // namespace vantorel::core
