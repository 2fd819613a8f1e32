#include <larkspire/common/error.hpp>

#include <gtest/gtest.h>

namespace larkspire::common {
namespace {

TEST(LarkSpireError, RendersItsPrefixAndText) {
    const auto e = LarkSpireError::rabbitmq("Failed to connect: a socket error occurred");
    EXPECT_EQ(e.message(), "RabbitMQ error: Failed to connect: a socket error occurred");
    EXPECT_EQ(chain_messages(e), std::vector<std::string>{e.message()});
    EXPECT_EQ(LarkSpireError().message(), "Unknown error: ");
    EXPECT_EQ(LarkSpireError::rabbitmq("x").debug_string(), "RabbitMQError(\"x\")");
}

// A broker refusal's reply code rides with the error through a wrapping, and the texts a user
// reads do not change with it.
TEST(LarkSpireError, ReplyCodeTravelsWithoutChangingTheText) {
    const auto inner = LarkSpireError::rabbitmq("Failed to create channel: NOT_FOUND - x", 404);
    EXPECT_EQ(inner.reply_code(), 404);
    EXPECT_EQ(inner.message(), "RabbitMQ error: Failed to create channel: NOT_FOUND - x");
    const auto outer = inner.rewrap_rabbitmq("Failed to create replacement channel for slot 0: " +
                                             inner.message());
    EXPECT_EQ(outer.reply_code(), 404);
    EXPECT_EQ(outer.message(), "RabbitMQ error: Failed to create replacement channel for slot 0: "
                               "RabbitMQ error: Failed to create channel: NOT_FOUND - x");
    EXPECT_EQ(LarkSpireError::rabbitmq("NOT_FOUND in a text alone").reply_code(), 0);
}

} // namespace
} // namespace larkspire::common
