// The channel table without a broker: frames in, actions out, for every path a connection's
// channels take (replies, deliveries, closes from either side, a cancelled consumer, the end of
// the connection).
#include "channel_table.hpp"
#include "rabbitmq_c.hpp"

#include <larkspire/common/rabbitmq.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace larkspire::common::detail {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A consumer that is never called: the table only names it in its actions.
struct Sink final : DeliverySink {
    void on_delivery(IncomingDelivery) override {}
    void on_error(std::string) override {}
    void on_end() override {}
};

std::string body_text(const std::vector<std::byte>& body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// One line per action, so that a test reads as the list of what the connection does.
std::vector<std::string> describe(const std::vector<Action>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
        if (const auto* c = std::get_if<action::CompleteReply>(&a))
            out.push_back(fmt::format("complete {} ({} messages, {} consumers)", c->ticket,
                                      c->reply.message_count, c->reply.consumer_count));
        else if (const auto* f = std::get_if<action::FailReply>(&a))
            out.push_back(
                fmt::format("fail {}: {} {}", f->ticket, f->error.reply_code, f->error.text));
        else if (const auto* d = std::get_if<action::Deliver>(&a))
            out.push_back(fmt::format(
                "deliver {} '{}' offset {} time {}", d->delivery.delivery_tag,
                body_text(d->delivery.body),
                d->delivery.stream_offset ? std::to_string(*d->delivery.stream_offset) : "-",
                d->delivery.timestamp ? std::to_string(*d->delivery.timestamp) : "-"));
        else if (std::holds_alternative<action::EndConsumer>(a))
            out.push_back("end consumer");
        else if (const auto* e = std::get_if<action::FailConsumer>(&a))
            out.push_back("fail consumer: " + e->text);
        else if (const auto* ch = std::get_if<action::AnswerChannelClose>(&a))
            out.push_back(fmt::format("answer channel {} close", ch->channel));
        else if (std::holds_alternative<action::AnswerConnectionClose>(a))
            out.push_back("answer connection close");
        else if (const auto* l = std::get_if<action::LoseConnection>(&a))
            out.push_back(
                fmt::format("lose connection: {} {}", l->error.reply_code, l->error.text));
    }
    return out;
}

frame::Body body(std::string_view text) {
    return {{reinterpret_cast<const std::byte*>(text.data()), text.size()}};
}

frame::Method method(std::uint32_t id, std::uint32_t messages = 0, std::uint32_t consumers = 0) {
    return {id, {messages, consumers}};
}

// A table with one open channel (1) and a sink on it; `feed` gives the actions of a frame.
class Table : public testing::Test {
  protected:
    Table() {
        const auto id = table.open();
        EXPECT_EQ(id, 1);
        table.set_sink(1, sink);
    }

    std::vector<std::string> feed(const Frame& f, std::uint16_t channel = 1) {
        std::vector<Action> out;
        table.on_frame(channel, f, out);
        return describe(out);
    }

    ChannelTable table{0};
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

TEST(ChannelTable, NumbersGoRoundAndRunOut) {
    ChannelTable table(3);
    EXPECT_EQ(table.open(), 1);
    EXPECT_EQ(table.open(), 2);
    EXPECT_EQ(table.open(), 3);
    EXPECT_EQ(table.open(), std::nullopt);
    std::vector<Action> out;
    EXPECT_FALSE(table.release(2, false, out));
    // The freed number comes back only after the others were passed over.
    EXPECT_EQ(table.open(), 2);
    EXPECT_EQ(table.unusable(4), "channel is closed");
    EXPECT_EQ(table.unusable(2), std::nullopt);
}

TEST_F(Table, RepliesCompleteTheirCallersInOrder) {
    table.expect(1, AMQP_QUEUE_DECLARE_OK_METHOD, 7);
    table.expect(1, AMQP_QUEUE_BIND_OK_METHOD, 8);
    // A reply nobody waits for first (or out of turn) completes nobody.
    EXPECT_THAT(feed(method(AMQP_QUEUE_BIND_OK_METHOD)), IsEmpty());
    EXPECT_THAT(feed(method(AMQP_QUEUE_DECLARE_OK_METHOD, 3, 1)),
                ElementsAre("complete 7 (3 messages, 1 consumers)"));
    EXPECT_THAT(feed(method(AMQP_QUEUE_BIND_OK_METHOD)),
                ElementsAre("complete 8 (0 messages, 0 consumers)"));
    EXPECT_THAT(feed(method(AMQP_QUEUE_BIND_OK_METHOD)), IsEmpty());
    // Frames for a channel without an entry, and heartbeats, ask for nothing.
    EXPECT_THAT(feed(method(AMQP_QUEUE_BIND_OK_METHOD), 9), IsEmpty());
    EXPECT_THAT(feed(frame::Heartbeat{}), IsEmpty());
}

TEST_F(Table, PublishConfirmsSettleTheirPublishersAloneOrTogether) {
    for (Ticket t = 11; t <= 15; ++t)
        table.expect_confirm(1, t); // messages 1 to 5 of the channel
    EXPECT_THAT(feed(frame::PublishConfirm{2, false, true}),
                ElementsAre("complete 12 (0 messages, 0 consumers)"));
    EXPECT_THAT(feed(frame::PublishConfirm{3, true, true}),
                ElementsAre("complete 11 (0 messages, 0 consumers)",
                            "complete 13 (0 messages, 0 consumers)"));
    EXPECT_THAT(feed(frame::PublishConfirm{4, false, false}),
                ElementsAre("fail 14: 0 the broker refused the message"));
    EXPECT_THAT(feed(frame::PublishConfirm{4, false, true}), IsEmpty()); // settled once
    // The last one goes with the channel.
    EXPECT_THAT(feed(frame::ChannelClose{406, "PRECONDITION_FAILED - x"}),
                ElementsAre("answer channel 1 close", "fail 15: 406 PRECONDITION_FAILED - x",
                            "fail consumer: PRECONDITION_FAILED - x"));
}

TEST_F(Table, DeliveriesAreAssembledFromTheirFrames) {
    EXPECT_THAT(feed(frame::Deliver{41}), IsEmpty());
    EXPECT_THAT(feed(frame::Header{11, 1234, 1700000000, {}}), IsEmpty());
    EXPECT_THAT(feed(body("hello ")), IsEmpty());
    EXPECT_THAT(feed(body("world")), ElementsAre("deliver 41 'hello world' offset 1234 time "
                                                 "1700000000"));
    // An empty body is complete with its header; a delivery without properties has none.
    feed(frame::Deliver{42});
    EXPECT_THAT(feed(frame::Header{0, {}, {}, {}}), ElementsAre("deliver 42 '' offset - time -"));
    // Content frames that follow no deliver method are dropped.
    EXPECT_THAT(feed(frame::Header{3, {}, {}, {}}), IsEmpty());
    EXPECT_THAT(feed(body("abc")), IsEmpty());
}

// A body is kept with room after it, so that the JSON reader reads it where it lies.
TEST_F(Table, ABodyHasRoomAfterItsEnd) {
    std::vector<Action> out;
    table.on_frame(1, frame::Deliver{7}, out);
    table.on_frame(1, frame::Header{5, {}, {}, {}}, out);
    table.on_frame(1, body("ab"), out);
    table.on_frame(1, body("cde"), out);
    ASSERT_EQ(out.size(), 1u);
    const auto& delivered = std::get<action::Deliver>(out[0]).delivery.body;
    EXPECT_EQ(body_text(delivered), "abcde");
    EXPECT_GE(delivered.capacity() - delivered.size(), BODY_PADDING);
}

TEST_F(Table, DeliveriesWithoutAConsumerAreDropped) {
    table.clear_sink(1, sink.get());
    feed(frame::Deliver{1});
    feed(frame::Header{1, {}, {}, {}});
    EXPECT_THAT(feed(body("x")), IsEmpty());
    // clear_sink leaves a sink that is no longer the channel's alone.
    auto other = std::make_shared<Sink>();
    table.set_sink(1, other);
    table.clear_sink(1, sink.get());
    feed(frame::Deliver{2});
    feed(frame::Header{1, {}, {}, {}});
    EXPECT_THAT(feed(body("y")), ElementsAre("deliver 2 'y' offset - time -"));
}

TEST_F(Table, TheBrokersChannelCloseFailsEveryoneOnTheChannel) {
    table.expect(1, AMQP_BASIC_CONSUME_OK_METHOD, 3);
    feed(frame::Deliver{5}); // half a delivery is lost with the channel
    EXPECT_THAT(feed(frame::ChannelClose{404, "NOT_FOUND - no queue 'q'"}),
                ElementsAre("answer channel 1 close", "fail 3: 404 NOT_FOUND - no queue 'q'",
                            "fail consumer: NOT_FOUND - no queue 'q'"));
    EXPECT_EQ(table.unusable(1), "channel is closed: NOT_FOUND - no queue 'q'");
    EXPECT_THAT(feed(frame::Header{1, {}, {}, {}}), IsEmpty());
    EXPECT_THAT(feed(body("x")), IsEmpty());
    // Its handle, released later, sends no close of its own.
    std::vector<Action> out;
    EXPECT_FALSE(table.release(1, true, out));
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(Table, OurCloseWaitsForItsCloseOkAndDropsEverythingElse) {
    std::vector<Action> out;
    table.expect(1, AMQP_QUEUE_DECLARE_OK_METHOD, 4);
    EXPECT_TRUE(table.release(1, true, out));
    // A caller still waiting when its handle goes is told, not left hanging.
    EXPECT_THAT(describe(out), ElementsAre("fail 4: 0 channel is closed"));
    EXPECT_EQ(table.unusable(1), "channel is closed");
    feed(frame::Deliver{6});
    feed(frame::Header{1, {}, {}, {}});
    EXPECT_THAT(feed(body("x")), IsEmpty());
    EXPECT_THAT(feed(method(AMQP_QUEUE_DECLARE_OK_METHOD)), IsEmpty());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_THAT(feed(frame::ChannelCloseOk{}), IsEmpty());
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(Table, TheBrokersCloseCrossingOursIsAnsweredAndEndsTheChannel) {
    std::vector<Action> out;
    EXPECT_TRUE(table.release(1, true, out));
    EXPECT_THAT(feed(frame::ChannelClose{406, "PRECONDITION_FAILED - x"}),
                ElementsAre("answer channel 1 close"));
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(Table, AReleaseOnADeadConnectionForgetsTheChannel) {
    std::vector<Action> out;
    EXPECT_FALSE(table.release(1, false, out));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.release(1, true, out)); // twice, or unknown: nothing to do
}

TEST_F(Table, ACancelledConsumerEndsOnceAndGetsNothingMore) {
    EXPECT_THAT(feed(frame::Cancel{}), ElementsAre("end consumer"));
    EXPECT_THAT(feed(frame::Cancel{}), IsEmpty());
    feed(frame::Deliver{1});
    feed(frame::Header{1, {}, {}, {}});
    EXPECT_THAT(feed(body("x")), IsEmpty());
    // The channel itself stays open.
    EXPECT_EQ(table.unusable(1), std::nullopt);
}

TEST_F(Table, TheBrokersConnectionCloseIsAnsweredAndLosesTheConnection) {
    EXPECT_THAT(feed(frame::ConnectionClose{320, "CONNECTION_FORCED - shutdown"}, 0),
                ElementsAre("answer connection close",
                            "lose connection: 320 CONNECTION_FORCED - shutdown"));
}

TEST_F(Table, OurConnectionCloseCompletesWithItsCloseOk) {
    table.expect(0, AMQP_CONNECTION_CLOSE_OK_METHOD, 9);
    EXPECT_THAT(feed(frame::ConnectionCloseOk{}, 0),
                ElementsAre("complete 9 (0 messages, 0 consumers)",
                            "lose connection: 0 connection closed"));
}

TEST_F(Table, ALostConnectionFailsEveryCallerAndConsumer) {
    ASSERT_EQ(table.open(), 2);
    table.expect(1, AMQP_QUEUE_BIND_OK_METHOD, 1);
    table.expect(2, AMQP_BASIC_QOS_OK_METHOD, 2);
    table.expect(0, AMQP_CONNECTION_CLOSE_OK_METHOD, 3);
    std::vector<Action> out;
    table.lose(AmqpError("a socket error occurred", 0), out);
    EXPECT_THAT(describe(out), ElementsAre("fail 3: 0 a socket error occurred",
                                           "fail 1: 0 a socket error occurred",
                                           "fail consumer: a socket error occurred",
                                           "fail 2: 0 a socket error occurred"));
    EXPECT_EQ(table.size(), 0u);
    out.clear();
    table.lose(AmqpError("again"), out);
    EXPECT_THAT(out, IsEmpty());
}

} // namespace
} // namespace larkspire::common::detail
