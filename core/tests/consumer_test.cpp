// The broker consumer against the real broker (AMQP_URL): its events and its end, in the
// states where shutdown and failures meet.
#include <vantorel/core/consumer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fixtures.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <test_paths.hpp>

namespace vantorel::core {
namespace {

namespace asio = boost::asio;
using testing::HasSubstr;

using test::broker_dir;
using test::broker_url;

// rabbitmqctl against the test broker; its exit status.
int ctl(const std::string& args) { return test::broker_ctl(args).status; }

// A virtual host of the test's own on the test broker, so that the tests beside it (some close
// every connection of the default one) never touch its connections or queues. Gone with it.
class OwnVhost {
  public:
    OwnVhost() = default;
    OwnVhost(const OwnVhost&) = delete;
    OwnVhost& operator=(const OwnVhost&) = delete;
    ~OwnVhost() {
        if (!name_.empty())
            ctl("delete_vhost '" + name_ + "'");
    }

    // Makes it (named after the process and the test); false when the broker refused.
    bool make() {
        name_ = "consumer-test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        return ctl("add_vhost '" + name_ + "'") == 0 &&
               ctl("set_permissions -p '" + name_ + "' guest '.*' '.*' '.*'") == 0;
    }

    const std::string& name() const { return name_; }

    // The broker's URL with this virtual host.
    std::string url() const {
        std::string url = broker_url();
        if (!url.empty() && url.back() == '/')
            url.pop_back();
        return url + "/" + name_;
    }

  private:
    std::string name_;
};

std::string event_name(const AlertEvent& e) {
    static const char* names[] = {"Alert", "News", "Connected", "Disconnected", "Error"};
    return names[e.value.index()];
}

// One consumer run on a queue of the test's own, with the events it sends.
class ConsumerRun : public testing::Test {
  protected:
    void SetUp() override {
        if (broker_url() == nullptr || broker_dir() == nullptr)
            GTEST_SKIP() << "AMQP_URL or VANTOREL_BROKER_DIR is not set";
        ASSERT_TRUE(vhost_.make()) << "could not make the virtual host " << vhost_.name();
        name_ = "test-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Starts the run; `on_event` sees every event and may request shutdown through `stop`.
    void start(std::string exchange, AlertConsumer::Timing timing = {}) {
        asio::co_spawn(
            ioc_,
            [this, exchange, timing]() -> asio::awaitable<void> {
                RabbitMQConfig config;
                config.url = vhost_.url();
                config.alerts_exchange = exchange;
                config.consumer_name = name_;
                auto created = co_await AlertConsumer::create(config, std::nullopt);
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
            },
            [](std::exception_ptr e) {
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

    OwnVhost vhost_;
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
    EXPECT_THAT(outcome_->error().report(),
                HasSubstr("Unknown exchange 'larkspire.not-a-known-exchange'"));
    EXPECT_TRUE(events_.empty()); // and the channel closed: closed_ is set
}

TEST_F(ConsumerRun, ShutdownDuringTheWaitEndsAtOnce) {
    on_event = [&](const AlertEvent& e) {
        // The broker drops the connection: the consumption fails, and the run waits before
        // trying again.
        if (std::holds_alternative<AlertEvent::Connected>(e.value))
            ctl("close_all_connections -p '" + vhost_.name() + "' 'test'");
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

// Monitors of the test's own on a virtual host of the test's own, all on one io_context: the
// broker's view of them (queues, consumers) belongs to the test alone, and the test may drop
// their connections.
class Monitors : public testing::Test {
  protected:
    struct Monitor {
        std::optional<AlertConsumer> consumer;
        std::optional<AlertReceiver> receiver;
        std::optional<ShutdownSender> stop;
        std::optional<Outcome> outcome;
        int connected = 0;
        int disconnected = 0;
        int alerts = 0;
        int late = 0;
    };

    void SetUp() override {
        if (broker_url() == nullptr || broker_dir() == nullptr)
            GTEST_SKIP() << "AMQP_URL or VANTOREL_BROKER_DIR is not set";
        ASSERT_TRUE(vhost_.make()) << "could not make the virtual host " << vhost_.name();
        config_.url = vhost_.url();
        config_.consumer_name = "race";
    }

    void TearDown() override {
        for (auto& m : monitors_)
            if (m->stop)
                m->stop->request();
        ioc_.run_for(std::chrono::seconds(2));
    }

    // Starts a monitor that reconnects after `delay`.
    Monitor& start(std::chrono::steady_clock::duration delay) {
        auto& m = *monitors_.emplace_back(std::make_unique<Monitor>());
        asio::co_spawn(
            ioc_,
            [this, &m, delay]() -> asio::awaitable<void> {
                auto created = co_await AlertConsumer::create(config_, std::nullopt);
                if (!created) {
                    ADD_FAILURE() << created.error().report();
                    co_return;
                }
                m.consumer.emplace(std::move(*created));
                m.consumer->set_timing({delay, std::chrono::seconds(300)});
                auto [tx, rx] = AlertChannel::create(ioc_.get_executor());
                m.receiver.emplace(std::move(rx));
                auto [stx, srx] = ShutdownFlag::create(ioc_.get_executor());
                m.stop.emplace(std::move(stx));
                asio::co_spawn(
                    ioc_,
                    [&m]() -> asio::awaitable<void> {
                        while (auto e = co_await m.receiver->receive()) {
                            m.connected += std::holds_alternative<AlertEvent::Connected>(e->value);
                            m.disconnected +=
                                std::holds_alternative<AlertEvent::Disconnected>(e->value);
                            if (const auto* a = std::get_if<AlertEvent::Alert>(&e->value)) {
                                ++m.alerts;
                                m.late += a->row->late;
                            }
                        }
                    },
                    asio::detached);
                m.outcome = co_await m.consumer->run(std::move(tx), std::move(srx));
            },
            [](std::exception_ptr e) {
                if (e)
                    std::rethrow_exception(e);
            });
        return m;
    }

    template <class Pred> bool run_until(Pred done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            ioc_.run_for(std::chrono::milliseconds(50));
        return done();
    }

    // `queue`'s consumer count, or -1 when the queue does not exist: in `listed`, the output of
    // list_queues (name consumers), or in a fresh one.
    int consumers(const std::string& queue, const std::string& listed) {
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name;
            int count = 0;
            if (fields >> name >> count && name == queue)
                return count;
        }
        return -1;
    }
    int consumers(const std::string& queue) { return consumers(queue, listing()); }
    // The listing is taken on another thread while the monitors go on: a broker call of a
    // second or more must not hold up their upkeep (the dead-letter queue's renewal).
    std::string listing() {
        auto listed = std::async(std::launch::async, [this] {
            return test::broker_ctl("list_queues -p '" + vhost_.name() + "' name consumers").output;
        });
        while (listed.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ioc_.run_for(std::chrono::milliseconds(20));
        return listed.get();
    }

    // Publishes the first sample alert `n` times to the alerts exchange.
    void publish(int n) {
        std::ifstream samples(std::string(vantorel::test::samples_dir()) + "/alerts.jsonl");
        std::string line;
        std::getline(samples, line);
        bool done = false;
        asio::co_spawn(
            ioc_,
            [&]() -> asio::awaitable<void> {
                larkspire::common::RabbitMQPoolConfig pool_config{config_.url, 1};
                auto pool = co_await larkspire::common::RabbitMQPool::create(pool_config);
                EXPECT_TRUE(pool);
                auto channel = co_await (*pool)->get_healthy_channel();
                EXPECT_TRUE(channel);
                const auto* p = reinterpret_cast<const std::byte*>(line.data());
                std::vector<std::byte> body(p, p + line.size());
                for (int i = 0; i < n; ++i) {
                    std::string exchange = config_.alerts_exchange, no_key;
                    auto sent = co_await channel->publish(exchange, no_key, body);
                    EXPECT_TRUE(sent);
                }
                auto closed = co_await (*pool)->close();
                EXPECT_TRUE(closed);
                done = true;
            },
            asio::detached);
        ASSERT_TRUE(run_until([&] { return done; }, std::chrono::seconds(20)));
    }

    const std::string q0 = "larkspire.alerts.evaluated.vantorel-race";
    const std::string q1 = q0 + "-1";
    OwnVhost vhost_;
    asio::io_context ioc_;
    // Keeps the loop going between monitors, when none has work pending.
    asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
    RabbitMQConfig config_;
    std::vector<std::unique_ptr<Monitor>> monitors_;
};

// A monitor whose connection broke finds, when it comes back, that a monitor started meanwhile
// took its queue: the broker refuses it a second consumer, and it moves to the next name. Each
// then sees every alert.
TEST_F(Monitors, OneReconnectingAndOneStartingEndOnDifferentQueues) {
    // A waits long enough before it comes back for B to start in the meantime, however slow
    // the machine.
    auto& a = start(std::chrono::seconds(10));
    ASSERT_TRUE(run_until([&] { return a.connected == 1; }, std::chrono::seconds(20)));
    ASSERT_EQ(ctl("close_all_connections -p '" + vhost_.name() + "' 'test: connection dropped'"),
              0);
    ASSERT_TRUE(run_until([&] { return a.disconnected == 1; }, std::chrono::seconds(10)));
    auto& b = start(std::chrono::seconds(3));
    ASSERT_TRUE(
        run_until([&] { return b.connected == 1 && a.connected == 2; }, std::chrono::seconds(40)))
        << "a connected " << a.connected << " times, b " << b.connected;
    EXPECT_EQ(consumers(q0), 1);
    EXPECT_EQ(consumers(q1), 1);
    publish(20);
    EXPECT_TRUE(
        run_until([&] { return a.alerts == 20 && b.alerts == 20; }, std::chrono::seconds(20)))
        << "a showed " << a.alerts << ", b " << b.alerts;
}

// Two monitors started at the same moment over a queue left from an earlier run: both may find
// it idle, but only one consumes it; the other takes the next name.
TEST_F(Monitors, TwoStartingTogetherOverAnIdleQueueEndOnDifferentQueues) {
    auto& first = start(std::chrono::seconds(3));
    ASSERT_TRUE(run_until([&] { return first.connected == 1; }, std::chrono::seconds(20)));
    first.stop->request();
    ASSERT_TRUE(run_until([&] { return first.outcome.has_value() && consumers(q0) == 0; },
                          std::chrono::seconds(10)));
    auto& a = start(std::chrono::seconds(3));
    auto& b = start(std::chrono::seconds(3));
    ASSERT_TRUE(
        run_until([&] { return a.connected >= 1 && b.connected >= 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(consumers(q0), 1);
    EXPECT_EQ(consumers(q1), 1);
    publish(20);
    EXPECT_TRUE(
        run_until([&] { return a.alerts == 20 && b.alerts == 20; }, std::chrono::seconds(20)))
        << "a showed " << a.alerts << ", b " << b.alerts;
}

// The broker deletes a queue pair that no monitor uses once its expiry has passed; a running
// monitor keeps both of its queues, the dead-letter one (which has no consumer) included.
TEST_F(Monitors, UnusedQueuesExpireWhileARunningMonitorKeepsItsPair) {
    config_.queue_expires_ms = 4000;
    auto& gone = start(std::chrono::seconds(3));
    ASSERT_TRUE(run_until([&] { return gone.connected == 1; }, std::chrono::seconds(20)));
    gone.stop->request();
    ASSERT_TRUE(run_until([&] { return gone.outcome.has_value(); }, std::chrono::seconds(10)));
    config_.consumer_name = "kept";
    auto& kept = start(std::chrono::seconds(3));
    ASSERT_TRUE(run_until([&] { return kept.connected == 1; }, std::chrono::seconds(20)));
    const std::string kept_queue = "larkspire.alerts.evaluated.vantorel-kept";
    // More than twice the expiry, the monitor running all along.
    run_until([] { return false; }, std::chrono::seconds(9));
    const auto listed = listing();
    EXPECT_EQ(consumers(q0, listed), -1) << "the unused queue is still there";
    EXPECT_EQ(consumers(q0 + ".dlq", listed), -1) << "the unused dead-letter queue is still there";
    EXPECT_EQ(consumers(kept_queue, listed), 1);
    EXPECT_EQ(consumers(kept_queue + ".dlq", listed), 0)
        << "the running monitor's dead-letter queue expired";
}

// Monitors reading the desk's stream: each sees every alert, none twice, also after the broker
// dropped their connections while alerts kept coming (each resumes after its last offset). The
// sample alert's time is long past: every one is late.
TEST_F(Monitors, StreamReadersEachSeeEveryAlertOnceAcrossALostConnection) {
    config_.mode = SourceMode::Stream;
    auto& a = start(std::chrono::seconds(2));
    auto& b = start(std::chrono::seconds(2));
    // (A stream just declared may refuse a first read, until its replica has started: the
    // monitor then reads it at its next attempt.)
    ASSERT_TRUE(
        run_until([&] { return a.connected >= 1 && b.connected >= 1; }, std::chrono::seconds(20)));
    publish(10);
    ASSERT_TRUE(
        run_until([&] { return a.alerts == 10 && b.alerts == 10; }, std::chrono::seconds(20)))
        << "a showed " << a.alerts << ", b " << b.alerts;
    const int a_down = a.disconnected, b_down = b.disconnected;
    ASSERT_EQ(ctl("close_all_connections -p '" + vhost_.name() + "' 'test: connection dropped'"),
              0);
    ASSERT_TRUE(run_until([&] { return a.disconnected > a_down && b.disconnected > b_down; },
                          std::chrono::seconds(10)));
    publish(15); // while both wait to reconnect
    ASSERT_TRUE(
        run_until([&] { return a.alerts == 25 && b.alerts == 25; }, std::chrono::seconds(30)))
        << "a showed " << a.alerts << ", b " << b.alerts;
    run_until([] { return false; }, std::chrono::seconds(2)); // nothing more comes
    EXPECT_EQ(a.alerts, 25);
    EXPECT_EQ(b.alerts, 25);
    EXPECT_EQ(a.late, 25);
    EXPECT_GE(consumers(config_.stream_name()), 0) << "the stream is not there";
    EXPECT_EQ(consumers(q0), -1) << "a stream monitor declared a queue of its own";
}

// A stream deleted by an operator is declared again, and read from its first message.
TEST_F(Monitors, ADeletedStreamIsDeclaredAgainAndReadFromItsStart) {
    config_.mode = SourceMode::Stream;
    auto& m = start(std::chrono::seconds(2));
    ASSERT_TRUE(run_until([&] { return m.connected >= 1; }, std::chrono::seconds(20)));
    publish(3);
    ASSERT_TRUE(run_until([&] { return m.alerts == 3; }, std::chrono::seconds(20)));
    const int before = m.connected;
    ASSERT_EQ(ctl("delete_queue -p '" + vhost_.name() + "' '" + config_.stream_name() + "'"), 0);
    ASSERT_TRUE(run_until([&] { return m.connected > before; }, std::chrono::seconds(20)));
    publish(2);
    ASSERT_TRUE(run_until([&] { return m.alerts == 5; }, std::chrono::seconds(20)))
        << "showed " << m.alerts;
}

// The stream deleted and declared again by someone else before this monitor could: the offset
// it kept lies beyond the new stream's end, so reading on from there would skip what the new
// stream holds. The read gets nothing from there, and the stream is read from its first message.
TEST_F(Monitors, AStreamDeclaredAgainElsewhereIsReadFromItsFirstMessage) {
    config_.mode = SourceMode::Stream;
    auto& m = start(std::chrono::seconds(2));
    ASSERT_TRUE(run_until([&] { return m.connected >= 1; }, std::chrono::seconds(20)));
    publish(5);
    ASSERT_TRUE(run_until([&] { return m.alerts == 5; }, std::chrono::seconds(20)));
    // While the monitor's runtime stands still: the stream goes, another is declared and gets
    // two alerts. The monitor then finds it there when it looks, declared by another.
    ASSERT_EQ(ctl("delete_queue -p '" + vhost_.name() + "' '" + config_.stream_name() + "'"), 0);
    asio::io_context elsewhere;
    asio::co_spawn(
        elsewhere,
        [&]() -> asio::awaitable<void> {
            larkspire::common::RabbitMQPoolConfig pool_config{config_.url, 1};
            auto pool = co_await larkspire::common::RabbitMQPool::create(pool_config);
            EXPECT_TRUE(pool);
            auto made =
                co_await (*pool)->setup_stream(config_.stream_name(), config_.alerts_exchange, {});
            EXPECT_TRUE(made && *made);
        },
        asio::detached);
    elsewhere.run_for(std::chrono::seconds(10));
    publish(2);
    ASSERT_TRUE(run_until([&] { return m.alerts == 7; }, std::chrono::seconds(30)))
        << "showed " << m.alerts;
}

// A queue of another type under the stream's name is never read as the stream: monitors would
// take alerts from each other. The run ends with the reason.
TEST_F(Monitors, AQueueThatIsNotAStreamEndsTheRun) {
    config_.mode = SourceMode::Stream;
    config_.stream = "larkspire.alerts.evaluated.classic";
    bool declared = false;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
            larkspire::common::RabbitMQPoolConfig pool_config{config_.url, 1};
            auto pool = co_await larkspire::common::RabbitMQPool::create(pool_config);
            EXPECT_TRUE(pool);
            larkspire::common::QueueLifetimes lifetimes;
            auto made = co_await (*pool)->setup_queues_with_message_ttl(
                config_.stream, config_.stream + ".dlq", lifetimes);
            EXPECT_TRUE(made);
            declared = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return declared; }, std::chrono::seconds(20)));
    // Refused three times in a row (a stream just declared may be refused until its replica
    // has started), then the end.
    auto& m = start(std::chrono::milliseconds(300));
    ASSERT_TRUE(run_until([&] { return m.outcome.has_value(); }, std::chrono::seconds(20)));
    ASSERT_FALSE(*m.outcome);
    const std::vector<std::string> messages = m.outcome->error().messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Failed to read the alert stream");
    EXPECT_THAT(messages[1], HasSubstr("Failed to start consuming: PRECONDITION_FAILED - invalid "
                                       "arg 'x-stream-offset'"));
    EXPECT_EQ(m.connected, 0);
}

// A queue deleted by an operator: the broker cancels the consumer, and the queue is declared
// again and consumed at once, not after the reconnect delay.
TEST_F(ConsumerRun, DeletedQueueIsConsumedAgainAtOnce) {
    if (broker_dir() == nullptr)
        GTEST_SKIP() << "VANTOREL_BROKER_DIR is not set";
    int connected = 0;
    on_event = [&](const AlertEvent& e) {
        if (!std::holds_alternative<AlertEvent::Connected>(e.value))
            return;
        if (++connected == 1)
            EXPECT_EQ(ctl("delete_queue -p '" + vhost_.name() + "' '" + queue() + "'"), 0);
        else
            stop_->request();
    };
    // A delay far longer than the test's deadline: only an immediate restore passes.
    start("larkspire.alerts.evaluated", {std::chrono::seconds(120), std::chrono::seconds(300)});
    ASSERT_TRUE(run_until_done(std::chrono::seconds(20)));
    EXPECT_EQ(events_, (std::vector<std::string>{"Connected", "Disconnected", "Connected"}));
}

} // namespace
} // namespace vantorel::core
