// The choice of a monitor's queue without a broker: every answer the broker can give at each
// step, with the step that follows and the lines it logs.
#include "queue_choice.hpp"

#include <larkspire/common/rabbitmq.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspire::common::detail {
namespace {

using Step = QueueChoice::Step;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr auto EXCHANGE = "larkspire.alerts.evaluated";

QueueChoice choice(std::vector<std::string> drop = {}, std::uint32_t max_attempts = 3) {
    return QueueChoice(EXCHANGE, "vantorel-desk", max_attempts, std::move(drop), 5000);
}

AmqpResult<QueueDeclareOk> exists(std::uint32_t messages, std::uint32_t consumers) {
    return QueueDeclareOk{messages, consumers};
}
AmqpResult<QueueDeclareOk> absent() {
    return failure<QueueDeclareOk>(AmqpError("NOT_FOUND - no queue", 404));
}
Result<void> ok() { return {}; }
Result<void> refused(std::string text, std::uint16_t code) {
    return Result<void>(boost::system::in_place_error,
                        LarkSpireError::rabbitmq(std::move(text), code));
}

std::vector<std::string> lines(const QueueChoice::Decision& d) {
    std::vector<std::string> out;
    for (const auto& l : d.log)
        out.push_back(fmt::format("{} {}", spdlog::level::to_short_c_str(l.level), l.text));
    return out;
}

TEST(QueueChoice, AFreeNameIsDeclaredBoundAndTaken) {
    auto c = choice();
    EXPECT_EQ(c.start().step, Step::Probe);
    EXPECT_EQ(c.queue(), "larkspire.alerts.evaluated.vantorel-desk");
    EXPECT_EQ(c.dlq(), "larkspire.alerts.evaluated.vantorel-desk.dlq");
    auto d = c.probed(absent());
    EXPECT_EQ(d.step, Step::Declare);
    EXPECT_THAT(lines(d), IsEmpty());
    EXPECT_EQ(c.declared(ok()).step, Step::Bind);
    d = c.bound(ok());
    EXPECT_EQ(d.step, Step::Take);
    EXPECT_THAT(lines(d), ElementsAre("I Created new queue "
                                      "'larkspire.alerts.evaluated.vantorel-desk' for consumer "
                                      "'vantorel-desk' (message TTL: 5000ms)"));
}

TEST(QueueChoice, AnIdleQueueIsTakenAsItStands) {
    auto c = choice();
    auto d = c.probed(exists(25, 0));
    EXPECT_EQ(d.step, Step::Declare);
    EXPECT_THAT(lines(d),
                ElementsAre("I Found available queue 'larkspire.alerts.evaluated.vantorel-desk' "
                            "(exists, 0 consumers) - ensuring queue/DLQ config is current"));
    EXPECT_EQ(c.declared(ok()).step, Step::Bind);
    d = c.bound(ok());
    EXPECT_EQ(d.step, Step::Take);
    EXPECT_THAT(lines(d), IsEmpty());
}

TEST(QueueChoice, BusyNamesAreSkippedUntilTheAttemptsRunOut) {
    auto c = choice({}, 3);
    auto d = c.probed(exists(0, 1));
    EXPECT_EQ(d.step, Step::Probe);
    EXPECT_THAT(lines(d), ElementsAre("D Queue 'larkspire.alerts.evaluated.vantorel-desk' has 1 "
                                      "active consumers, trying next"));
    EXPECT_EQ(c.queue(), "larkspire.alerts.evaluated.vantorel-desk-1");
    EXPECT_EQ(c.probed(exists(0, 2)).step, Step::Probe);
    EXPECT_EQ(c.queue(), "larkspire.alerts.evaluated.vantorel-desk-2");
    d = c.probed(exists(0, 1));
    EXPECT_EQ(d.step, Step::Fail);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->message(), "RabbitMQ error: Could not find available queue after 3 "
                                  "attempts (base: vantorel-desk)");
    EXPECT_TRUE(is(d.error->reply_code(), ReplyCode::resource_locked));
}

TEST(QueueChoice, AQueueOnANodeThatIsDownPassesToTheNextName) {
    auto c = choice();
    EXPECT_EQ(c.probed(absent()).step, Step::Declare);
    auto d = c.declared(refused("Failed to declare queue q: NOT_FOUND - home node down", 404));
    EXPECT_EQ(d.step, Step::Probe);
    EXPECT_THAT(lines(d), ElementsAre("I Queue 'larkspire.alerts.evaluated.vantorel-desk' is on a "
                                      "node that is down or unreachable, trying next (RabbitMQ "
                                      "error: Failed to declare queue q: NOT_FOUND - home node "
                                      "down)"));
    EXPECT_EQ(c.queue(), "larkspire.alerts.evaluated.vantorel-desk-1");
    EXPECT_EQ(c.probed(absent()).step, Step::Declare);
    EXPECT_EQ(c.declared(ok()).step, Step::Bind);
    d = c.bound(ok());
    EXPECT_EQ(d.step, Step::Take);
    EXPECT_THAT(lines(d), ElementsAre(testing::HasSubstr("for consumer 'vantorel-desk-1'")));
}

// Refusals that no other name would mend end the choice, each with its error.
TEST(QueueChoice, OtherRefusalsFail) {
    {
        auto c = choice();
        auto d = c.probed(failure<QueueDeclareOk>(AmqpError("RESOURCE_LOCKED - exclusive", 405)));
        EXPECT_EQ(d.step, Step::Fail);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->message(), "RabbitMQ error: Failed to check queue "
                                      "'larkspire.alerts.evaluated.vantorel-desk': "
                                      "RESOURCE_LOCKED - exclusive");
        EXPECT_EQ(d.error->reply_code(), 405);
    }
    {
        auto c = choice();
        (void)c.probed(absent());
        auto d = c.declared(refused("Failed to declare queue q: ACCESS_REFUSED - no", 403));
        EXPECT_EQ(d.step, Step::Fail);
        EXPECT_EQ(d.error->message(), "RabbitMQ error: Failed to declare queue q: ACCESS_REFUSED - "
                                      "no");
    }
    {
        auto c = choice();
        (void)c.probed(absent());
        (void)c.declared(ok());
        auto d = c.bound(refused("Failed to bind queue q to exchange e: NOT_FOUND - x", 404));
        EXPECT_EQ(d.step, Step::Fail);
        EXPECT_EQ(d.error->reply_code(), 404);
    }
}

TEST(QueueChoice, AQueueLeftAtAMoveIsEmptiedBeforeItIsTakenAgain) {
    const std::string left = "larkspire.alerts.evaluated.vantorel-desk";
    auto c = choice({left});
    auto d = c.probed(exists(25, 0));
    EXPECT_EQ(d.step, Step::Purge);
    d = c.purged(std::uint32_t{25});
    EXPECT_EQ(d.step, Step::Declare);
    EXPECT_THAT(lines(d), ElementsAre("I Dropped 25 messages held by queue "
                                      "'larkspire.alerts.evaluated.vantorel-desk' since this "
                                      "monitor left it: copies of alerts shown since, or older "
                                      "ones"));
    EXPECT_EQ(c.declared(ok()).step, Step::Bind);
    EXPECT_EQ(c.bound(ok()).step, Step::Take);

    // Nothing to drop, or a queue not left: no purge.
    auto empty = choice({left});
    EXPECT_EQ(empty.probed(exists(0, 0)).step, Step::Declare);
    auto other = choice({left + "-1"});
    EXPECT_EQ(other.probed(exists(9, 0)).step, Step::Declare);
}

TEST(QueueChoice, ARefusedPurgeMovesOnOrFails) {
    const std::string left = "larkspire.alerts.evaluated.vantorel-desk";
    auto down = choice({left});
    (void)down.probed(exists(3, 0));
    auto d = down.purged(failure<std::uint32_t>(AmqpError("NOT_FOUND - home node down", 404)));
    EXPECT_EQ(d.step, Step::Probe);
    EXPECT_EQ(down.queue(), left + "-1");

    auto denied = choice({left});
    (void)denied.probed(exists(3, 0));
    d = denied.purged(failure<std::uint32_t>(AmqpError("ACCESS_REFUSED - no", 403)));
    EXPECT_EQ(d.step, Step::Fail);
    EXPECT_EQ(d.error->message(),
              "RabbitMQ error: Failed to empty queue 'larkspire.alerts.evaluated.vantorel-desk': "
              "ACCESS_REFUSED - no");
}

} // namespace
} // namespace larkspire::common::detail
