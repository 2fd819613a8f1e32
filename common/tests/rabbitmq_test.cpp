// Integration tests against the real broker named by AMQP_URL (skipped when unset). Tests that
// act on the broker node (close connections, add a virtual host) also need
// VANTOREL_BROKER_DIR, the directory of the node that scripts/broker started.
#include "amqp_connection.hpp"
#include "broker_fixture.hpp"

#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <test_paths.hpp>
#include <thread>

namespace larkspire::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

TEST_F(Broker, QueuePairIsDeclaredReDeclaredAndMigrated) {
    need_node();
    const auto q = unique("pair"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        auto r = co_await p->setup_queues_with_message_ttl(q, d, ttl(5000, 60000));
        EXPECT_TRUE(r) << r.error();
        // Durable, and deleted by the broker after a day unused.
        auto listed = without_queue_type(ctl("list_queues name durable arguments"));
        EXPECT_THAT(
            listed,
            HasSubstr(fmt::format(
                // rabbitmqctl shows the empty long string as [].
                "{}\ttrue\t[{{\"x-dead-letter-exchange\",[]}},{{\"x-dead-letter-"
                "routing-key\",\"{}\"}},{{\"x-expires\",86400000}},{{\"x-message-ttl\",5000}}]",
                q, d)));
        EXPECT_THAT(listed,
                    HasSubstr(fmt::format(
                        "{}\ttrue\t[{{\"x-expires\",86400000}},{{\"x-message-ttl\",60000}}]", d)));

        r = co_await p->setup_queues_with_message_ttl(q, d, ttl(5000, 60000));
        EXPECT_TRUE(r) << r.error();
        EXPECT_THAT(log(), Not(HasSubstr(std::string("deleting and recreating"))));

        r = co_await p->setup_queues_with_message_ttl(q, d, ttl(6000, 30000));
        EXPECT_TRUE(r) << r.error();
        const auto s = log();
        const auto warn = s.find(fmt::format("W Queue {} exists with different arguments, "
                                             "deleting and recreating...",
                                             q));
        const auto deleted = s.find(fmt::format("I Deleted queue: {}", q));
        const auto recreated =
            s.find(fmt::format("I Recreated queue: {} with message TTL: 6000ms", q));
        EXPECT_NE(warn, std::string::npos) << s;
        EXPECT_LT(warn, deleted);
        EXPECT_LT(deleted, recreated);
        EXPECT_NE(recreated, std::string::npos);
        EXPECT_EQ(count(fmt::format("I Recreated DLQ: {} with TTL: 30000ms", d)), 1u);
        listed = without_queue_type(ctl("list_queues name arguments"));
        EXPECT_THAT(listed, HasSubstr(std::string("{\"x-message-ttl\",6000}")));
        EXPECT_THAT(listed,
                    HasSubstr(fmt::format(
                        "{}\t[{{\"x-expires\",86400000}},{{\"x-message-ttl\",30000}}]", d)));
        auto gone = names(q, d);
        co_await drop(gone);
    });
}

TEST_F(Broker, RejectedDeliveryLandsInTheDeadLetterQueue) {
    const auto q = unique("dl"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        {
            auto ok_ = co_await p->setup_queues_with_message_ttl(q, d, ttl(5000, 60000));
            EXPECT_TRUE(ok_);
        }
        std::string tag = "vt-test";
        auto consumer = co_await p->consume(q, tag, 10);
        EXPECT_TRUE(consumer) << consumer.error();
        auto ch = co_await p->get_healthy_channel();
        {
            std::string default_exchange;
            auto body = bytes("not an alert");
            auto ok_ = co_await ch->publish(default_exchange, q, body);
            EXPECT_TRUE(ok_);
        }
        auto event = co_await consumer->next();
        auto* delivery = std::get_if<Delivery>(&event);
        EXPECT_TRUE(delivery);
        if (delivery)
            EXPECT_TRUE(delivery->nack(Requeue::no));

        std::string dead_tag = "vt-test-dlq";
        auto dead = co_await p->consume(d, dead_tag, 10);
        EXPECT_TRUE(dead) << dead.error();
        auto dead_event = co_await dead->next();
        auto* dead_letter = std::get_if<Delivery>(&dead_event);
        EXPECT_TRUE(dead_letter);
        if (dead_letter) {
            EXPECT_EQ(dead_letter->body(), bytes("not an alert"));
            EXPECT_TRUE(dead_letter->ack());
        }
        EXPECT_THAT(log(),
                    HasSubstr(fmt::format("I Started consuming from queue: {} (prefetch: 10)", q)));
        auto gone = names(q, d);
        co_await drop(gone);
    });
}

// What expired into the dead-letter queue since a time is counted without taking anything: a
// message rejected there is not counted as expired, and the count leaves every one in place.
TEST_F(Broker, ExpiredMessagesAreCountedInTheDeadLetterQueueAndLeftThere) {
    const auto q = unique("expired"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        {
            auto ok_ = co_await p->setup_queues_with_message_ttl(q, d, ttl(200, 60000));
            EXPECT_TRUE(ok_);
        }
        const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        auto ch = co_await p->get_healthy_channel();
        std::string default_exchange;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(
                co_await ch->publish(default_exchange, q, bytes(fmt::format("late {}", i))));
        {
            std::string tag = "vt-reject";
            auto consumer = co_await p->consume(q, tag, 10);
            EXPECT_TRUE(co_await ch->publish(default_exchange, q, bytes("rejected")));
            for (;;) {
                auto event = co_await consumer->next();
                auto* delivery = std::get_if<Delivery>(&event);
                if (!delivery)
                    break;
                if (delivery->body() == bytes("rejected")) {
                    EXPECT_TRUE(delivery->nack(Requeue::no));
                    break;
                }
                EXPECT_TRUE(delivery->nack(Requeue::yes));
            }
        }
        // The three expire 200 ms after they were published (some may have been delivered and
        // put back meanwhile).
        asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
        co_await wait.async_wait(asio::use_awaitable);
        for (int pass = 0; pass < 2; ++pass) {
            auto counted = co_await p->count_expired(d, before);
            EXPECT_TRUE(counted) << counted.error();
            if (counted) {
                EXPECT_EQ(counted->expired, 3u) << "pass " << pass;
                EXPECT_EQ(counted->held, 4u) << "pass " << pass;
                EXPECT_TRUE(counted->complete);
            }
        }
        auto later = co_await p->count_expired(d, before + 3600);
        EXPECT_TRUE(later && later->expired == 0u && later->held == 4u);
        EXPECT_THAT(ctl("list_queues name messages"), HasSubstr(fmt::format("{}\t4", d)));
        auto gone = names(q, d);
        co_await drop(gone);
    });
}

// An idle connection lives on the broker's heartbeats alone, which the client takes without
// showing a frame: a second of heartbeat agreed, the connection is still up after 3.5 s of
// silence from both sides.
TEST_F(Broker, AnIdleConnectionIsKeptByTheBrokersHeartbeats) {
    run([&]() -> asio::awaitable<void> {
        auto c = co_await connect(amqp_url(), {1, std::chrono::milliseconds(2000)});
        EXPECT_TRUE(c) << (c ? "" : c.error().text);
        if (!c)
            co_return;
        asio::steady_timer idle(co_await asio::this_coro::executor, 3500ms);
        co_await idle.async_wait(asio::use_awaitable);
        EXPECT_TRUE((*c)->is_connected());
        const auto heard = std::chrono::system_clock::now() - (*c)->last_heard();
        EXPECT_LT(heard, std::chrono::seconds(2));
    });
}

TEST_F(Broker, ClosingAfterABurstKeepsEveryPublishedMessage) {
    // A publisher that ends its process right after publishing (the sample feed) closes first:
    // once the close completes, the broker has every message, even if the socket is then
    // dropped at once.
    need_node();
    const auto q = unique("close"), d = q + ".dlq";
    constexpr int COUNT = 5000;
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        auto declared = co_await p->setup_queues_with_message_ttl(q, d, ttl(600000, 600000));
        EXPECT_TRUE(declared);
        {
            auto ch = co_await p->get_healthy_channel();
            EXPECT_TRUE(ch);
            std::string default_exchange;
            for (int i = 0; i < COUNT && ch; ++i) {
                auto sent = co_await ch->publish(default_exchange, q, bytes("m"));
                EXPECT_TRUE(sent);
            }
        } // the channel is released, which closes it
        auto closed = co_await p->close();
        EXPECT_TRUE(closed) << closed.error().message();
        p->shutdown();

        std::string listed;
        for (int i = 0; i < 20; ++i) {
            listed = ctl("list_queues name messages");
            if (listed.find(fmt::format("{}\t{}", q, COUNT)) != std::string::npos)
                break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_THAT(listed, HasSubstr(fmt::format("{}\t{}", q, COUNT)));
        co_await drop(names(q, d));
    });
}

// The path the program takes per delivery: take what is queued, settle it with an ack or nack
// that is sent at once, without waiting for anything.
TEST_F(Broker, AcksAndNacksSentWithoutWaitingSettleEveryDelivery) {
    const auto q = unique("settle"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        auto declared = co_await p->setup_queues_with_message_ttl(q, d, ttl(60000, 60000));
        EXPECT_TRUE(declared);
        std::string tag = "vt-settle";
        auto consumer = co_await p->consume(q, tag, 10);
        EXPECT_TRUE(consumer) << consumer.error();
        if (!consumer)
            co_return;
        auto ch = co_await p->get_healthy_channel();
        std::string default_exchange;
        for (const char* text : {"one", "two", "three"}) {
            auto body = bytes(text);
            auto published = co_await ch->publish(default_exchange, q, body);
            EXPECT_TRUE(published);
        }
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            auto event = co_await consumer->next();
            auto* delivery = std::get_if<Delivery>(&event);
            EXPECT_TRUE(delivery);
            if (!delivery)
                co_return;
            seen.emplace_back(reinterpret_cast<const char*>(delivery->body().data()),
                              delivery->body().size());
            auto settled = i < 2 ? delivery->ack() : delivery->nack(Requeue::no);
            EXPECT_TRUE(settled) << settled.error();
        }
        EXPECT_THAT(seen, ElementsAre("one", "two", "three"));
        EXPECT_FALSE(consumer->try_next());
        // The broker has them settled while the consumer is still open: none waits for an
        // ack, and the rejected one is in the dead-letter queue.
        const auto listed = ctl("list_queues name messages_ready messages_unacknowledged");
        EXPECT_THAT(listed, HasSubstr(fmt::format("{}\t0\t0", q)));
        EXPECT_THAT(listed, HasSubstr(fmt::format("{}\t1\t0", d)));
        // A stopped stream ends.
        consumer->stop();
        auto end = co_await consumer->next();
        EXPECT_TRUE(std::holds_alternative<ConsumerEnded>(end));
        auto gone = names(q, d);
        co_await drop(gone);
    });
}

TEST_F(Broker, UnknownExchangeIsRefusedBeforeAnyTraffic) {
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        // With the pool shut down any broker traffic would fail with another text.
        p->shutdown();
        for (const std::string exchange :
             {"Larkspire.Alerts.Evaluated", "larkspire.alerts.evaluated.", "larkspire.l3"}) {
            std::string queue = "q", base = "vt-unknown";
            auto r = co_await p->bind_queue_to_exchange(queue, exchange);
            EXPECT_FALSE(r) << exchange;
            // The queue set-up refuses it before declaring the exchange or any queue.
            auto setup = co_await p->setup_fanout_with_unique_queue_ttl(
                exchange, base, ttl(5000, 60000), 10, NONE_LEFT);
            EXPECT_FALSE(setup) << exchange;
            if (!setup && r)
                ADD_FAILURE() << setup.error().message();
            if (!setup && !r)
                EXPECT_EQ(setup.error().message(), r.error().message());
            if (!r)
                EXPECT_EQ(
                    r.error().message(),
                    fmt::format(
                        "RabbitMQ error: Unknown exchange '{}'. Exchange must be declared in "
                        "KNOWN_EXCHANGES whitelist (common/src/rabbitmq). Known exchanges: "
                        "larkspire.api.commands, larkspire.alerts, larkspire.alerts.enriched, "
                        "larkspire.alerts.evaluated, larkspire.bars, larkspire.candles, "
                        "larkspire.config.updates, larkspire.market-data, larkspire.news, "
                        "larkspire.news.context, larkspire.pattern-alerts, "
                        "larkspire.universe.updates, larkspire.volume-acceleration, "
                        "larkspire.watchlist.commands, larkspire.luld, larkspire.l2",
                        exchange));
        }
        EXPECT_THAT(log(), Not(HasSubstr(std::string("Declared fanout exchange"))));
    });
}

TEST_F(Broker, EnsureBindingRecreatesAVanishedExchange) {
    need_node();
    const auto q = unique("bind"), e = unique("exchange");
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        {
            auto ok_ = co_await p->setup_fanout_exchange(e);
            EXPECT_TRUE(ok_);
        }
        {
            auto dlq = q + ".dlq";
            auto ok_ = co_await p->setup_queues_with_message_ttl(q, dlq, ttl(5000, 60000));
            EXPECT_TRUE(ok_);
        }
        {
            auto ok_ = co_await p->ensure_fanout_binding(q, e);
            EXPECT_TRUE(ok_);
        }
        EXPECT_THAT(log(),
                    HasSubstr(fmt::format("D Verified binding: queue {} -> exchange {}", q, e)));

        auto c = co_await connect(amqp_url());
        auto ch = co_await (*c)->open_channel();
        {
            auto ok_ = co_await (*ch)->exchange_delete(e);
            EXPECT_TRUE(ok_);
        }
        EXPECT_THAT(ctl("list_bindings source_name destination_name"), Not(HasSubstr(e)));

        auto r = co_await p->ensure_fanout_binding(q, e);
        EXPECT_TRUE(r) << r.error();
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Exchange {} not found while binding queue "
                                                 "{}, re-creating exchange",
                                                 e, q)));
        EXPECT_THAT(log(), HasSubstr(fmt::format(
                               "I Re-established binding: queue {} -> exchange {}", q, e)));
        EXPECT_THAT(ctl("list_bindings source_name destination_name"),
                    HasSubstr(fmt::format("{}\t{}", e, q)));

        auto missing = q + ".missing";
        r = co_await p->ensure_fanout_binding(missing, e);
        EXPECT_FALSE(r);
        if (!r)
            EXPECT_THAT(r.error().message(),
                        HasSubstr(fmt::format("Failed to bind queue {}.missing to exchange {} "
                                              "after re-creating: NOT_FOUND - no queue",
                                              q, e)));
        (void)co_await (*ch)->exchange_delete(e);
        auto gone = names(q, q + ".dlq");
        co_await drop(gone);
    });
}

TEST_F(Broker, UniqueQueueProbesNamesUntilOneIsFree) {
    const auto base = unique("probe");
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        std::vector<Consumer> held;
        std::vector<std::string> made;
        for (int i = 0; i < 10; ++i) {
            auto q = co_await p->setup_fanout_with_unique_queue_ttl(
                EVALUATED, base, ttl(5000, 60000), 10, NONE_LEFT);
            EXPECT_TRUE(q) << q.error();
            if (!q)
                co_return;
            const auto expected = i == 0 ? fmt::format("{}.{}", EVALUATED, base)
                                         : fmt::format("{}.{}-{}", EVALUATED, base, i);
            EXPECT_EQ(*q, expected);
            made.push_back(*q);
            auto c = co_await p->consume(*q, base, 1);
            EXPECT_TRUE(c);
            held.push_back(std::move(*c));
        }
        EXPECT_THAT(log(), HasSubstr(fmt::format(
                               "I Created new queue '{}.{}' for consumer '{}' (message TTL: "
                               "5000ms)",
                               EVALUATED, base, base)));
        EXPECT_THAT(log(),
                    HasSubstr(fmt::format("D Queue '{}.{}' has 1 active consumers, trying next",
                                          EVALUATED, base)));

        auto full = co_await p->setup_fanout_with_unique_queue_ttl(EVALUATED, base,
                                                                   ttl(5000, 60000), 10, NONE_LEFT);
        EXPECT_FALSE(full);
        if (!full)
            EXPECT_EQ(full.error().message(),
                      fmt::format("RabbitMQ error: Could not find available queue after 10 "
                                  "attempts (base: {})",
                                  base));

        // A released queue is taken over on the next run, not re-created.
        held.erase(held.begin() + 3);
        log_.clear();
        auto reused = co_await p->setup_fanout_with_unique_queue_ttl(
            EVALUATED, base, ttl(5000, 60000), 10, NONE_LEFT);
        EXPECT_EQ(reused.value(), fmt::format("{}.{}-3", EVALUATED, base));
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Found available queue '{}.{}-3' (exists, 0 "
                                                 "consumers) - ensuring queue/DLQ config is "
                                                 "current",
                                                 EVALUATED, base)));
        EXPECT_THAT(log(), Not(HasSubstr(std::string("Created new queue"))));
        held.clear();
        std::vector<std::string> all = made;
        for (const auto& q : made)
            all.push_back(q + ".dlq");
        co_await drop(all);
    });
}

// The consumer is exclusive: a second one on the same queue (another monitor that found the
// queue idle at the same moment) is refused as taken, with 405, while the first lasts.
TEST_F(Broker, SecondConsumerOfAQueueIsRefusedAsTaken) {
    const auto q = unique("taken"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        auto other = co_await pool();
        auto declared = co_await p->setup_queues_with_message_ttl(q, d, ttl(5000, 60000));
        EXPECT_TRUE(declared);
        std::string tag = "vt-first", second_tag = "vt-second";
        auto first = co_await p->consume(q, tag, 1);
        EXPECT_TRUE(first);
        auto second = co_await other->consume(q, second_tag, 1);
        EXPECT_FALSE(second);
        if (!second) {
            EXPECT_EQ(second.error().reply_code(), 405);
            EXPECT_THAT(second.error().message(),
                        HasSubstr("Failed to start consuming: ACCESS_REFUSED"));
        }
        // Once the first is gone the queue is free again.
        std::optional<Consumer> held(std::move(*first));
        held.reset();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        bool taken = false;
        for (int i = 0; i < 50 && !taken; ++i) {
            auto again = co_await other->consume(q, second_tag, 1);
            taken = again.has_value();
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(taken) << "the queue stayed taken after its consumer was released";
        co_await drop(names(q, d));
    });
}

// A queue left by an earlier version, neither durable nor exclusive, on a broker that still
// accepts that form: it is replaced by the durable form, with the migration's three lines, and
// consumed.
TEST_F(Broker, QueueOfTheOldFormIsReplaced) {
    need_node();
    const auto q = unique("old"), d = q + ".dlq";
    bool refused = false;
    run([&]() -> asio::awaitable<void> {
        {
            auto c = co_await connect(amqp_url());
            auto ch = co_await (*c)->open_channel();
            detail::FieldTable old_arguments{{"x-dead-letter-exchange", std::string()},
                                             {"x-dead-letter-routing-key", d},
                                             {"x-message-ttl", std::int64_t{5000}}};
            auto old = co_await (*ch)->queue_declare(q, {}, old_arguments);
            if (!old) {
                EXPECT_THAT(old.error().text, HasSubstr("transient_nonexcl_queues"));
                refused = true;
                co_return;
            }
        }
        auto p = co_await pool();
        auto r = co_await p->setup_queues_with_message_ttl(q, d, ttl(5000, 60000));
        EXPECT_TRUE(r) << r.error();
        const auto s = log();
        const auto warn = s.find(fmt::format(
            "W Queue {} exists with different arguments, deleting and recreating...", q));
        const auto deleted = s.find(fmt::format("I Deleted queue: {}", q));
        const auto recreated =
            s.find(fmt::format("I Recreated queue: {} with message TTL: 5000ms", q));
        EXPECT_NE(warn, std::string::npos) << s;
        EXPECT_LT(warn, deleted);
        EXPECT_LT(deleted, recreated);
        EXPECT_NE(recreated, std::string::npos);
        EXPECT_THAT(ctl("list_queues name durable"), HasSubstr(q + "\ttrue\n"));
        std::string tag = "vt-old";
        auto consumer = co_await p->consume(q, tag, 1);
        EXPECT_TRUE(consumer) << consumer.error();
        co_await drop(names(q, d));
    });
    if (refused)
        GTEST_SKIP() << "this broker refuses queues that are neither durable nor exclusive";
}

// The broker deletes a queue that nobody uses once its expiry has passed; declaring the
// dead-letter queue again renews its lease, and declares it anew once it is gone.
TEST_F(Broker, UnusedQueuesExpireUnlessDeclaredAgain) {
    need_node();
    const auto q = unique("expiry"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        const larkspire::common::QueueLifetimes short_lease{5000, 60000, 2500};
        auto declared = co_await p->setup_queues_with_message_ttl(q, d, short_lease);
        EXPECT_TRUE(declared);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto renew = [&]() -> asio::awaitable<void> {
            timer.expires_after(300ms);
            co_await timer.async_wait(asio::use_awaitable);
            auto kept = co_await p->ensure_dead_letter_queue(d, short_lease);
            EXPECT_TRUE(kept) << kept.error();
        };
        for (int i = 0; i < 20; ++i) // 6 s, more than twice the lease
            co_await renew();
        // Listings are taken on another thread while the renewals go on: on a busy machine the
        // broker's command line alone may take longer than the lease.
        auto list_renewing = [&]() -> asio::awaitable<std::string> {
            auto listing = std::async(std::launch::async, [] { return ctl("list_queues name"); });
            while (listing.wait_for(0s) != std::future_status::ready)
                co_await renew();
            co_return listing.get();
        };
        const auto listed = co_await list_renewing();
        EXPECT_THAT(listed, Not(HasSubstr("\n" + q + "\n"))) << "the unused queue did not expire";
        EXPECT_THAT(listed, HasSubstr("\n" + d + "\n")) << "the renewed queue expired";
        EXPECT_THAT(log(), Not(HasSubstr("was gone")));

        co_await drop(names(d));
        auto again = co_await p->ensure_dead_letter_queue(d, short_lease);
        EXPECT_TRUE(again);
        EXPECT_THAT(log(), HasSubstr(fmt::format(
                               "I DLQ {} was gone; declared it again (TTL: 60000ms)", d)));
        const auto relisted = co_await list_renewing();
        EXPECT_THAT(relisted, HasSubstr("\n" + d + "\n"));
        co_await drop(names(d));
    });
}

TEST_F(Broker, RefusedProbeFailsAtOnce) {
    // A refusal other than 404 ends the probe, also when the refusal's text holds "NOT_FOUND"
    // (here in the queue's name).
    for (const char* stem : {"locked", "NOT_FOUND"}) {
        SCOPED_TRACE(stem);
        const auto base = unique(stem);
        const auto q = fmt::format("{}.{}", EVALUATED, base);
        run([&]() -> asio::awaitable<void> {
            // An exclusive queue of another connection cannot be probed: 405 RESOURCE_LOCKED.
            auto other = co_await connect(amqp_url());
            auto ch = co_await (*other)->open_channel();
            {
                detail::FieldTable none;
                auto ok_ = co_await (*ch)->queue_declare(q, {.exclusive = true}, none);
                EXPECT_TRUE(ok_);
            }

            auto p = co_await pool();
            auto r = co_await p->setup_fanout_with_unique_queue_ttl(
                EVALUATED, base, ttl(5000, 60000), 10, NONE_LEFT);
            EXPECT_FALSE(r);
            if (!r)
                EXPECT_THAT(r.error().message(),
                            HasSubstr(fmt::format("RabbitMQ error: Failed to check queue '{}': "
                                                  "RESOURCE_LOCKED",
                                                  q)));
            EXPECT_THAT(log(), Not(HasSubstr(base + "-1")));
            EXPECT_THAT(log(), Not(HasSubstr("Declared queue: " + q)));
        });
    }
}

TEST_F(Broker, OneSlotGivesANewChannelPerCall) {
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool(1);
        auto a = co_await p->get_healthy_channel();
        auto b = co_await p->get_healthy_channel();
        EXPECT_TRUE(a && b);
        EXPECT_TRUE(a->is_connected() && b->is_connected());
        EXPECT_NE(a->number(), b->number());
    });
}

// Waits (under the test's deadline) until the pool notices its connection is gone.
asio::awaitable<void> until_disconnected(RabbitMQPool& p) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (p.is_connected()) {
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

TEST_F(Broker, ConcurrentCallersAfterConnectionLossReconnectOnce) {
    need_node();
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool(1);
        ctl("close_all_connections vt-test");
        co_await until_disconnected(*p);

        int done = 0;
        auto caller = [&]() -> asio::awaitable<void> {
            auto c = co_await p->get_healthy_channel();
            EXPECT_TRUE(c) << c.error();
            EXPECT_TRUE(c && c->is_connected());
            ++done;
        };
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, caller, asio::detached);
        asio::co_spawn(ex, caller, asio::detached);
        asio::steady_timer t(ex);
        while (done < 2) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(count("W RabbitMQ connection is dead, attempting to reconnect..."), 1u);
        EXPECT_EQ(count("I Successfully reconnected to RabbitMQ"), 1u);
        EXPECT_EQ(count("W Replaced closed channel in pool slot 0 with new channel"), 1u);
        // The slot's replacement is open: later calls neither reconnect nor replace it again.
        auto again = co_await p->get_healthy_channel();
        EXPECT_TRUE(again);
        auto third = co_await p->get_healthy_channel();
        EXPECT_TRUE(third);
        EXPECT_EQ(count("I Successfully reconnected to RabbitMQ"), 1u);
        EXPECT_EQ(count("W Replaced closed channel in pool slot 0 with new channel"), 1u);
    });
}

TEST_F(Broker, RefusesAnEmptyPoolAndAnUnreachableBroker) {
    run([&]() -> asio::awaitable<void> {
        RabbitMQPoolConfig no_slots{amqp_url(), 0};
        auto empty = co_await RabbitMQPool::create(no_slots);
        EXPECT_FALSE(empty);

        // A loopback port nobody listens on.
        asio::ip::tcp::acceptor a(co_await asio::this_coro::executor,
                                  {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = a.local_endpoint().port();
        a.close();
        log_.clear();
        RabbitMQPoolConfig unreachable{fmt::format("amqp://guest:s3cret@127.0.0.1:{}/", port), 1};
        auto p = co_await RabbitMQPool::create(unreachable);
        EXPECT_FALSE(p);
        if (!p) {
            EXPECT_THAT(p.error().message(),
                        HasSubstr(std::string("RabbitMQ error: Failed to connect: ")));
            EXPECT_THAT(p.error().message(), Not(HasSubstr(std::string("s3cret"))));
            // The cause itself, not the in-progress state of a non-blocking connect.
            EXPECT_THAT(p.error().message(), HasSubstr("(Connection refused)"));
            EXPECT_THAT(p.error().message(), Not(HasSubstr("in progress")));
        }
        EXPECT_EQ(log(),
                  fmt::format("I Connecting to RabbitMQ: amqp://guest:****@127.0.0.1:{}/\n", port));
    });
}

// A loopback TCP relay to the broker that the test can take down (refusing connections and
// cutting the open ones) and bring back on the same port: a broker that goes away and returns.
class Relay {
  public:
    // With Wording::replaced, every channel.close from the broker reaches the client with its
    // reply code unchanged and its reply text replaced: a broker that words its refusals
    // otherwise.
    enum class Wording { kept, replaced };
    static constexpr std::string_view OTHER_WORDING = "refused by the broker";

    Relay(asio::any_io_executor ex, asio::ip::tcp::endpoint broker, Wording wording = Wording::kept)
        : ex_(std::move(ex)), broker_(broker), wording_(wording) {}

    // Starts listening (again) on the relay's port; the first call picks a free port.
    void up() {
        acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(ex_);
        const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
        acceptor_->open(at.protocol());
        acceptor_->set_option(asio::socket_base::reuse_address(true));
        acceptor_->bind(at);
        acceptor_->listen();
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(ex_, accept(acceptor_), asio::detached);
    }

    // Stops listening and closes every relayed connection.
    void down() {
        boost::system::error_code ignored;
        if (acceptor_)
            acceptor_->close(ignored);
        for (auto& weak : sockets_)
            if (auto s = weak.lock())
                s->close(ignored);
        sockets_.clear();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    using Socket = asio::ip::tcp::socket;

    asio::awaitable<void> accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
        for (;;) {
            auto client = std::make_shared<Socket>(ex_);
            auto [ec] =
                co_await acceptor->async_accept(*client, asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            auto server = std::make_shared<Socket>(ex_);
            auto [cec] =
                co_await server->async_connect(broker_, asio::as_tuple(asio::use_awaitable));
            if (cec)
                continue;
            sockets_.push_back(client);
            sockets_.push_back(server);
            asio::co_spawn(ex_, pipe(client, server), asio::detached);
            asio::co_spawn(ex_, pipe(server, client, wording_), asio::detached);
        }
    }

    // The whole frames at the front of `pending`, with the reply text of each channel.close
    // replaced; what remains is the start of a frame still arriving.
    static std::string reworded_frames(std::string& pending) {
        std::string out;
        std::size_t at = 0;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending[i]); };
        while (pending.size() - at >= 7) {
            const std::size_t size = (std::size_t{byte(at + 3)} << 24) |
                                     (std::size_t{byte(at + 4)} << 16) |
                                     (std::size_t{byte(at + 5)} << 8) | byte(at + 6);
            if (pending.size() - at < 7 + size + 1)
                break;
            std::string frame = pending.substr(at, 7 + size + 1);
            at += frame.size();
            // A method frame of class 20 (channel), method 40 (close): reply code, then the text.
            if (frame[0] == 1 && size >= 7 &&
                frame.compare(7, 4, std::string("\0\x14\0\x28", 4)) == 0) {
                const std::size_t text_at = 7 + 4 + 2;
                const std::size_t old_length = static_cast<unsigned char>(frame[text_at]);
                std::string args = frame.substr(7, 4 + 2);
                args += static_cast<char>(OTHER_WORDING.size());
                args += OTHER_WORDING;
                args +=
                    frame.substr(text_at + 1 + old_length, 7 + size - (text_at + 1 + old_length));
                const std::size_t n = args.size();
                frame = frame.substr(0, 3);
                for (int shift : {24, 16, 8, 0})
                    frame += static_cast<char>((n >> shift) & 0xFF);
                frame += args;
                frame += '\xCE';
            }
            out += frame;
        }
        pending.erase(0, at);
        return out;
    }

    static asio::awaitable<void> pipe(std::shared_ptr<Socket> from,
                                      std::shared_ptr<Socket> to,
                                      Wording wording = Wording::kept) {
        std::array<char, 16384> buf;
        std::string pending;
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            std::string out(buf.data(), n);
            if (wording == Wording::replaced) {
                pending += out;
                out = reworded_frames(pending);
            }
            auto [wec, w] = co_await asio::async_write(*to, asio::buffer(out),
                                                       asio::as_tuple(asio::use_awaitable));
            if (wec)
                break;
        }
        boost::system::error_code ignored;
        from->close(ignored);
        to->close(ignored);
    }

    asio::any_io_executor ex_;
    asio::ip::tcp::endpoint broker_;
    Wording wording_;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::weak_ptr<Socket>> sockets_;
    std::uint16_t port_ = 0;
};

// The broker's address and the rest of the URL (amqp://user:password@host:port/vhost), or
// nothing when AMQP_URL names no host and port.
std::optional<std::cmatch> url_parts() {
    static const std::regex parts(R"(^(amqps?://[^@/]*@)([^:/]+):(\d+)(.*)$)");
    std::cmatch m;
    if (!std::regex_match(amqp_url(), m, parts))
        return std::nullopt;
    return m;
}

// Decisions on the broker's refusals go by their reply codes, carried with the errors, and not
// by their wording: through a relay that rewords every channel close, a queue declared with other
// arguments (406) is still migrated, a missing exchange (404) re-created, a missing queue (404)
// still probed as free, and a consume of a missing queue reports 404. The texts stay as they are.
TEST_F(Broker, RefusalsAreToldApartByTheirReplyCodesNotTheirWording) {
    const auto m = url_parts();
    if (!m)
        GTEST_SKIP() << "AMQP_URL names no host and port";
    const auto q = unique("reworded"), d = q + ".dlq", e = unique("exchange");
    const auto base = unique("probe");
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        Relay relay(ex,
                    {asio::ip::make_address((*m)[2].str()),
                     static_cast<std::uint16_t>(std::stoi((*m)[3].str()))},
                    Relay::Wording::replaced);
        relay.up();
        RabbitMQPoolConfig config{
            fmt::format("{}127.0.0.1:{}{}", (*m)[1].str(), relay.port(), (*m)[4].str()), 1};
        auto created = co_await RabbitMQPool::create(config);
        EXPECT_TRUE(created);
        if (!created)
            co_return;
        auto p = *created;

        auto absent = co_await p->consume(q, "vt-reworded", 1);
        EXPECT_FALSE(absent);
        if (!absent) {
            EXPECT_EQ(absent.error().reply_code(), 404);
            EXPECT_EQ(
                absent.error().message(),
                "RabbitMQ error: Failed to start consuming: NOT_FOUND - refused by the broker");
        }

        auto first = co_await p->setup_queues_with_message_ttl(q, d, ttl(5000, 60000));
        EXPECT_TRUE(first) << first.error();
        auto migrated = co_await p->setup_queues_with_message_ttl(q, d, ttl(9000, 30000));
        EXPECT_TRUE(migrated) << migrated.error();
        EXPECT_THAT(log(), HasSubstr(fmt::format("W Queue {} exists with different arguments", q)));
        EXPECT_THAT(log(), HasSubstr(fmt::format("W DLQ {} exists with different arguments", d)));

        auto bound = co_await p->ensure_fanout_binding(q, e);
        EXPECT_TRUE(bound) << bound.error();
        EXPECT_THAT(log(),
                    HasSubstr(fmt::format("I Exchange {} not found while binding queue {}", e, q)));

        auto probed = co_await p->setup_fanout_with_unique_queue_ttl(
            EVALUATED, base, ttl(5000, 60000), 10, NONE_LEFT);
        EXPECT_EQ(probed.value(), fmt::format("{}.{}", EVALUATED, base));

        if (auto c = co_await connect(amqp_url())) {
            if (auto ch = co_await (*c)->open_channel())
                (void)co_await (*ch)->exchange_delete(e);
        }
        relay.down();
        auto gone = names(q, d, *probed, *probed + ".dlq");
        co_await drop(gone);
    });
}

// The number of channels open on the broker in `vhost`.
std::size_t channels_in(const std::string& vhost) {
    std::istringstream listed(ctl("list_channels vhost"));
    std::size_t n = 0;
    for (std::string line; std::getline(listed, line);)
        n += line == vhost;
    return n;
}

// A caller that gives up on open_channel while the connection's thread opens the channel: the
// channel the thread opened for it is closed on the broker, not left open with the connection.
TEST_F(Broker, ChannelOpenedForACancelledCallerIsClosed) {
    need_node();
    const auto m = url_parts();
    if (!m)
        GTEST_SKIP() << "AMQP_URL names no host and port";
    const std::string vhost = unique("cancel");
    ctl("add_vhost " + vhost);
    ctl("set_permissions -p " + vhost + " guest '.*' '.*' '.*'");
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto c = co_await connect(
            fmt::format("{}{}:{}/{}", (*m)[1].str(), (*m)[2].str(), (*m)[3].str(), vhost));
        EXPECT_TRUE(c) << (c ? std::string() : c.error().text);
        if (!c)
            co_return;
        constexpr int CANCELLED = 5;
        int aborted = 0;
        std::array<asio::cancellation_signal, CANCELLED> cancel;
        for (auto& signal : cancel) {
            asio::co_spawn(
                ex, [conn = *c]() -> asio::awaitable<void> { (void)co_await conn->open_channel(); },
                asio::bind_cancellation_slot(
                    signal.slot(), [&aborted](std::exception_ptr e) { aborted += e != nullptr; }));
            // The request is on its way to the connection's thread; the caller gives up at once.
            co_await asio::post(ex, asio::use_awaitable);
            signal.emit(asio::cancellation_type::all);
        }
        // Requests run in order: once this one is answered, the thread has opened (and, for
        // the callers that gave up, released) every channel asked for before it.
        auto kept = co_await (*c)->open_channel();
        EXPECT_TRUE(kept);
        // A caller cancelled only after its channel was handed over closes it itself; the
        // others are what this is about.
        EXPECT_GT(aborted, 0);
        asio::steady_timer t(ex);
        for (int i = 0; i < 20 && channels_in(vhost) != 1; ++i) {
            t.expires_after(250ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(channels_in(vhost), 1u) << ctl("list_channels vhost number");
    });
    ctl("delete_vhost " + vhost);
}

TEST_F(Broker, ReconnectionFailsWhileTheBrokerIsGoneAndSucceedsOnceItIsBack) {
    const auto parts = url_parts();
    if (!parts)
        GTEST_SKIP() << "AMQP_URL names no host and port";
    const std::cmatch& m = *parts;
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        Relay relay(ex, {asio::ip::make_address(m[2].str()),
                         static_cast<std::uint16_t>(std::stoi(m[3].str()))});
        relay.up();
        const std::string url =
            fmt::format("{}127.0.0.1:{}{}", m[1].str(), relay.port(), m[4].str());
        RabbitMQPoolConfig config{url, 1};
        auto created = co_await RabbitMQPool::create(config);
        EXPECT_TRUE(created);
        if (!created)
            co_return;
        auto p = *created;

        relay.down();
        co_await until_disconnected(*p);
        auto refused = co_await p->get_healthy_channel();
        EXPECT_FALSE(refused);
        if (!refused)
            EXPECT_THAT(
                refused.error().message(),
                HasSubstr(std::string("RabbitMQ error: Failed to reconnect to RabbitMQ: ")));

        relay.up();
        auto back = co_await p->get_healthy_channel();
        EXPECT_TRUE(back && back->is_connected())
            << (back ? std::string() : back.error().message());
        EXPECT_EQ(count("W RabbitMQ connection is dead, attempting to reconnect..."), 2u);
        EXPECT_EQ(count("I Successfully reconnected to RabbitMQ"), 1u);
        relay.down();
    });
}

// Two relays to the same broker stand for two nodes of a cluster: a lost node is left for the
// next one at once, with the move logged, and an unreachable first address is passed over.
TEST_F(Broker, LostNodeIsLeftForTheNextAddressAtOnce) {
    const auto parts = url_parts();
    if (!parts)
        GTEST_SKIP() << "AMQP_URL names no host and port";
    const std::cmatch& m = *parts;
    run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const asio::ip::tcp::endpoint broker{asio::ip::make_address(m[2].str()),
                                             static_cast<std::uint16_t>(std::stoi(m[3].str()))};
        Relay a(ex, broker), b(ex, broker);
        a.up();
        b.up();
        const auto address = [&](const Relay& r) {
            return fmt::format("{}127.0.0.1:{}{}", m[1].str(), r.port(), m[4].str());
        };
        const auto shown = [&](const Relay& r) { return mask_url_password(address(r)); };
        a.down(); // the first address refuses: the second is taken at start
        RabbitMQPoolConfig config{address(a) + "," + address(b), 1};
        auto created = co_await RabbitMQPool::create(config);
        EXPECT_TRUE(created) << (created ? std::string() : created.error().message());
        if (!created)
            co_return;
        auto p = *created;
        EXPECT_THAT(log(),
                    HasSubstr(fmt::format("W Could not connect to RabbitMQ node {}: ", shown(a))));
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Connected to RabbitMQ node {}", shown(b))));
        EXPECT_EQ(p->node(), shown(b));

        // The node in use goes: the other one, back by now, is taken without a wait.
        a.up();
        b.down();
        co_await until_disconnected(*p);
        log_.clear();
        const auto started = std::chrono::steady_clock::now();
        auto channel = co_await p->get_healthy_channel();
        EXPECT_TRUE(channel && channel->is_connected());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s); // less than the reconnect delay
        EXPECT_THAT(log(), HasSubstr(fmt::format("W Lost RabbitMQ node {}; trying {}", shown(b),
                                                 shown(a))));
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Successfully reconnected to RabbitMQ node {}",
                                                 shown(a))));
        EXPECT_EQ(p->node(), shown(a));

        // Every address gone: the reconnection fails once each has been tried.
        a.down();
        co_await until_disconnected(*p);
        log_.clear();
        auto refused = co_await p->get_healthy_channel();
        EXPECT_FALSE(refused);
        EXPECT_EQ(count("W Could not connect to RabbitMQ node"), 1u) << log();
        EXPECT_THAT(log(), Not(HasSubstr("guest:guest")));
    });
}

// The broker setting's list of addresses: what it takes, and what it refuses with which words,
// never showing a password.
TEST(BrokerAddresses, ParsesAndRefusesAList) {
    struct Case {
        const char* setting;
        std::vector<std::string> urls; // empty: refused
        const char* refusal;
    };
    const Case cases[] = {
        {"amqp://u:p@a:5672/", {"amqp://u:p@a:5672/"}, ""},
        {"amqp://u:p@a/,amqps://v:q@b:5671/", {"amqp://u:p@a/", "amqps://v:q@b:5671/"}, ""},
        {"amqp://u:p,w@a/vh,amqp://u:p,w@b/vh", {"amqp://u:p,w@a/vh", "amqp://u:p,w@b/vh"}, ""},
        // "/" by default, spelt out or percent-encoded: the same virtual host.
        {"amqp://a,amqp://b/,amqp://c/%2f", {"amqp://a", "amqp://b/", "amqp://c/%2f"}, ""},
        {"amqp://u:secret@a/,,amqp://u:secret@b/", {}, "broker address 2 of 3 is empty"},
        {"amqp://u:secret@a/,", {}, "broker address 2 of 2 is empty"},
        {"amqp://u:secret@a/,http://u:secret@b/",
         {},
         "'http://u:****@b/' is not an AMQP URL (amqp:// or amqps://)"},
        {"amqp://u:secret@a/x,amqp://u:secret@b/y",
         {},
         "the broker addresses name different virtual hosts: 'x' in amqp://u:****@a/x and 'y' in "
         "amqp://u:****@b/y"},
        {"amqp://u:secret@a:port/,amqp://b/", {}, "invalid AMQP URL 'amqp://u:****@a:port/': "},
        {"not a url", {}, "invalid AMQP URL 'not a url': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        auto r = broker_addresses(c.setting);
        if (c.urls.empty()) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), HasSubstr(c.refusal));
            EXPECT_THAT(r.error().message(), Not(HasSubstr("secret")));
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.urls);
        }
    }
}

// --- amqps: the node's TLS listener, named by host (AMQPS_URL), and the throwaway CA that
// signed its certificate for the name localhost (VANTOREL_BROKER_CA), as scripts/test exports
// them. ---

// Sets (or, given nullptr, unsets) an environment variable until the end of the scope. OpenSSL
// reads SSL_CERT_FILE and SSL_CERT_DIR whenever a connection loads the default trust store.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class TlsBroker : public Broker {
  protected:
    void SetUp() override {
        Broker::SetUp();
        if (IsSkipped())
            return;
        const char* url = std::getenv("AMQPS_URL");
        ca_ = std::getenv("VANTOREL_BROKER_CA") ? std::getenv("VANTOREL_BROKER_CA") : "";
        if (!url || ca_.empty())
            GTEST_SKIP() << "AMQPS_URL or VANTOREL_BROKER_CA is not set";
        static const std::regex parts(R"(^amqps://[^@/]*@([^:/]+):(\d+)/?.*$)");
        std::cmatch m;
        if (!std::regex_match(url, m, parts))
            GTEST_SKIP() << "AMQPS_URL names no user, host and port";
        url_ = url;
        port_ = m[2].str();
    }
    // The TLS listener reached by `host` with the guest user and `password`.
    [[nodiscard]] std::string tls_url(std::string_view host, std::string_view password) const {
        return fmt::format("amqps://guest:{}@{}:{}/", password, host, port_);
    }

    std::string url_, ca_, port_;
};

TEST_F(TlsBroker, ConsumerOverAmqpsReceivesAndAcknowledgesWhatThePlainPortPublished) {
    need_node();
    const ScopedEnv trust("SSL_CERT_FILE", ca_.c_str());
    const auto q = unique("tls"), d = q + ".dlq";
    run([&]() -> asio::awaitable<void> {
        RabbitMQPoolConfig config{url_, 1};
        auto tls = co_await RabbitMQPool::create(config);
        EXPECT_TRUE(tls) << (tls ? std::string() : tls.error().message());
        if (!tls)
            co_return;
        EXPECT_THAT(log(), HasSubstr(fmt::format(
                               "I Connecting to RabbitMQ: amqps://guest:****@localhost:{}/\n"
                               "I Connected to RabbitMQ\n",
                               port_)));
        auto declared = co_await (*tls)->setup_queues_with_message_ttl(q, d, ttl(60000, 60000));
        EXPECT_TRUE(declared);
        std::string tag = "vt-tls";
        auto consumer = co_await (*tls)->consume(q, tag, 10);
        EXPECT_TRUE(consumer) << consumer.error();
        if (!consumer)
            co_return;
        // The broker itself sees this connection as TLS on the TLS port (in the default virtual
        // host: tests beside this one connect over TLS in virtual hosts of their own).
        EXPECT_THAT(ctl("list_connections vhost port ssl"), HasSubstr("/\t" + port_ + "\ttrue"));

        auto plain = co_await pool();
        auto ch = co_await plain->get_healthy_channel();
        std::string default_exchange;
        for (const char* text : {"one", "two", "three"}) {
            auto published = co_await ch->publish(default_exchange, q, bytes(text));
            EXPECT_TRUE(published);
        }
        std::vector<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            auto event = co_await consumer->next();
            auto* delivery = std::get_if<Delivery>(&event);
            EXPECT_TRUE(delivery);
            if (!delivery)
                break;
            seen.emplace_back(reinterpret_cast<const char*>(delivery->body().data()),
                              delivery->body().size());
            auto acked = delivery->ack();
            EXPECT_TRUE(acked) << acked.error();
        }
        EXPECT_THAT(seen, ElementsAre("one", "two", "three"));
        // The acknowledgements crossed the TLS connection: nothing waits for one, nothing is
        // left in the queue, while the consumer is still open.
        std::string listed;
        for (int i = 0; i < 50; ++i) {
            listed = ctl("list_queues name messages_ready messages_unacknowledged");
            if (listed.find(fmt::format("{}\t0\t0", q)) != std::string::npos)
                break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_THAT(listed, HasSubstr(fmt::format("{}\t0\t0", q)));
        consumer->stop();
        co_await drop(names(q, d));
    });
}

TEST_F(TlsBroker, RefusesACertificateThatFailsVerification) {
    struct Case {
        const char* name;
        const char* trusted_ca; // SSL_CERT_FILE; nullptr leaves only the system's authorities
        const char* host;
        const char* failure;
    };
    const Case cases[] = {
        {"signed by an authority the client does not trust", nullptr, "localhost",
         "SSL peer cert verification failed"},
        // The certificate names localhost, not the address.
        {"issued for another host name", ca_.c_str(), "127.0.0.1",
         "SSL hostname verification failed"},
    };
    const ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv trust("SSL_CERT_FILE", c.trusted_ca);
        log_.clear();
        run([&]() -> asio::awaitable<void> {
            RabbitMQPoolConfig config{tls_url(c.host, "s3cret-pw"), 1};
            auto p = co_await RabbitMQPool::create(config);
            EXPECT_FALSE(p);
            if (p)
                co_return;
            const auto message = p.error().message();
            EXPECT_THAT(message, HasSubstr(fmt::format(
                                     "RabbitMQ error: Failed to connect: could not open socket "
                                     "to {}:{}: {}",
                                     c.host, port_, c.failure)));
            EXPECT_THAT(message, Not(HasSubstr(std::string("s3cret-pw"))));
            EXPECT_THAT(log(), Not(HasSubstr(std::string("s3cret-pw"))));
        });
        ioc_.restart();
    }
}

} // namespace
} // namespace larkspire::common
