#include <vantorel/tui/app/startup.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vantorel::tui {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(ApplyOverrides, ReplacesOnlyWhatWasGiven) {
    core::Config c;
    c.display.display_mode = core::DisplayMode::Compact;
    apply_overrides(c, Args{});
    EXPECT_EQ(c.display.display_mode, core::DisplayMode::Compact);
    EXPECT_EQ(c.display.display_lines, 3u);
    EXPECT_FALSE(c.display.notify);

    Args a;
    a.rabbitmq_url = "amqp://h/";
    a.tier = "a";
    a.lines = 7;
    a.standard = true;
    a.consumer_name = "desk2";
    a.notify = true;
    a.address_order = core::AddressOrder::Shuffled;
    apply_overrides(c, a);
    EXPECT_TRUE(c.display.notify);
    EXPECT_EQ(c.rabbitmq.address_order, core::AddressOrder::Shuffled);
    EXPECT_EQ(c.rabbitmq.consumer_name, "desk2");
    EXPECT_EQ(c.rabbitmq.url, "amqp://h/");
    EXPECT_EQ(c.display.min_tier, "a");
    EXPECT_EQ(c.min_quality_tier(), larkspire::types::QualityTier::A);
    EXPECT_EQ(c.display.display_lines, 7u);
    EXPECT_EQ(c.display.display_mode, core::DisplayMode::Standard);
}

// A consumer name from the command line or the environment is checked against the configured
// exchange; the file's own value was checked when it was read.
TEST(CheckOverrides, RefusesAConsumerNameTheBrokerCannotTake) {
    core::Config c;
    c.rabbitmq.url = "amqp://h/";
    Args a;
    EXPECT_TRUE(check_overrides(c, a));
    a.consumer_name = "desk2";
    EXPECT_TRUE(check_overrides(c, a));
    const std::pair<std::string, const char*> refused[] = {
        {"", "it is empty"},
        {"desk\n2", "it holds a control character at byte 5"},
        {std::string(214, 'x'),
         "it is 214 bytes long, and with the exchange `larkspire.alerts.evaluated` at most 213"},
    };
    for (const auto& [name, cause] : refused) {
        a.consumer_name = name;
        const auto checked = check_overrides(c, a);
        ASSERT_FALSE(checked) << cause;
        EXPECT_EQ(checked.error().error.message(),
                  "Invalid consumer name (--consumer-name or VANTOREL_CONSUMER_NAME)");
        EXPECT_THAT(checked.error().error.report(), HasSubstr(cause));
        EXPECT_EQ(checked.error().status, BAD_OPTION_STATUS);
    }
}

// A back-fill from a time of today that the clocks skipped starts when they went forward, and the
// checks hand on what to tell the user.
TEST(CheckOverrides, ABackFillFromASkippedTimeStartsWhenTheClocksWentForward) {
    const char* before = std::getenv("TZ");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1); // 9 March 2025: 02:00 EST to 03:00 EDT
    ::tzset();
    core::Config c;
    c.rabbitmq.url = "amqp://h/";
    Args a;
    a.stream = true;
    a.since = "02:30";
    apply_overrides(c, a);
    const auto now = std::chrono::system_clock::from_time_t(1741521600); // 08:00 EDT
    auto checked = check_overrides(c, a, now);
    ASSERT_TRUE(checked) << checked.error().error.report();
    EXPECT_EQ(checked->since, std::chrono::system_clock::from_time_t(1741503600)); // 03:00 EDT
    EXPECT_EQ(checked->since_note, "02:30:00 did not happen today: the clocks went forward at "
                                   "02:00:00 to 03:00:00; starting from then");
    a.since = "07:30";
    apply_overrides(c, a);
    checked = check_overrides(c, a, now);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->since, std::chrono::system_clock::from_time_t(1741519800));
    EXPECT_EQ(checked->since_note, "");
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

struct SourceCase {
    const char* name;
    std::optional<std::string> arg_url, config_url, arg_key, config_key;
    std::optional<std::string> connection_url;
    std::string banner_line;
};

TEST(ResolveSource, KeyJoinsTheQueryAndNeverShows) {
    const SourceCase cases[] = {
        {"NoUrlUsesBroker", {}, {}, "k", {}, {}, "Connection: RabbitMQ (amqp://g:****@h/)\n"},
        {"KeyAddsQuery",
         "ws://h/p",
         {},
         "s3cr3t",
         {},
         "ws://h/p?api_key=s3cr3t",
         "Connection: WebSocket (ws://h/p (with auth))\n"},
        {"KeyJoinsQuery",
         "ws://h/p?x=1",
         {},
         "s3cr3t",
         {},
         "ws://h/p?x=1&api_key=s3cr3t",
         "Connection: WebSocket (ws://h/p (with auth))\n"},
        {"EmptyKeyLeavesUrl",
         "ws://h/p",
         {},
         "",
         {},
         "ws://h/p",
         "Connection: WebSocket (ws://h/p (with auth))\n"},
        // Without a key of ours, the query may still hold one (or a token of another name).
        {"NoKeyHidesTheQuery",
         "ws://h/p?api_key=s3cr3t&x=1",
         {},
         {},
         {},
         "ws://h/p?api_key=s3cr3t&x=1",
         "Connection: WebSocket (ws://h/p?***)\n"},
        {"NoKeyNoQuery",
         "ws://u:s3cr3t@h/p",
         {},
         {},
         {},
         "ws://u:s3cr3t@h/p",
         "Connection: WebSocket (ws://u:****@h/p)\n"},
        {"ConfigUrlAndKey",
         {},
         "wss://h/a",
         {},
         "s3cr3t",
         "wss://h/a?api_key=s3cr3t",
         "Connection: WebSocket (wss://h/a (with auth))\n"},
        {"KeyAndPasswordInUrl",
         "wss://u:s3cr3t@h/a",
         {},
         "k",
         {},
         "wss://u:s3cr3t@h/a?api_key=k",
         "Connection: WebSocket (wss://u:****@h/a (with auth))\n"},
        {"ArgumentWinsOverConfig", "ws://arg/", "ws://cfg/", "s3cr3t", "other",
         "ws://arg/?api_key=s3cr3t", "Connection: WebSocket (ws://arg/ (with auth))\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Args a;
        a.config = "v.toml";
        a.websocket_url = c.arg_url;
        a.api_key = c.arg_key;
        core::Config config;
        config.rabbitmq.url = "amqp://g:pw@h/";
        config.connection.websocket_url = c.config_url;
        config.connection.api_key = c.config_key;
        const auto source = resolve_source(a, config);
        EXPECT_EQ(source.websocket_url, c.connection_url);
        const auto text = banner(a, config, source);
        EXPECT_EQ(text, "Starting Vantorel\nConfig: v.toml\n" + c.banner_line + "\n");
        EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
    }
}

// The legend names the configured exchange, or the server by its scheme, host, port and path:
// never the user information, the key in the query, or a fragment.
TEST(MonitoredName, NamesTheExchangeOrTheServerWithoutCredentialsOrQuery) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "nyse.alerts.evaluated"},
        {"ws://127.0.0.1:8080/api/ws/alerts", "ws://127.0.0.1:8080/api/ws/alerts"},
        {"wss://u:s3cr3t@alerts.example:8443/a/b?x=1#top", "wss://alerts.example:8443/a/b"},
        {"ws://[::1]:8080/api/ws/alerts", "ws://[::1]:8080/api/ws/alerts"},
        {"ws://h", "ws://h"},
        {"not a URL s3cr3t", "a WebSocket server"},
    };
    for (const auto& [url, name] : cases) {
        SCOPED_TRACE(name);
        Args a;
        a.websocket_url = url;
        a.api_key = "s3cr3t";
        core::Config config;
        config.rabbitmq.alerts_exchange = "nyse.alerts.evaluated";
        EXPECT_EQ(monitored_name(config, resolve_source(a, config)), name);
    }
}

// The consumer name shows when it is not the default, and only for the broker.
TEST(Banner, NamesAConsumerNameOtherThanTheDefault) {
    Args a;
    a.config = "v.toml";
    core::Config config;
    config.rabbitmq.url = "amqp://h/";
    EXPECT_THAT(banner(a, config, resolve_source(a, config)), Not(HasSubstr("Consumer name")));
    config.rabbitmq.consumer_name = "desk2";
    EXPECT_EQ(banner(a, config, resolve_source(a, config)),
              "Starting Vantorel\nConfig: v.toml\nConnection: RabbitMQ (amqp://h/)\nConsumer name: "
              "desk2\n\n");
    a.websocket_url = "ws://h/";
    EXPECT_THAT(banner(a, config, resolve_source(a, config)), Not(HasSubstr("Consumer name")));
}

} // namespace
} // namespace vantorel::tui
