#include <larkspire/common/error.hpp>

#include <gtest/gtest.h>

#include <system_error>

namespace larkspire::common {
namespace {

TEST(LarkSpireError, RendersEachVariantWithItsPrefix) {
    using E = LarkSpireError;
    struct Case {
        E error;
        const char* rendering;
    };
    const Case cases[] = {
        {E::config("bad key"), "Configuration error: bad key"},
        {E::rabbitmq("Failed to connect: a socket error occurred"),
         "RabbitMQ error: Failed to connect: a socket error occurred"},
        {E::websocket("closed"), "WebSocket error: closed"},
        {E::serialization({"missing field `symbol`"}), "Serialization error: missing field `symbol`"},
        {E::toml({"expected '=' at line 3, column 5"}),
         "TOML parse error: expected '=' at line 3, column 5"},
        {E::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "IO error: No such file or directory"},
        {E::async("task panicked"), "Async error: task panicked"},
        {E::health_check("no heartbeat"), "Health check failed: no heartbeat"},
        {E::processing("bad body"), "Message processing error: bad body"},
        {E::channel(""), "Channel error: "},
        {E::other("?"), "Unknown error: ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rendering);
        EXPECT_EQ(c.error.message(), c.rendering);
    }
}

TEST(LarkSpireError, OnlyWrappingVariantsReportACause) {
    const auto io = LarkSpireError::io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.cause(), "Permission denied");
    EXPECT_EQ(chain_messages(io),
              (std::vector<std::string>{"IO error: Permission denied", "Permission denied"}));
    EXPECT_EQ(LarkSpireError::toml({"x"}).cause(), "x");
    EXPECT_EQ(LarkSpireError::serialization({"y"}).cause(), "y");
    EXPECT_FALSE(LarkSpireError::other("anything").cause());
    EXPECT_EQ(chain_messages(LarkSpireError::rabbitmq("boom")),
              std::vector<std::string>{"RabbitMQ error: boom"});
}

TEST(LarkSpireError, DebugFormNamesTheVariant) {
    EXPECT_EQ(LarkSpireError::rabbitmq("x").debug_string(), "RabbitMQError(\"x\")");
    EXPECT_EQ(LarkSpireError::channel("").debug_string(), "ChannelError(\"\")");
}

// A broker refusal's reply code rides with the error through a wrapping, and the texts a user
// reads do not change with it.
TEST(LarkSpireError, ReplyCodeTravelsWithoutChangingTheText) {
    const auto inner = LarkSpireError::rabbitmq("Failed to create channel: NOT_FOUND - x", 404);
    EXPECT_EQ(inner.reply_code(), 404);
    EXPECT_EQ(inner.message(), "RabbitMQ error: Failed to create channel: NOT_FOUND - x");
    const auto outer = inner.rewrap_rabbitmq("Failed to create replacement channel for slot 0: " + inner.message());
    EXPECT_EQ(outer.reply_code(), 404);
    EXPECT_EQ(outer.message(), "RabbitMQ error: Failed to create replacement channel for slot 0: "
                               "RabbitMQ error: Failed to create channel: NOT_FOUND - x");
    EXPECT_EQ(LarkSpireError::rabbitmq("NOT_FOUND in a text alone").reply_code(), 0);
}

} // namespace
} // namespace larkspire::common
