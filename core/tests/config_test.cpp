#include <vantorel/core/config.hpp>
#include <vantorel/core/setting_text.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fixtures.hpp>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <test_paths.hpp>
#include <vector>

namespace vantorel::core {
namespace {

using larkspire::types::QualityTier;
using testing::HasSubstr;

class ConfigFile : public testing::Test {
  protected:
    std::string write(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        return path_.string();
    }
    test::TempDir dir_{"config"};
    std::filesystem::path path_ = dir_ / "config.toml";
};

TEST_F(ConfigFile, TwoTableHeadersGiveEveryDefault) {
    auto r = Config::from_file(write("[agent]\n[display]\n"));
    ASSERT_TRUE(r) << r.error().report();
    const Config& c = r->config;
    EXPECT_EQ(c.agent.id, "vantorel-1");
    EXPECT_EQ(c.agent.log_level, "info");
    EXPECT_FALSE(c.connection.websocket_url);
    EXPECT_FALSE(c.connection.api_key);
    EXPECT_EQ(c.rabbitmq.url, "");
    EXPECT_EQ(c.rabbitmq.alerts_exchange, "larkspire.alerts.evaluated");
    EXPECT_EQ(c.rabbitmq.prefetch_count, 10);
    EXPECT_EQ(c.rabbitmq.consumer_name, "terminal");
    EXPECT_EQ(c.rabbitmq.queue_expires_ms, 86400000u);
    EXPECT_EQ(c.rabbitmq.heartbeat_seconds, 10u);
    EXPECT_EQ(c.connection.websocket_ping_seconds, 10u);
    EXPECT_EQ(c.display.max_alerts, 1000u);
    EXPECT_EQ(c.display.min_tier, "C");
    EXPECT_TRUE(c.display.audio_alerts);
    EXPECT_EQ(c.display.update_interval_ms, 500u);
    EXPECT_EQ(c.display.display_lines, 3u);
    EXPECT_EQ(c.display.display_mode, DisplayMode::Standard);
    EXPECT_FALSE(c.display.always_on_top);
    EXPECT_FALSE(c.display.notify);
    EXPECT_EQ(c.display.notify_style, NotifyStyle::Auto);
    EXPECT_EQ(c.display.notify_min_tier, QualityTier::A);
    EXPECT_TRUE(c.display.on_alert.empty());
    EXPECT_EQ(c.display.on_alert_min_tier, QualityTier::A);
}

TEST_F(ConfigFile, ReadsEveryKeyInAnyTomlForm) {
    auto r = Config::from_file(write(R"(
agent = { id = "desk-2", log_level = "debug" }
connection.websocket_url = "ws://127.0.0.1:8080/api/ws/alerts"
connection.api_key = "k"
connection.websocket_ping_seconds = 60
[rabbitmq]
url = "amqp://guest:guest@127.0.0.1:5672/%2f"
alerts_exchange = "larkspire.alerts"
prefetch_count = 65535
consumer_name = "desk-2 é"
queue_expires_ms = 1000
heartbeat_seconds = 5
unknown_key = [1, 2]
[display]
max_alerts = 0
min_tier = "b"
audio_alerts = false
update_interval_ms = 86400000
display_lines = 1000
display_mode = "compact"
always_on_top = true
notify = true
notify_style = "osc777"
notify_min_tier = "b"
on_alert = ["/usr/bin/paplay", "$HOME/a b.wav", ""]
on_alert_min_tier = "C"
[elsewhere]
x = 1
)"));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->config.agent.id, "desk-2");
    EXPECT_EQ(r->config.connection.websocket_url, "ws://127.0.0.1:8080/api/ws/alerts");
    EXPECT_EQ(r->config.connection.api_key, "k");
    EXPECT_EQ(r->config.rabbitmq.prefetch_count, 65535);
    EXPECT_EQ(r->config.rabbitmq.alerts_exchange, "larkspire.alerts");
    EXPECT_EQ(r->config.rabbitmq.consumer_name, "desk-2 é");
    EXPECT_EQ(r->config.rabbitmq.queue_expires_ms, 1000u); // the lower bound loads
    EXPECT_EQ(r->config.rabbitmq.heartbeat_seconds, 5u);
    EXPECT_EQ(r->config.connection.websocket_ping_seconds, 60u);
    EXPECT_EQ(r->config.display.max_alerts, 0u);
    EXPECT_EQ(r->config.display.display_mode, DisplayMode::Compact);
    EXPECT_EQ(r->config.display.update_interval_ms, 86400000u); // the bounds themselves load
    EXPECT_EQ(r->config.display.display_lines, 1000u);
    EXPECT_TRUE(r->config.display.always_on_top);
    EXPECT_EQ(r->config.min_quality_tier(), QualityTier::B);
    EXPECT_TRUE(r->config.display.notify);
    EXPECT_EQ(r->config.display.notify_style, NotifyStyle::Osc777);
    EXPECT_EQ(r->config.display.notify_min_tier, QualityTier::B);
    // Arguments are kept as written: nothing expands "$HOME" or splits at the space.
    EXPECT_EQ(r->config.display.on_alert,
              (std::vector<std::string>{"/usr/bin/paplay", "$HOME/a b.wav", ""}));
    EXPECT_EQ(r->config.display.on_alert_min_tier, QualityTier::C);
}

TEST_F(ConfigFile, BrokerUrlArrayIsTheCommaSeparatedList) {
    auto r = Config::from_file(
        write("[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://a:5672/\", \"amqp://u:p,q@b/\"]\n"));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->config.rabbitmq.url, "amqp://a:5672/,amqp://u:p,q@b/");
}

TEST_F(ConfigFile, EmptyRabbitmqTableTakesItsDefaults) {
    auto r = Config::from_file(write("[agent]\n[display]\n[rabbitmq]\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->config.rabbitmq.url, "");
    EXPECT_EQ(r->config.rabbitmq.alerts_exchange, "larkspire.alerts.evaluated");
    EXPECT_EQ(r->config.rabbitmq.prefetch_count, 10);
}

struct Refusal {
    const char* name;
    const char* toml;
    const char* cause; // part of the reader's message
};

class ConfigRefusal : public ConfigFile, public testing::WithParamInterface<Refusal> {};

TEST_P(ConfigRefusal, NamesWhatIsWrong) {
    const std::string path = write(GetParam().toml);
    auto r = Config::from_file(path);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().messages().size(), 2u);
    EXPECT_EQ(r.error().messages()[0], "Failed to parse config: " + path);
    EXPECT_THAT(r.error().messages()[1], HasSubstr(GetParam().cause));
}

const Refusal REFUSALS[] = {
    {"EmptyFile", "", "missing field `agent`"},
    {"NoDisplay", "[agent]\n", "missing field `display`"},
    {"AgentNotTable", "agent = 1\n[display]\n", "expected struct AgentConfig"},
    {"PrefetchTooLarge", "[agent]\n[display]\n[rabbitmq]\nprefetch_count = 65536\n",
     "invalid value: integer `65536`, expected an integer from 0 to 65535 for key "
     "`rabbitmq.prefetch_count` at line 4, column 18"},
    {"PrefetchNegative", "[agent]\n[display]\n[rabbitmq]\nprefetch_count = -1\n",
     "`rabbitmq.prefetch_count`"},
    {"MaxAlertsFloat", "[agent]\n[display]\nmax_alerts = 1000.0\n",
     "invalid type: floating point `1000`, expected a non-negative integer for key "
     "`display.max_alerts` at line 3"},
    {"MaxAlertsQuoted", "[agent]\n[display]\nmax_alerts = \"1000\"\n",
     "invalid type: string \"1000\""},
    {"ModeCapitalised", "[agent]\n[display]\ndisplay_mode = \"Compact\"\n",
     "unknown variant `Compact`, expected `compact` or `standard`"},
    {"AudioNotBool", "[agent]\n[display]\naudio_alerts = \"yes\"\n",
     "expected a boolean for key `display.audio_alerts`"},
    {"IdNotString", "[agent]\nid = 5\n[display]\n", "expected a string for key `agent.id`"},
    {"ZeroInterval", "[agent]\n[display]\nupdate_interval_ms = 0\n",
     "`display.update_interval_ms`"},
    {"IntervalBeyondADay", "[agent]\n[display]\nupdate_interval_ms = 86400001\n",
     "invalid value: integer `86400001`, expected a period from 1 to 86400000 ms (one day) for key "
     "`display.update_interval_ms` at line 3"},
    {"IntervalAtTheTopOf64Bits", "[agent]\n[display]\nupdate_interval_ms = 9223372036854775807\n",
     "integer `9223372036854775807`, expected a period from 1 to 86400000 ms"},
    {"LinesBeyondTheBound", "[agent]\n[display]\ndisplay_lines = 1001\n",
     "invalid value: integer `1001`, expected at most 1000 (the most alerts the box draws) for key "
     "`display.display_lines` at line 3"},
    {"LinesTenMillion", "[agent]\n[display]\ndisplay_lines = 10000000\n",
     "integer `10000000`, expected at most 1000"},
    {"ConsumerNameEmpty", "[agent]\n[display]\n[rabbitmq]\nconsumer_name = \"\"\n",
     "invalid value for key `rabbitmq.consumer_name` at line 4, column 17: it is empty"},
    {"ConsumerNameControl", "[agent]\n[display]\n[rabbitmq]\nconsumer_name = \"desk\\u001b[2J\"\n",
     "`rabbitmq.consumer_name` at line 4, column 17: it holds a control character at byte 5"},
    {"ConsumerNameC1Control", "[agent]\n[display]\n[rabbitmq]\nconsumer_name = \"a\\u0085\"\n",
     "it holds a control character at byte 2"},
    {"ConsumerNameBidiOverride",
     "[agent]\n[display]\n[rabbitmq]\nconsumer_name = \"desk\u202Eevil\"\n",
     "it holds a bidirectional control character (U+202E) at byte 5"},
    {"ConsumerNameIsolate", "[agent]\n[display]\n[rabbitmq]\nconsumer_name = \"a\u2067b\"\n",
     "bidirectional control character (U+2067) at byte 2"},
    {"ConsumerNameNotString", "[agent]\n[display]\n[rabbitmq]\nconsumer_name = 2\n",
     "expected a string for key `rabbitmq.consumer_name`"},
    {"ExpiryBelowASecond", "[agent]\n[display]\n[rabbitmq]\nqueue_expires_ms = 999\n",
     "invalid value: integer `999`, expected a time from 1000 (one second) to 2592000000 (30 days) "
     "ms for key "
     "`rabbitmq.queue_expires_ms` at line 4"},
    {"ExpiryBeyondThirtyDays", "[agent]\n[display]\n[rabbitmq]\nqueue_expires_ms = 2592000001\n",
     "integer `2592000001`, expected a time from 1000"},
    {"ExpiryNegative", "[agent]\n[display]\n[rabbitmq]\nqueue_expires_ms = -1\n",
     "`rabbitmq.queue_expires_ms`"},
    // A liveness check of 0 would never notice a dead peer: refused with the other values
    // outside 5 to 60 seconds.
    {"HeartbeatZero", "[agent]\n[display]\n[rabbitmq]\nheartbeat_seconds = 0\n",
     "invalid value: integer `0`, expected 5 to 60 seconds for key `rabbitmq.heartbeat_seconds` "
     "at line 4"},
    {"HeartbeatAboveAMinute", "[agent]\n[display]\n[rabbitmq]\nheartbeat_seconds = 61\n",
     "integer `61`, expected 5 to 60 seconds"},
    {"HeartbeatFraction", "[agent]\n[display]\n[rabbitmq]\nheartbeat_seconds = 7.5\n",
     "`rabbitmq.heartbeat_seconds`"},
    {"PingZero", "[agent]\n[connection]\nwebsocket_ping_seconds = 0\n[display]\n",
     "integer `0`, expected 5 to 60 seconds for key `connection.websocket_ping_seconds` at line 3"},
    {"PingBelowFive", "[agent]\n[connection]\nwebsocket_ping_seconds = 4\n[display]\n",
     "integer `4`, expected 5 to 60 seconds"},
    {"UrlEmptyArray", "[agent]\n[display]\n[rabbitmq]\nurl = []\n",
     "invalid value: empty array, expected at least one URL for key `rabbitmq.url` at line 4"},
    {"UrlArrayOfNumbers", "[agent]\n[display]\n[rabbitmq]\nurl = [\"amqp://a/\", 5]\n",
     "invalid type: integer `5`, expected a string for key `rabbitmq.url[1]`"},
    {"UrlNumber", "[agent]\n[display]\n[rabbitmq]\nurl = 5\n",
     "expected a string or an array of strings"},
    {"NotifyNotBool", "[agent]\n[display]\nnotify = 1\n",
     "expected a boolean for key `display.notify`"},
    {"NotifyStyleUnknown", "[agent]\n[display]\nnotify_style = \"OSC9\"\n",
     "unknown variant `OSC9`, expected one of `auto`, `osc9`, `osc777`, `osc99` for key "
     "`display.notify_style` at "
     "line 3"},
    // A tier is a letter: a word, a blank or nothing would silently mean "every tier".
    {"MinTierWord", "[agent]\n[display]\nmin_tier = \"AA\"\n",
     "invalid value: string \"AA\", expected a tier `A`, `B` or `C` for key `display.min_tier` at "
     "line 3"},
    {"MinTierEmpty", "[agent]\n[display]\nmin_tier = \"\"\n", "`display.min_tier`"},
    {"NotifyTierWord", "[agent]\n[display]\nnotify_min_tier = \"AB\"\n",
     "invalid value: string \"AB\", expected a tier `A`, `B` or `C` for key "
     "`display.notify_min_tier` at line 3"},
    {"OnAlertTierEmpty", "[agent]\n[display]\non_alert_min_tier = \"\"\n",
     "`display.on_alert_min_tier`"},
    {"OnAlertShellLine", "[agent]\n[display]\non_alert = \"notify-send Vantorel\"\n",
     "invalid type: string \"notify-send Vantorel\", expected an array of the program and its "
     "arguments"},
    {"OnAlertNumber", "[agent]\n[display]\non_alert = [\"/bin/x\", 5]\n",
     "expected a string for key `display.on_alert[1]`"},
    {"OnAlertEmptyProgram", "[agent]\n[display]\non_alert = [\"\", \"x\"]\n",
     "invalid value: empty string, expected the program to start for key `display.on_alert[0]` at "
     "line 3"},
    {"OnAlertNul", "[agent]\n[display]\non_alert = [\"/bin/echo\", \"a\\u0000b\"]\n",
     "a NUL character, which no argument can hold, for key `display.on_alert[1]`"},
    {"ModeUnknown", "[agent]\n[display]\n[rabbitmq]\nmode = \"Stream\"\n",
     "unknown variant `Stream`, expected `queue` or `stream` for key `rabbitmq.mode` at line 4"},
    {"AddressOrderUnknown", "[agent]\n[display]\n[rabbitmq]\naddress_order = \"random\"\n",
     "unknown variant `random`, expected `listed` or `shuffled` for key `rabbitmq.address_order` "
     "at line 4"},
    {"AddressOrderNotText", "[agent]\n[display]\n[rabbitmq]\naddress_order = true\n",
     "for key `rabbitmq.address_order`"},
    {"StreamNameTooLong",
     "[agent]\n[display]\n[rabbitmq]\nstream = "
     "\"sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"
     "sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"
     "sssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss\"\n",
     "invalid value for key `rabbitmq.stream` at line 4, column 10: a queue name has at most 255 "
     "bytes"},
    {"StreamMaxAgeWithoutUnit", "[agent]\n[display]\n[rabbitmq]\nstream_max_age = \"86400\"\n",
     "invalid value: string \"86400\", expected a duration such as \"12h\" or \"7d\""},
    {"StreamMaxAgeBeyondTenYears", "[agent]\n[display]\n[rabbitmq]\nstream_max_age = \"3661d\"\n",
     "at most 3660d"},
    {"StreamMaxAgeNumber", "[agent]\n[display]\n[rabbitmq]\nstream_max_age = 5\n",
     "expected a string for key `rabbitmq.stream_max_age`"},
    {"SinceUnreadable", "[agent]\n[display]\n[rabbitmq]\nsince = \"9.30\"\n",
     "invalid value for key `rabbitmq.since` at line 4, column 9: \"9.30\" is not a start"},
    // The key is a secret: not even a value of the wrong type is shown.
    {"ApiKeyNumber", "[agent]\n[connection]\napi_key = 123456\n[display]\n",
     "invalid type: integer, expected a string for key `connection.api_key` at line 3"},
    {"ThemeUnknown", "[agent]\n[display]\ntheme = \"Light\"\n",
     "unknown variant `Light`, expected one of `dark`, `light`, `auto` for key `display.theme` "
     "at line 3"},
    {"WatchlistString", "[agent]\n[display]\nwatchlist = \"QBTX\"\n",
     "expected an array of strings for key `display.watchlist`"},
    {"CopyCommandEmptyProgram", "[agent]\n[display]\ncopy_command = [\"\", \"x\"]\n",
     "invalid value: empty string, expected a program or an argument for key "
     "`display.copy_command[0]`"},
    {"WatchlistEmptySymbol", "[agent]\n[display]\nwatchlist = [\"QBTX\", \"\"]\n",
     "invalid value: empty string, expected a symbol for key `display.watchlist[1]`"},
    {"KindsUnknown", "[agent]\n[display]\nkinds = [\"H\", \"HOD\"]\n",
     "invalid value for key `display.kinds` at line 3, column 9: \"HOD\" is not a kind letter"},
    {"KindsNone", "[agent]\n[display]\nkinds = []\n", "no kind given"},
    {"Syntax", "[agent]\n[display\n", "line 2"},
    {"DuplicateKey", "[agent]\nid = \"a\"\nid = \"b\"\n[display]\n", "line 3"},
};

INSTANTIATE_TEST_SUITE_P(Config,
                         ConfigRefusal,
                         testing::ValuesIn(REFUSALS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The queue name "{exchange}.vantorel-{name}-9.dlq" must stay within the broker's 255 bytes.
TEST_F(ConfigFile, ConsumerNameLengthIsBoundedByTheExchange) {
    const auto with_name = [&](const std::string& exchange, std::size_t length) {
        return Config::from_file(write("[agent]\n[display]\n[rabbitmq]\nalerts_exchange = \"" +
                                       exchange + "\"\nconsumer_name = \"" +
                                       std::string(length, 'x') + "\"\n"));
    };
    const std::string exchange = "larkspire.alerts.evaluated";
    const std::size_t longest = 255 - exchange.size() - std::string(".vantorel-").size() - 2 - 4;
    auto fits = with_name(exchange, longest);
    ASSERT_TRUE(fits) << fits.error().report();
    EXPECT_EQ((exchange + ".vantorel-" + fits->config.rabbitmq.consumer_name + "-9.dlq").size(),
              255u);
    auto too_long = with_name(exchange, longest + 1);
    ASSERT_FALSE(too_long);
    EXPECT_THAT(too_long.error().report(),
                HasSubstr(fmt::format(
                    "it is {} bytes long, and with the exchange `{}` at most {} keep its queue "
                    "names within the broker's 255 bytes",
                    longest + 1, exchange, longest)));
    // A shorter exchange leaves room for a longer name.
    EXPECT_TRUE(with_name("x", longest + 1));
}

// A name from the command line or the environment may hold any bytes: the broker would refuse
// one that is not UTF-8 only once the box is drawn.
TEST(CheckConsumerName, RefusesTextThatIsNotUtf8) {
    EXPECT_EQ(check_consumer_name("desk\xff", "x").error().message(),
              "it is not valid UTF-8 at byte 5");
    EXPECT_EQ(check_consumer_name("d\xc3", "x").error().message(),
              "it is not valid UTF-8 at byte 2");
    EXPECT_TRUE(check_consumer_name("d\xc3\xa9sk", "x"));
}

TEST_F(ConfigFile, MissingFileIsAReadError) {
    auto r = Config::from_file("/nonexistent/vantorel.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().messages()[0], "Failed to read config: /nonexistent/vantorel.toml");
    EXPECT_THAT(r.error().messages()[1], HasSubstr("No such file or directory"));
}

TEST_F(ConfigFile, DirectoryIsAReadError) {
    const auto dir = std::filesystem::temp_directory_path();
    auto r = Config::from_file(dir.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().messages()[0], "Failed to read config: " + dir.string());
    EXPECT_EQ(r.error().messages()[1], "Is a directory (os error 21)");
}

TEST_F(ConfigFile, InvalidUtf8IsAReadErrorNotAParseError) {
    auto r = Config::from_file(write("[agent]\nid = \"\xff\xfe\"\n[display]\n"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().messages()[0], HasSubstr("Failed to read config"));
    EXPECT_THAT(r.error().messages()[1], HasSubstr("valid UTF-8"));
}

TEST_F(ConfigFile, ReadsTheStreamSettings) {
    auto r = Config::from_file(write(R"([agent]
[display]
[rabbitmq]
mode = "stream"
stream = "desk.alerts"
stream_max_age = "12h"
stream_max_length_bytes = 500000000
stream_initial_cluster_size = 3
since = "09:30"
)"));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->config.rabbitmq.mode, SourceMode::Stream);
    EXPECT_EQ(r->config.rabbitmq.stream_name(), "desk.alerts");
    EXPECT_EQ(r->config.rabbitmq.stream_max_age_seconds, 43200u);
    EXPECT_EQ(r->config.rabbitmq.stream_max_length_bytes, 500000000u);
    EXPECT_EQ(r->config.rabbitmq.stream_initial_cluster_size, 3u);
    EXPECT_EQ(r->config.rabbitmq.since, "09:30");

    auto defaults = Config::from_file(write("[agent]\n[display]\n"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->config.rabbitmq.mode, SourceMode::Queue);
    EXPECT_EQ(defaults->config.rabbitmq.stream_name(), "larkspire.alerts.evaluated.stream");
    EXPECT_EQ(defaults->config.rabbitmq.stream_max_age_seconds, 86400u);
}

TEST_F(ConfigFile, ReadsTheAddressOrder) {
    auto shuffled =
        Config::from_file(write("[agent]\n[display]\n[rabbitmq]\naddress_order = \"shuffled\"\n"));
    ASSERT_TRUE(shuffled) << shuffled.error().report();
    EXPECT_EQ(shuffled->config.rabbitmq.address_order, AddressOrder::Shuffled);
    auto listed =
        Config::from_file(write("[agent]\n[display]\n[rabbitmq]\naddress_order = \"listed\"\n"));
    ASSERT_TRUE(listed) << listed.error().report();
    EXPECT_EQ(listed->config.rabbitmq.address_order, AddressOrder::Listed);
    auto defaults = Config::from_file(write("[agent]\n[display]\n"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->config.rabbitmq.address_order, AddressOrder::Listed);
}

// The sample configuration shows every key: it must load, with the defaults it claims.
TEST(SampleConfig, LoadsWithTheDefaultsItShows) {
    auto r = Config::from_file(std::string(vantorel::test::samples_dir()) + "/demo.toml");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->unknown_keys.empty()) << r->unknown_keys.front().message();
    EXPECT_EQ(r->config.rabbitmq.mode, SourceMode::Queue);
    EXPECT_EQ(r->config.rabbitmq.address_order, AddressOrder::Listed);
    EXPECT_EQ(r->config.rabbitmq.stream_name(), "larkspire.alerts.evaluated.stream");
    EXPECT_EQ(r->config.rabbitmq.stream_max_age_seconds, DEFAULT_STREAM_MAX_AGE_SECONDS);
    EXPECT_EQ(r->config.rabbitmq.since, "");
    EXPECT_EQ(r->config.rabbitmq.queue_expires_ms, DEFAULT_QUEUE_EXPIRES_MS);
    EXPECT_EQ(r->config.display.theme, DisplayTheme::Dark);
    EXPECT_TRUE(r->config.display.watchlist.empty());
    EXPECT_EQ(r->config.display.kinds, ALL_KINDS);
}

TEST_F(ConfigFile, ReadsTheDesksSettings) {
    auto r = Config::from_file(write(R"([agent]
[display]
theme = "light"
watchlist = ["QBTX", "nvra"]
kinds = ["H", "l"]
notify_min_tier = "watchlist"
on_alert_min_tier = "watchlist"
)"));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->config.display.theme, DisplayTheme::Light);
    EXPECT_EQ(r->config.display.watchlist, (std::vector<std::string>{"QBTX", "nvra"}));
    EXPECT_EQ(r->config.display.kinds, 0b11);
    EXPECT_TRUE(r->config.display.notify_watchlist);
    EXPECT_TRUE(r->config.display.on_alert_watchlist);
    EXPECT_EQ(split_list(" QBTX, ,NVRA ,"), (std::vector<std::string>{"QBTX", "NVRA"}));
    EXPECT_EQ(check_kinds({"H", "X"}).error().message(), "\"X\" is not a kind letter: H, L, V, "
                                                         "T, B, S or M");
    EXPECT_FALSE(check_kinds({}));
    EXPECT_TRUE(check_kinds({"m"}));
}

TEST_F(ConfigFile, ReadsTheSettingsOfActingOnAnAlert) {
    auto r = Config::from_file(write(R"([agent]
[display]
chart_url = "https://charts.example.com/?s={symbol}&tf=1m"
open_command = ["firefox", "--new-tab"]
links = "off"
copy_command = ["wl-copy"]
mouse = true
notify_when = "unfocused"
theme = "auto"
)"));
    ASSERT_TRUE(r) << r.error().report();
    const auto& d = r->config.display;
    EXPECT_EQ(d.chart_url, "https://charts.example.com/?s={symbol}&tf=1m");
    EXPECT_EQ(d.open_command, (std::vector<std::string>{"firefox", "--new-tab"}));
    EXPECT_EQ(d.links, Toggle::Off);
    EXPECT_EQ(d.copy_command, (std::vector<std::string>{"wl-copy"}));
    EXPECT_TRUE(d.mouse);
    EXPECT_EQ(d.notify_when, NotifyWhen::Unfocused);
    EXPECT_EQ(d.theme, DisplayTheme::Auto);
    // Absent: the desktop's opener where there is one; empty: none.
    auto plain = Config::from_file(write("[agent]\n[display]\n"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->config.display.open_command);
    EXPECT_EQ(plain->config.display.theme, DisplayTheme::Auto);
}

// Chart addresses: refused unless http or https with a host and {symbol}, in printable ASCII;
// a symbol becomes its percent-encoding, so that nothing it holds can end a hyperlink or the
// address early.
TEST(ChartUrl, IsCheckedAndTheSymbolPercentEncoded) {
    struct Case {
        std::string_view url;
        std::string_view refused; // empty: accepted
    };
    const Case cases[] = {
        {"https://charts.example.com/?s={symbol}", ""},
        {"http://127.0.0.1:8080/chart/{symbol}/1m", ""},
        {"HTTPS://x.example/{symbol}?again={symbol}", ""},
        {"https://charts.example.com/", "holds {symbol}"},
        {"ftp://x.example/{symbol}", "http or https, not ftp"},
        {"javascript:alert({symbol})", "http or https"},
        {"https:///{symbol}", "names a host"},
        {"https://x.example/{symbol} y", "byte 0x20"},
        {"https://x.example/\x1b]8;;{symbol}", "byte 0x1b"},
        {"https://x.example/\x07{symbol}", "byte 0x07"},
        {"https://x.example/é{symbol}", "byte 0xc3"},
        {"{symbol}", "not an address"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        const auto checked = check_chart_url(tc.url);
        if (tc.refused.empty())
            EXPECT_TRUE(checked) << checked.error().message();
        else
            EXPECT_THAT(checked.error().message(), testing::HasSubstr(tc.refused));
    }
    EXPECT_EQ(chart_address("https://c.example/?s={symbol}", "QBTX"), "https://c.example/?s=QBTX");
    EXPECT_EQ(chart_address("https://c.example/{symbol}/{symbol}", "BRK.B"),
              "https://c.example/BRK.B/BRK.B");
    EXPECT_EQ(chart_address("https://c.example/?s={symbol}", "$(touch x); \x1b\\\x07é"),
              "https://c.example/?s=%24%28touch%20x%29%3B%20%1B%5C%07%C3%A9");
}

TEST(RabbitmqSettings, AStreamNeedsAPrefetchLimitAndABackFillNeedsAStream) {
    // Why the settings are refused; empty when they are not.
    const auto refusal = [](const RabbitMQConfig& config) {
        auto checked = check_rabbitmq_settings(config);
        return checked ? std::string() : checked.error().message();
    };
    RabbitMQConfig c;
    EXPECT_EQ(refusal(c), "");
    c.prefetch_count = 0;
    EXPECT_EQ(refusal(c), ""); // no limit: the queue pair's choice
    c.mode = SourceMode::Stream;
    EXPECT_THAT(refusal(c),
                HasSubstr("a stream needs a prefetch limit: rabbitmq.prefetch_count must be at "
                          "least 1"));
    c.prefetch_count = 1;
    c.since = "30m";
    EXPECT_EQ(refusal(c), "");
    c.mode = SourceMode::Queue;
    EXPECT_THAT(refusal(c), HasSubstr("needs the stream"));
}

TEST(Durations, AreAWholeNumberAndAUnit) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"45s", 45},
        {"30m", 1800},
        {"2h", 7200},
        {"7d", 604800},
        {"0s", 0},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"10", std::nullopt},
        {"10w", std::nullopt},
        {"1.5h", std::nullopt},
        {"-1h", std::nullopt},
        {" 1h", std::nullopt},
        {"99999999999999999999s", std::nullopt},
        {"999999999999999999d", std::nullopt},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(duration_seconds(text), seconds) << text;
}

TEST(Since, NamesAnInstantBeforeNow) {
    using std::chrono::system_clock;
    // A fixed "now" at noon local time, whatever the machine's zone.
    std::tm noon{};
    noon.tm_year = 125;
    noon.tm_mon = 2;
    noon.tm_mday = 14;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const auto now = system_clock::from_time_t(std::mktime(&noon));
    const auto at = [&](const char* text) {
        auto parsed = Since::parse(text);
        EXPECT_TRUE(parsed) << text;
        auto instant = parsed->instant(now);
        EXPECT_TRUE(instant) << text;
        return instant->at;
    };
    EXPECT_EQ(at("30m"), now - std::chrono::minutes(30));
    EXPECT_EQ(at("30s"), now - std::chrono::seconds(30));
    EXPECT_EQ(at("1d"), now - std::chrono::hours(24));
    EXPECT_EQ(at("09:30"), now - std::chrono::minutes(150));
    EXPECT_EQ(at("11:59:30"), now - std::chrono::seconds(30));
    EXPECT_EQ(at("2025-03-14T09:30:00Z"),
              system_clock::from_time_t(1741944600)); // that instant, whatever the zone

    // Later than now, or not a start at all.
    auto later = Since::parse("13:00");
    ASSERT_TRUE(later);
    EXPECT_THAT(later->instant(now).error().message(), HasSubstr("13:00:00 is later than now"));
    EXPECT_THAT(Since::parse("2999-01-01T00:00:00Z").error().message(),
                HasSubstr("is outside the years 1678 to 2261"));
    // A duration the clock cannot count (64-bit nanoseconds: about 292 years) is refused
    // instead of wrapping around to another time.
    for (const char* too_long : {"106752d", "99999999d", "9999999999999h", "18446744073709551615s",
                                 "99999999999999999999s"}) {
        SCOPED_TRACE(too_long);
        auto r = Since::parse(too_long);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("\"{}\" is too long a time before now: at most 106751d", too_long));
    }
    EXPECT_EQ(at("106751d"), now - std::chrono::hours(24) * 106751);
    for (const char* bad : {"9:30", "24:00", "09:60", "09:30:60", "yesterday", "2025-03-14"}) {
        SCOPED_TRACE(bad);
        auto r = Since::parse(bad);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), HasSubstr("is not a start: give a duration before now"));
    }
}

// A time of today that the clocks skipped when they went forward is the moment they did so.
TEST(Since, ATimeInTheSkippedHourIsTheMomentTheClocksWentForward) {
    // New York's rules, written out, so that no time zone database is needed: on 9 March 2025
    // the clocks went from 02:00 EST to 03:00 EDT, at 07:00 UTC.
    const char* before = std::getenv("TZ");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    const auto now = std::chrono::system_clock::from_time_t(1741521600); // 08:00 EDT, 12:00 UTC
    const auto at = [&](const char* text) {
        auto r = Since::parse(text)->instant(now);
        EXPECT_TRUE(r) << text;
        return r ? *r : Since::Instant{};
    };
    const auto gap = at("02:30");
    EXPECT_EQ(gap.at, std::chrono::system_clock::from_time_t(1741503600)); // 07:00 UTC
    EXPECT_EQ(gap.note, "02:30:00 did not happen today: the clocks went forward at 02:00:00 to "
                        "03:00:00; starting from then");
    const auto gap_end = at("02:59:59");
    EXPECT_EQ(gap_end.at, std::chrono::system_clock::from_time_t(1741503600));
    // Around the skipped hour, times are as written and carry no note.
    const auto early = at("01:59:59");
    EXPECT_EQ(early.at, std::chrono::system_clock::from_time_t(1741503599));
    EXPECT_EQ(early.note, "");
    const auto after = at("03:00");
    EXPECT_EQ(after.at, std::chrono::system_clock::from_time_t(1741503600));
    EXPECT_EQ(after.note, "");
    EXPECT_EQ(at("07:30").at, std::chrono::system_clock::from_time_t(1741519800));
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Tiers, AreALetterInEitherCase) {
    const std::pair<const char*, std::optional<QualityTier>> cases[] = {
        {"A", QualityTier::A}, {"a", QualityTier::A}, {"B", QualityTier::B},
        {"b", QualityTier::B}, {"C", QualityTier::C}, {"c", QualityTier::C},
        {"", std::nullopt},    {"AB", std::nullopt},  {" A", std::nullopt},
        {"X", std::nullopt},   {"D", std::nullopt},   {"watchlist", std::nullopt},
    };
    for (const auto& [text, tier] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_tier(text);
        if (tier) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *tier);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      fmt::format("\"{}\" is not a tier: give A, B or C", text));
        }
    }
}

// A misspelt key would leave its setting at the default without a word: each key or table the
// reader does not know is handed back with its line and the nearest known name.
TEST_F(ConfigFile, UnknownKeysAreNamedWithTheirLineAndTheNearestKnownKey) {
    auto r = Config::from_file(write(R"(display_lines = 4
[agent]
id = "desk"
[display]
display_line = 5
theme = "light"
jounral = "/tmp/x"
zzzz = 1
colours = { a = 1 }
[rabbitmq]
theme = "dark"
[displya]
x = 1
[bogus]
[display.sub]
)"));
    ASSERT_TRUE(r) << r.error().report();
    // What the file says of known keys is read all the same.
    EXPECT_EQ(r->config.agent.id, "desk");
    EXPECT_EQ(r->config.display.theme, DisplayTheme::Light);
    EXPECT_EQ(r->config.display.display_lines, 3u);
    std::vector<std::string> seen;
    for (const auto& u : r->unknown_keys)
        seen.push_back(fmt::format("{}: {}", u.line, u.message()));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "1: display_lines: unknown key; did you mean display.display_lines?",
                        "5: display_line: unknown key; did you mean display_lines?",
                        "7: jounral: unknown key; did you mean journal?",
                        "8: zzzz: unknown key",
                        "9: colours: unknown key",
                        "11: theme: unknown key; did you mean display.theme?",
                        "12: [displya]: unknown table; did you mean [display]?",
                        "14: [bogus]: unknown table",
                        "15: [display.sub]: unknown table",
                    }));
    // A file of known keys alone has none.
    auto clean = Config::from_file(write("[agent]\n[display]\ntheme = \"dark\"\n"));
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->unknown_keys.empty());
}

// What is not a regular file is refused before it is read: a FIFO would block the start until
// something writes to it, /dev/zero would be read until memory runs out.
TEST_F(ConfigFile, OnlyARegularFileIsRead) {
    const auto fifo = std::filesystem::temp_directory_path() /
                      ("vantorel-config-fifo-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo.string(), "it is a FIFO, not a regular file"},
        {"/dev/zero", "it is a character device, not a regular file"},
        {"/dev/null", "it is a character device, not a regular file"},
        {std::filesystem::temp_directory_path().string(), "Is a directory (os error 21)"},
    };
    for (const auto& [path, cause] : cases) {
        SCOPED_TRACE(path);
        auto reading = std::async(std::launch::async, [p = path] { return Config::from_file(p); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "still reading after 10 s";
            std::_Exit(1); // the reader cannot be stopped
        }
        auto r = reading.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().messages()[0], "Failed to read config: " + path);
        EXPECT_EQ(r.error().messages()[1], cause);
    }
    std::filesystem::remove(fifo);
}

TEST_F(ConfigFile, AFileOfMoreThanOneMebibyteIsRefused) {
    const std::string head = "[agent]\n[display]\n";
    const std::size_t limit = 1024 * 1024;
    // Comments up to the limit itself load.
    std::string text = head;
    while (text.size() < limit)
        text += "#" + std::string(std::min<std::size_t>(99, limit - text.size() - 1), 'x') + "\n";
    text.resize(limit - 1);
    text += "\n";
    ASSERT_EQ(text.size(), limit);
    EXPECT_TRUE(Config::from_file(write(text)));
    text += "#\n";
    auto r = Config::from_file(write(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().messages()[1],
              fmt::format("it holds {} bytes; a configuration file has 1 MiB ({} bytes) at most",
                          limit + 2, limit));
}

// docs/configuration.md is where a user looks a key up: every key the reader knows has its row
// there, with a default and a meaning, and the page names no key that the reader does not know.
TEST(ConfigurationDocs, HaveARowForEveryKnownKeyAndNoOther) {
    std::ifstream page(std::string(vantorel::test::source_dir()) + "/docs/configuration.md");
    ASSERT_TRUE(page) << "docs/configuration.md cannot be read";
    // "| `display.theme` | "dark" | "dark" or "light" ... |": the key, then the other cells.
    std::map<std::string, std::vector<std::string>> rows;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind("| `", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::stringstream cut(line.substr(1));
        for (std::string cell; std::getline(cut, cell, '|');) {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        const std::string& key = cells.front();
        if (key.size() > 2 && key.back() == '`' && key.find('.') != std::string::npos)
            rows[key.substr(1, key.size() - 2)] = {cells.begin() + 1, cells.end()};
    }
    std::set<std::string> known;
    for (const auto& key : known_config_keys()) {
        const std::string name = fmt::format("{}.{}", key.table, key.name);
        known.insert(name);
        const auto row = rows.find(name);
        if (row == rows.end()) {
            ADD_FAILURE() << name << " has no row in docs/configuration.md";
            continue;
        }
        EXPECT_TRUE(row->second.size() >= 2 && !row->second[0].empty() && !row->second[1].empty())
            << name << ": its row in docs/configuration.md needs a default and a meaning";
    }
    for (const auto& [name, cells] : rows)
        EXPECT_TRUE(known.count(name) > 0)
            << name
            << " is in docs/configuration.md, but the configuration reader does not know it";
}

} // namespace
} // namespace vantorel::core
