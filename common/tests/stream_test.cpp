// Streams on the real broker (AMQP_URL): set up once and then used as they stand, bound to the
// exchange, read from every kind of start by any number of consumers, each delivery with its
// offset.
#include "broker_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <chrono>

namespace larkspire::common {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The offsets and bodies a consumer delivers within `wait`, acknowledging each (the credit a
// stream needs to go on).
struct Read {
    std::vector<std::int64_t> offsets;
    std::vector<std::string> bodies;
};

asio::awaitable<Read> read_for(Consumer& consumer, std::chrono::milliseconds wait) {
    Read read;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        while (auto event = consumer.try_next()) {
            auto* d = std::get_if<Delivery>(&*event);
            if (!d)
                co_return read;
            read.offsets.push_back(d->stream_offset().value_or(-1));
            read.bodies.emplace_back(reinterpret_cast<const char*>(d->body().data()),
                                     d->body().size());
            EXPECT_TRUE(d->ack());
        }
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return read;
}

asio::awaitable<void>
publish(RabbitMQPool& p, std::string exchange, std::string key, int from, int to) {
    auto ch = co_await p.get_healthy_channel();
    EXPECT_TRUE(ch);
    for (int i = from; i < to; ++i) {
        auto sent = co_await ch->publish(exchange, key, bytes(fmt::format("m{}", i)));
        EXPECT_TRUE(sent);
    }
}

class Stream : public Broker {
  protected:
    void SetUp() override {
        Broker::SetUp();
        if (IsSkipped())
            return;
        need_node();
    }
};

TEST_F(Stream, IsDeclaredOnceBoundAndThenUsedAsItStands) {
    const auto s = unique("stream");
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        StreamRetention day;
        auto r = co_await p->setup_stream(s, EVALUATED, day);
        EXPECT_TRUE(r && *r) << r.error();
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Declared stream {} (max age 86400s)", s)));
        EXPECT_THAT(ctl("list_queues name type durable arguments"),
                    HasSubstr(fmt::format("{}\tstream\ttrue\t", s)));
        EXPECT_THAT(ctl("list_queues name arguments"), HasSubstr("{\"x-max-age\",\"86400s\"}"));
        EXPECT_THAT(ctl("list_bindings source_name destination_name"),
                    HasSubstr(fmt::format("{}\t{}", EVALUATED, s)));

        // Another monitor's retention does not matter: the stream is used as it stands.
        StreamRetention hour{3600, 1'000'000, 0};
        r = co_await p->setup_stream(s, EVALUATED, hour);
        EXPECT_TRUE(r && !*r) << r.error();
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Using stream {} as it stands", s)));
        EXPECT_THAT(ctl("list_queues name arguments"), Not(HasSubstr("3600s")));

        // An unknown exchange is refused before anything is declared.
        const auto other = unique("stream");
        r = co_await p->setup_stream(other, "larkspire.not-known", day);
        EXPECT_FALSE(r);
        EXPECT_THAT(ctl("list_queues name"), Not(HasSubstr(other)));
        co_await drop(names(s));
    });
}

TEST_F(Stream, ReadsFromEveryKindOfStartWithTheOffsetOfEachDelivery) {
    const auto s = unique("stream");
    run([&]() -> asio::awaitable<void> {
        auto p = co_await pool();
        StreamRetention day;
        auto r = co_await p->setup_stream(s, EVALUATED, day);
        EXPECT_TRUE(r) << r.error();
        const auto before = std::chrono::system_clock::now() - std::chrono::seconds(60);
        co_await publish(*p, "", s, 0, 5);

        // A prefetch of 2: the acknowledgements give the credit for the rest.
        using K = StreamOffset::Kind;
        struct Start {
            std::string_view name;
            StreamOffset from;
        };
        const Start starts[] = {
            {"first", {K::First, 0}},
            {"timestamp", {K::Timestamp, std::chrono::system_clock::to_time_t(before)}},
        };
        for (const auto& [name, from] : starts) {
            auto c = co_await p->consume_stream(s, "vt-stream", 2, from);
            EXPECT_TRUE(c) << name << ": " << c.error();
            if (!c)
                co_return;
            auto read = co_await read_for(*c, 1500ms);
            EXPECT_THAT(read.offsets, ElementsAre(0, 1, 2, 3, 4)) << name;
            EXPECT_THAT(read.bodies, ElementsAre("m0", "m1", "m2", "m3", "m4")) << name;
        }

        // From an offset: the broker may start at the beginning of the chunk that holds it;
        // every delivery says where it is.
        auto at = co_await p->consume_stream(s, "vt-stream", 10, {K::Offset, 3});
        EXPECT_TRUE(at);
        auto read = co_await read_for(*at, 1500ms);
        EXPECT_FALSE(read.offsets.empty());
        if (!read.offsets.empty())
            EXPECT_EQ(read.offsets.back(), 4);
        for (std::size_t i = 0; i < read.offsets.size(); ++i)
            EXPECT_EQ(read.bodies[i], fmt::format("m{}", read.offsets[i])) << "delivery " << i;

        // From the next message: only what is written after, through the exchange; two readers
        // at once each get all of it.
        auto next = co_await p->consume_stream(s, "vt-stream", 10, {K::Next, 0});
        auto second = co_await p->consume_stream(s, "vt-stream", 10, {K::Next, 0});
        EXPECT_TRUE(next && second);
        co_await publish(*p, EVALUATED, "", 5, 7);
        const std::vector<std::int64_t> new_ones{5, 6};
        auto first_reader = co_await read_for(*next, 1500ms);
        auto second_reader = co_await read_for(*second, 300ms);
        EXPECT_EQ(first_reader.offsets, new_ones);
        EXPECT_EQ(second_reader.offsets, new_ones);
        EXPECT_THAT(log(), HasSubstr(fmt::format("I Started reading stream {} from offset 3", s)));
        co_await drop(names(s));
    });
}

} // namespace
} // namespace larkspire::common
