// The broker consumer against the real broker (AMQP_URL): its events and its end, in the
// states where shutdown and failures meet.
#include <vantorel/core/consumer.hpp>
#include <test_paths.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantorel::core {
namespace {

namespace asio = boost::asio;
using testing::HasSubstr;

const char* broker_url() { return std::getenv("AMQP_URL"); }

// rabbitmqctl against the test broker; its exit status.
int ctl(const std::string& args) {
    const char* dir = std::getenv("VANTOREL_BROKER_DIR");
    if (dir == nullptr)
        return -1;
    return std::system((std::string(vantorel::test::source_dir()) + "/scripts/broker ctl '" + dir + "' " + args +
                        " >/dev/null 2>&1")
                           .c_str());
}

std::string event_name(const AlertEvent& e) {
    static const char* names[] = {"Alert", "Row", "News", "Connected", "Disconnected", "Error"};
    return names[e.value.index()];
}

// One consumer run on a queue of the test's own, with the events it sends.
class ConsumerRun : public testing::Test {
protected:
    void SetUp() override {
        if (broker_url() == nullptr)
            GTEST_SKIP() << "AMQP_URL is not set";
        name_ = "test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void TearDown() override {
        if (!name_.empty()) {
            ctl("delete_queue '" + queue() + "'");
            ctl("delete_queue '" + queue() + ".dlq'");
        }
    }

    // Starts the run; `on_event` sees every event and may request shutdown through `stop`.
    void start(std::string exchange, AlertConsumer::Timing timing = {}) {
        asio::co_spawn(ioc_, [this, exchange, timing]() -> asio::awaitable<void> {
            auto created = co_await AlertConsumer::create(broker_url(), exchange, name_, 10);
            if (!created) {
                ADD_FAILURE() << created.error().report();
                co_return;
            }
            consumer_.emplace(std::move(*created));
            consumer_->set_timing(timing);
            auto [tx, rx] = AlertChannel::create(ioc_.get_executor());
            receiver_.emplace(std::move(rx));
            auto [stx, srx] = ShutdownFlag::create(ioc_.get_executor());
            stop_.emplace(std::move(stx));
            asio::co_spawn(ioc_, drain(), [](std::exception_ptr) {});
            outcome_ = co_await consumer_->run(std::move(tx), std::move(srx));
        }, [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    }

    std::string queue() const { return "larkspire.alerts.evaluated.vantorel-" + name_; }

    asio::awaitable<void> drain() {
        while (auto e = co_await receiver_->receive()) {
            events_.push_back(event_name(*e));
            if (on_event)
                on_event(*e);
        }
        closed_ = true;
    }

    bool run_until_done(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!(outcome_ && closed_) && std::chrono::steady_clock::now() < deadline)
            ioc_.run_for(std::chrono::milliseconds(50));
        return outcome_ && closed_;
    }

    asio::io_context ioc_;
    std::string name_;
    std::optional<AlertConsumer> consumer_;
    std::optional<AlertReceiver> receiver_;
    std::optional<ShutdownSender> stop_;
    std::optional<Outcome> outcome_;
    std::vector<std::string> events_;
    bool closed_ = false;
    std::function<void(const AlertEvent&)> on_event;
};

TEST_F(ConsumerRun, ShutdownWhileConsumingSendsNoDisconnected) {
    on_event = [this](const AlertEvent& e) {
        if (std::holds_alternative<AlertEvent::Connected>(e.value))
            stop_->request();
    };
    start("larkspire.alerts.evaluated");
    ASSERT_TRUE(run_until_done(std::chrono::seconds(20)));
    EXPECT_TRUE(*outcome_);
    EXPECT_EQ(events_, (std::vector<std::string>{"Connected"}));
}

TEST_F(ConsumerRun, RefusedQueueSetupEndsTheRunWithoutEvents) {
    start("larkspire.not-a-known-exchange");
    ASSERT_TRUE(run_until_done(std::chrono::seconds(20)));
    ASSERT_FALSE(*outcome_);
    EXPECT_EQ(outcome_->error().message(), "Failed to setup fanout consumer queue");
    EXPECT_THAT(outcome_->error().report(), HasSubstr("Unknown exchange 'larkspire.not-a-known-exchange'"));
    EXPECT_TRUE(events_.empty()); // and the channel closed: closed_ is set
}

TEST_F(ConsumerRun, ShutdownDuringTheWaitEndsAtOnce) {
    if (std::getenv("VANTOREL_BROKER_DIR") == nullptr)
        GTEST_SKIP() << "VANTOREL_BROKER_DIR is not set";
    on_event = [&](const AlertEvent& e) {
        // Deleting the queue ends the consumption; the run then waits before trying again.
        if (std::holds_alternative<AlertEvent::Connected>(e.value)) {
            EXPECT_EQ(ctl("delete_queue '" + queue() + "'"), 0);
        }
        if (std::holds_alternative<AlertEvent::Disconnected>(e.value))
            stop_->request();
    };
    // A wait far longer than the test's deadline: only the shutdown request can end it.
    start("larkspire.alerts.evaluated", {std::chrono::seconds(120), std::chrono::seconds(300)});
    ASSERT_TRUE(run_until_done(std::chrono::seconds(30)));
    EXPECT_TRUE(*outcome_);
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.front(), "Connected");
    EXPECT_EQ(events_.back(), "Disconnected");
}

} // namespace
} // namespace vantorel::core
