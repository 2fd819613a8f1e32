// The WebSocket connection's watch, stepped through time, and what the log keeps of a payload.
#include <vantorel/core/liveness.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>
#include <vector>

namespace vantorel::core {
namespace {

using namespace std::chrono_literals;
using Due = FeedWatch::Due;

// One step: at `at` after the start, first what happened, then what must be due.
struct Beat {
    std::chrono::milliseconds at;
    enum class Event { None, Heard, Pinged, Close } event;
    Due due;
};

struct WatchPath {
    const char* name;
    std::vector<Beat> beats;
};

class FeedWatchPath : public testing::TestWithParam<WatchPath> {};

TEST_P(FeedWatchPath, SaysWhatIsDue) {
    const auto start = FeedWatch::Clock::time_point{} + 1h;
    FeedWatch watch(10s, 2s, start);
    for (const Beat& b : GetParam().beats) {
        const auto now = start + b.at;
        if (b.event == Beat::Event::Heard)
            watch.heard(now);
        else if (b.event == Beat::Event::Pinged)
            watch.pinged(now);
        else if (b.event == Beat::Event::Close)
            watch.close_received(now);
        EXPECT_EQ(watch.due(now), b.due) << "at " << b.at.count() << " ms";
        // Due now, or when the next thing is due: the caller's wait ends on time.
        if (b.due == Due::Nothing)
            EXPECT_GT(watch.next_due(), now) << "at " << b.at.count() << " ms";
        else
            EXPECT_LE(watch.next_due(), now) << "at " << b.at.count() << " ms";
    }
}

using E = Beat::Event;
INSTANTIATE_TEST_SUITE_P(
    FeedWatch,
    FeedWatchPath,
    testing::Values(
        // A ping every 10 s whatever comes; the server's answers keep the connection.
        WatchPath{"PingsEveryIntervalWhileTheServerAnswers",
                  {{9999ms, E::None, Due::Nothing},
                   {10s, E::None, Due::Ping},
                   {10s, E::Pinged, Due::Nothing},
                   {10050ms, E::Heard, Due::Nothing},
                   {20s, E::None, Due::Ping},
                   {20s, E::Pinged, Due::Nothing},
                   {29999ms, E::None, Due::Nothing},
                   {30s, E::None, Due::Ping},
                   {30s, E::Pinged, Due::Nothing},
                   {30050ms, E::None, Due::Silent}}},
        // Data alone keeps it too, pings going out all the same.
        WatchPath{"TrafficKeepsItAlive",
                  {{5s, E::Heard, Due::Nothing},
                   {10s, E::Pinged, Due::Nothing},
                   {15s, E::Heard, Due::Nothing},
                   {20s, E::Pinged, Due::Nothing},
                   {30s, E::Pinged, Due::Nothing},
                   {34999ms, E::None, Due::Nothing},
                   {35s, E::None, Due::Silent}}},
        // A server that stops answering is lost after twice the interval, before the ping.
        WatchPath{"SilenceForTwiceTheIntervalIsALoss",
                  {{10s, E::Pinged, Due::Nothing},
                   {19999ms, E::None, Due::Nothing},
                   {20s, E::None, Due::Silent},
                   {25s, E::None, Due::Silent}}},
        // Its close frame starts the closing handshake's 2 s: pings and silence no longer count.
        WatchPath{"ACloseFrameBoundsTheHandshake",
                  {{3s, E::Close, Due::Nothing},
                   {4999ms, E::None, Due::Nothing},
                   {4999ms, E::Close, Due::Nothing},
                   {5s, E::None, Due::CloseTimeout}}},
        WatchPath{"ACloseFrameAfterLongSilenceStillGetsItsBound",
                  {{19s, E::Close, Due::Nothing}, {21s, E::None, Due::CloseTimeout}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LoggedPayload, KeepsShortTextAndCutsLongTextWithItsLength) {
    EXPECT_EQ(logged_payload("{}"), "{}");
    const std::string exact(LOGGED_PAYLOAD_BYTES, 'x');
    EXPECT_EQ(logged_payload(exact), exact);
    const std::string big(16 * 1024 * 1024, 'y');
    EXPECT_EQ(logged_payload(big), std::string(512, 'y') + "... (16777216 bytes)");
    // A two-byte character across the cut is left out whole.
    std::string split(511, 'z');
    split += "\u00b5tail";
    EXPECT_EQ(logged_payload(split), std::string(511, 'z') + "... (517 bytes)");
}

TEST(Grouped, WritesCountsInGroupsOfThree) {
    for (const auto& [n, text] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0 alerts"},
             {1, "1 alert"},
             {999, "999 alerts"},
             {3309, "3,309 alerts"},
             {1'000'000, "1,000,000 alerts"},
             {18'446'744'073'709'551'615u, "18,446,744,073,709,551,615 alerts"}})
        EXPECT_EQ(alerts_count(n), text);
}

} // namespace
} // namespace vantorel::core

namespace vantorel::core {
namespace {

// The outage's window and what it says, by how long it lasted against the dead-letter queue's
// 60 s and what was counted there.
TEST(OutageLedger, TellsTheExactCountOrTheWindowOfAnOutage) {
    using Clock = OutageLedger::Clock;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto t = Clock::from_time_t(1'741'944'727); // 09:32:07 UTC
    OutageLedger ledger(60s);
    EXPECT_EQ(ledger.reconnected(t), std::nullopt); // nothing lost, nothing to tell

    ledger.lost(t);
    ledger.lost(t + 5s); // lost again before the first was told: one outage from its start
    const auto window = ledger.reconnected(t + 94s);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->from, t);
    // 94 s is longer than the dead-letter queue keeps them: only a window and a lower bound.
    auto long_one = ledger.told(*window, 116, 120, true, t + 95s);
    EXPECT_EQ(long_one.footer, "alerts may be missing 09:32:07-09:33:41 (see stream mode)");
    EXPECT_EQ(long_one.log,
              "Alerts may be missing from 09:32:07 to 09:33:41: 116 alerts expired that the "
              "dead-letter queue still holds (120 in all), and it keeps them for 60 s only; "
              "rabbitmq.mode = \"stream\" keeps every alert across an outage");
    EXPECT_TRUE(long_one.loss);
    EXPECT_EQ(ledger.reconnected(t + 96s), std::nullopt); // told

    const std::tuple<std::chrono::seconds, std::optional<std::uint64_t>, bool, std::string, bool>
        cases[] = {
            {20s, 116, true, "116 alerts expired while disconnected", true},
            {20s, 1, true, "1 alert expired while disconnected", true},
            {20s, 0, true, "no alert expired while disconnected", false},
            {54s, 3, true, "3 alerts expired while disconnected", true},
            {56s, 3, true, "alerts may be missing 09:32:07-09:33:03 (see stream mode)", true},
            {20s, 70'000, false, "alerts may be missing 09:32:07-09:32:27 (see stream mode)", true},
            {20s, std::nullopt, true, "alerts may be missing 09:32:07-09:32:27 (see stream mode)",
             true},
        };
    for (const auto& [lasted, expired, complete, footer, loss] : cases) {
        ledger.lost(t);
        const auto w = ledger.reconnected(t + lasted);
        ASSERT_TRUE(w);
        const auto said = ledger.told(*w, expired, 70'000, complete, t + lasted + 1s);
        EXPECT_EQ(said.footer, footer) << lasted.count();
        EXPECT_EQ(said.loss, loss) << lasted.count();
    }
}

} // namespace
} // namespace vantorel::core

namespace vantorel::core {
namespace {

// A live feed every delivery of which is 2 h late is a clock 2 h ahead: said once, lateness
// judged without it; a burst of truly late alerts (a backlog) is not taken for one; clocks
// that agree again are said so.
TEST(ClockSkewWatch, FindsASteadyDifferenceAndJudgesLatenessWithoutIt) {
    ClockSkewWatch watch(5000ms);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::optional<std::string>> said;
    // A backlog: ten alerts within a second, a minute late each.
    for (int i = 0; i < 10; ++i)
        said.push_back(watch.observe(60s + std::chrono::milliseconds(i), t0 + i * 100ms));
    EXPECT_TRUE(watch.late(60s));
    // Then a live feed, one alert every 5 s, each 2 h late give or take a second.
    for (int i = 0; i < 12; ++i)
        said.push_back(
            watch.observe(2h + std::chrono::milliseconds((i % 3) * 400), t0 + 10s + i * 5s));
    std::vector<std::string> told;
    for (const auto& s : said)
        if (s)
            told.push_back(*s);
    EXPECT_EQ(told, (std::vector<std::string>{"clock 2h ahead of the publishers: late marks off"}));
    EXPECT_FALSE(watch.late(2h + 1s));
    EXPECT_TRUE(watch.late(2h + 6s)); // late on top of the difference
    // The publishers' clocks differ among themselves: no steady difference, nothing said.
    ClockSkewWatch mixed(5000ms);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(mixed.observe(i % 2 ? 10s : 40s, t0 + i * 5s), std::nullopt);
    // This clock 90 s behind, then set right.
    ClockSkewWatch behind(5000ms);
    told.clear();
    for (int i = 0; i < 12; ++i)
        if (auto s = behind.observe(-90s, t0 + i * 5s))
            told.push_back(*s);
    for (int i = 12; i < 24; ++i)
        if (auto s = behind.observe(200ms, t0 + i * 5s))
            told.push_back(*s);
    EXPECT_EQ(told,
              (std::vector<std::string>{"clock 90 s behind the publishers: late marks off", ""}));
    EXPECT_FALSE(behind.late(3s));
}

} // namespace
} // namespace vantorel::core
