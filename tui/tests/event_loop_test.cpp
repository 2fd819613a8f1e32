#include "capture_screen.hpp"
#include "desk/alert_store.hpp"

#include <vantorel/tui/app/event_loop.hpp>
#include <vantorel/tui/term/terminal_writer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <test_paths.hpp>

namespace vantorel::tui {
namespace {

namespace asio = boost::asio;
using larkspire::types::QualityTier;

// Key events pushed by the test.
class FakeInput final : public InputSource {
  public:
    void push(TerminalEvent e) {
        events_.push_back(std::move(e));
        if (bell_)
            bell_->ring();
    }
    std::optional<TerminalEvent> try_next() override {
        if (events_.empty())
            return std::nullopt;
        auto e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    void watch(std::shared_ptr<core::Doorbell> bell) override { bell_ = std::move(bell); }

  private:
    std::deque<TerminalEvent> events_;
    std::shared_ptr<core::Doorbell> bell_;
};

KeyEvent key(char32_t ch, std::uint8_t mods = 0, KeyKind kind = KeyKind::Press) {
    KeyEvent e;
    e.code = KeyCode::Char;
    e.ch = ch;
    e.modifiers = mods;
    e.kind = kind;
    return e;
}

core::AlertEvent row_event(std::string symbol) {
    core::AlertRow r;
    r.symbol = std::move(symbol);
    r.tier = QualityTier::B;
    r.tier_display = "B";
    return core::AlertEvent{
        core::AlertEvent::Alert{std::make_unique<core::AlertRow>(std::move(r))}};
}

struct Harness {
    Harness() {
        core::Config c;
        c.display.display_lines = 3;
        c.display.audio_alerts = false;
        display.emplace(c, capture_screen(captured), fixed_clock);
        auto [tx, rx] = core::AlertChannel::create(ioc.get_executor(), doorbell);
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        auto [stx, srx] = core::ShutdownFlag::create(ioc.get_executor());
        shutdown_tx.emplace(std::move(stx));
        shutdown_rx.emplace(std::move(srx));
    }

    // Runs the loop to its end under a deadline; nothing when it did not end in time.
    std::optional<LoopEnd> run(std::chrono::milliseconds period = std::chrono::hours(1)) {
        std::optional<LoopEnd> end;
        asio::co_spawn(
            ioc,
            run_event_loop(LoopWiring{*display, *receiver, doorbell, input, *shutdown_tx, period}),
            [&](std::exception_ptr e, LoopEnd r) {
                if (!e)
                    end = r;
            });
        ioc.run_for(std::chrono::seconds(10));
        return end;
    }

    asio::io_context ioc;
    std::shared_ptr<core::Doorbell> doorbell = std::make_shared<core::Doorbell>(ioc.get_executor());
    Captured captured;
    std::string& out = captured.out;
    std::optional<TerminalDisplay> display;
    std::optional<core::AlertSender> sender;
    std::optional<core::AlertReceiver> receiver;
    std::optional<core::ShutdownSender> shutdown_tx;
    std::optional<core::ShutdownReader> shutdown_rx;
    FakeInput input;
};

TEST(EventLoop, QuitKeyIsServedBeforeQueuedAlerts) {
    Harness h;
    for (int i = 0; i < 500; ++i)
        h.sender->send(row_event("S" + std::to_string(i)));
    h.input.push(key(U'x'));                      // not bound: ignored
    h.input.push(key(U'q', 0, KeyKind::Release)); // releases do not count
    h.input.push(key(U'c'));                      // c without Control: nothing
    h.input.push(key(U'c', CONTROL));
    EXPECT_EQ(h.run(), LoopEnd::QuitKey);
    EXPECT_TRUE(h.shutdown_rx->requested());
    EXPECT_EQ(h.display->desk().store().rows().size(), 0u);
}

// The top border's note of an unknown key in the file stays until a key is pressed, any key.
TEST(EventLoop, AKeyPressTakesTheConfigurationNoteAway) {
    for (const bool pressed : {false, true}) {
        SCOPED_TRACE(pressed);
        Harness h;
        h.display->desk().set_config_note({3, "bogus: unknown key", 0});
        if (pressed)
            h.input.push(key(U'x')); // bound to nothing
        h.sender.reset();
        EXPECT_EQ(h.run(), LoopEnd::ChannelClosed);
        EXPECT_EQ(h.display->desk().config_note().text.empty(), pressed);
    }
}

TEST(EventLoop, ChannelCloseEndsTheLoopAfterQueuedEventsAndDrawsThem) {
    Harness h;
    h.sender->send(row_event("ONE"));
    h.sender->send(core::AlertEvent{core::AlertEvent::Connected{}});
    h.sender->send(core::AlertEvent{core::AlertEvent::Error{"x"}});
    h.sender->send(row_event("TWO"));
    h.sender.reset(); // the source ended
    EXPECT_EQ(h.run(), LoopEnd::ChannelClosed);
    ASSERT_EQ(h.display->desk().store().rows().size(), 2u);
    EXPECT_EQ(h.display->desk().store().rows()[0].symbol, "TWO");
    EXPECT_FALSE(h.shutdown_rx->requested());
    // One frame for the whole queue; two when a busy machine preempted the first turn past its
    // budget, whose tick then drew what it had, and the turn that saw the close drew the rest.
    EXPECT_LE(h.captured.writes, 2);
    EXPECT_NE(h.out.find(" 2 alerts ("), std::string::npos);
}

TEST(EventLoop, FirstTickDrawsAtOnceAndEventsWakeTheLoop) {
    Harness h;
    std::optional<LoopEnd> end;
    asio::co_spawn(h.ioc,
                   run_event_loop(LoopWiring{*h.display, *h.receiver, h.doorbell, h.input,
                                             *h.shutdown_tx, std::chrono::hours(1)}),
                   [&](std::exception_ptr, LoopEnd r) { end = r; });
    // Runs handlers until `done` holds (the loop sleeps in between: each wake-up is one handler).
    auto run_until = [&](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i)
            h.ioc.run_one_for(std::chrono::milliseconds(10));
    };
    run_until([&] { return h.captured.writes > 0; });
    EXPECT_EQ(h.captured.writes, 1); // the empty box, drawn by the first tick
    h.sender->send(row_event("LATE"));
    run_until([&] { return h.captured.writes > 1; });
    EXPECT_EQ(h.display->desk().store().rows().size(), 1u);
    EXPECT_EQ(h.captured.writes, 2);
    h.input.push(key(U'Q'));
    while (!end && h.ioc.run_one_for(std::chrono::seconds(5))) {
    }
    EXPECT_EQ(end, LoopEnd::QuitKey);
}

TEST(EventLoop, QuitKeyIsServedBeforeAFloodIsDrained) {
    // Far more alerts are queued than one turn's budget can serve. A key pressed after the loop
    // has begun on them is served at the next turn, with most of the flood still queued.
    Harness h;
    constexpr int FLOOD = 50'000;
    for (int i = 0; i < FLOOD; ++i)
        h.sender->send(row_event("F"));
    std::optional<LoopEnd> end;
    asio::co_spawn(h.ioc,
                   run_event_loop(LoopWiring{*h.display, *h.receiver, h.doorbell, h.input,
                                             *h.shutdown_tx, std::chrono::hours(1)}),
                   [&](std::exception_ptr, LoopEnd r) { end = r; });
    while (h.display->desk().store().rows().empty() &&
           h.ioc.run_one_for(std::chrono::seconds(10))) {
    }
    h.input.push(key(U'q'));
    while (!end && h.ioc.run_one_for(std::chrono::seconds(10))) {
    }
    EXPECT_EQ(end, LoopEnd::QuitKey);
    EXPECT_TRUE(std::holds_alternative<core::AlertEvent>(h.receiver->try_receive()))
        << "the flood was drained first";
}

TEST(EventLoop, SourcesKeepSendingWhileTheTerminalTakesNothing) {
    // The terminal takes nothing until released. A source sends thousands of alerts meanwhile:
    // every one is stored and counted, nothing waits for the terminal, and once released the
    // terminal gets the frame it was in the middle of and then the newest frame, whole.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::vector<std::string> writes;
    } gate;
    auto writer = std::make_shared<TerminalWriter>([&](Stream, std::string_view text) {
        std::unique_lock lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.open; });
        gate.writes.emplace_back(text);
    });
    core::Config c;
    c.display.display_lines = 3;
    c.display.display_mode = core::DisplayMode::Compact;
    c.display.max_alerts = 100'000;
    TerminalDisplay display(c, std::make_unique<Screen>(writer_sink(writer), true), fixed_clock);
    display.print_header();

    asio::io_context ioc;
    auto doorbell = std::make_shared<core::Doorbell>(ioc.get_executor());
    auto [tx, rx] = core::AlertChannel::create(ioc.get_executor(), doorbell);
    auto [stx, srx] = core::ShutdownFlag::create(ioc.get_executor());
    FakeInput input;
    constexpr int COUNT = 20'000;
    bool all_sent = false;
    // The source: sends in runs of a hundred, letting the loop turn in between. It stays
    // connected after its last send, as a source does until shutdown.
    core::AlertSender source = std::move(tx);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < COUNT; ++i) {
                source.send(row_event("S" + std::to_string(i)));
                if (i % 100 == 99)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            all_sent = true;
        },
        asio::detached);
    std::optional<LoopEnd> end;
    asio::co_spawn(
        ioc,
        run_event_loop(LoopWiring{display, rx, doorbell, input, stx, std::chrono::milliseconds(1)}),
        [&](std::exception_ptr, LoopEnd r) { end = r; });
    // Until every alert is stored and a frame has been drawn for the last of them.
    while (
        !(all_sent && display.desk().store().rows().size() == COUNT && !display.needs_redraw()) &&
        ioc.run_one_for(std::chrono::seconds(10))) {
    }
    EXPECT_TRUE(all_sent);
    EXPECT_EQ(display.desk().store().rows().size(), std::size_t(COUNT));
    {
        std::lock_guard lock(gate.m);
        EXPECT_TRUE(gate.writes.empty()); // the terminal has taken nothing yet
    }
    input.push(key(U'q'));
    while (!end && ioc.run_one_for(std::chrono::seconds(5))) {
    }
    EXPECT_EQ(end, LoopEnd::QuitKey);

    {
        std::lock_guard lock(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    display.screen().flush();
    std::lock_guard lock(gate.m);
    // The legend and the reserved area, the frame the writer was stuck in, the newest frame.
    ASSERT_LE(gate.writes.size(), 4u);
    const std::string& last = gate.writes.back();
    EXPECT_EQ(last.rfind("\x1b[7A", 0), 0u) << last; // starts at the box's top
    EXPECT_NE(last.find("S" + std::to_string(COUNT - 1)), std::string::npos)
        << testing::PrintToString(last);
    EXPECT_NE(last.find(" 20000 alerts (compact) "), std::string::npos);
    EXPECT_EQ(last.substr(last.size() - 8), "┘\x1b[0m\n"); // ends with the footer
    EXPECT_GT(writer->frames_replaced(), 0u);
}

// A second interrupt while the program stops must not take the default action, which would
// kill this test process as it would the program, raw mode and all.
TEST(SignalTask, FirstInterruptRequestsShutdownAndLaterOnesAreTaken) {
    asio::io_context ioc;
    auto [tx, rx] = core::ShutdownFlag::create(ioc.get_executor());
    bool ended = false;
    asio::co_spawn(ioc, run_signal_task(std::move(tx)), [&](std::exception_ptr) { ended = true; });
    ioc.poll(); // the handler is installed
    ASSERT_EQ(::raise(SIGINT), 0);
    for (int i = 0; i < 1000 && !rx.requested(); ++i)
        ioc.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(rx.requested());
    ioc.poll();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::raise(SIGINT), 0);
        ioc.poll();
    }
    EXPECT_FALSE(ended);
}

// The source's events set its state on the display; alerts leave it as it is.
TEST(ApplyEvent, ConnectionEventsSetTheSourceState) {
    using Cause = core::AlertEvent::Disconnected::Cause;
    Harness h;
    std::pair<core::AlertEvent, SourceState> steps[] = {
        {core::AlertEvent{core::AlertEvent::Error{"connection closed by the broker"}},
         SourceState::Reconnecting},
        {core::AlertEvent{core::AlertEvent::Disconnected{}}, SourceState::Reconnecting},
        {core::AlertEvent{core::AlertEvent::Connected{}}, SourceState::Live},
        {core::AlertEvent{core::AlertEvent::Disconnected{Cause::ServerFeed}},
         SourceState::ServerFeedDown},
        {row_event("ABCD"), SourceState::ServerFeedDown},
        {core::AlertEvent{core::AlertEvent::Disconnected{Cause::Connection}},
         SourceState::Reconnecting},
        {core::AlertEvent{core::AlertEvent::Connected{}}, SourceState::Live},
    };
    for (auto& [event, state] : steps) {
        apply_event(*h.display, std::move(event), std::chrono::steady_clock::now());
        EXPECT_EQ(h.display->desk().source_state(), state);
    }
}

TEST(ApplyEvent, NewsWithoutArticlesUsesTheStandardHeadline) {
    Harness h;
    auto r = row_event("ABCD");
    std::get<core::AlertEvent::Alert>(r.value).row->latest_news_ts = "old";
    apply_event(*h.display, std::move(r), std::chrono::steady_clock::now());
    larkspire::types::NewsContext news;
    news.symbol = "ABCD";
    news.has_breaking_news = false;
    news.keywords = {"k"};
    const std::size_t before = h.captured.writes;
    apply_event(*h.display, core::AlertEvent{core::AlertEvent::News{news}},
                std::chrono::steady_clock::now());
    EXPECT_EQ(h.captured.writes, before); // not breaking: nothing changes, nothing drawn
    EXPECT_FALSE(h.display->desk().store().rows()[0].has_breaking_news);

    news.has_breaking_news = true;
    apply_event(*h.display, core::AlertEvent{core::AlertEvent::News{news}},
                std::chrono::steady_clock::now());
    const auto& shown = h.display->desk().store().rows()[0];
    EXPECT_TRUE(shown.has_breaking_news);
    EXPECT_EQ(shown.news_headline, "Breaking news available");
    EXPECT_EQ(shown.latest_news_ts, std::nullopt);
    EXPECT_EQ(shown.breaking_news_keywords, std::vector<std::string>{"k"});

    larkspire::types::NewsContextArticle article;
    article.headline = "First";
    article.article_time =
        std::chrono::sys_days{std::chrono::January / 31 / 2025} + std::chrono::hours(9);
    news.articles = {article};
    news.news_sentiment = 0.8f;
    apply_event(*h.display, core::AlertEvent{core::AlertEvent::News{news}},
                std::chrono::steady_clock::now());
    EXPECT_EQ(h.display->desk().store().rows()[0].news_headline, "First");
    EXPECT_EQ(h.display->desk().store().rows()[0].latest_news_ts, "2025-01-31T09:00:00+00:00");
    EXPECT_EQ(h.display->desk().store().rows()[0].news_sentiment, 0.8f);
}

} // namespace
} // namespace vantorel::tui

namespace vantorel::tui {
namespace {

// What the loop hands to the actions.
struct RecordingActions final : AlertActions {
    void alert(const core::AlertRow& r, std::string_view) override { symbols.push_back(r.symbol); }
    bool wants_frame() const override { return false; }
    FrameNotice take_notice() override { return {}; }
    void backlog(const BacklogSummary& s) override { backlogs.push_back(s); }
    void gap(std::string_view text) override { gaps.emplace_back(text); }
    void set_muted(bool) override {}
    std::vector<std::string> symbols;
    std::vector<BacklogSummary> backlogs;
    std::vector<std::string> gaps;
};

// A late broker alert is stored marked, and goes to no action of its own.
TEST(ApplyEvent, ALateAlertIsStoredMarkedAndStartsNothing) {
    std::ifstream in(std::string(vantorel::test::samples_dir()) + "/evaluated_alert.json");
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto alert = larkspire::types::EvaluatedAlert::from_json_bytes(body);
    ASSERT_TRUE(alert);
    core::Config c;
    Captured captured;
    TerminalDisplay display(c, capture_screen(captured), fixed_clock);
    RecordingActions actions;
    const auto alert_event = [&](bool late) {
        auto row = core::AlertRow::make(larkspire::types::EvaluatedAlert(*alert));
        row->late = late;
        return core::AlertEvent{core::AlertEvent::Alert{std::move(row), body}};
    };
    apply_event(display, alert_event(true), std::chrono::steady_clock::now(), actions);
    EXPECT_TRUE(actions.symbols.empty());
    ASSERT_EQ(display.desk().store().rows().size(), 1u);
    EXPECT_TRUE(display.desk().store().rows().front().late);
    apply_event(display, alert_event(false), std::chrono::steady_clock::now(), actions);
    EXPECT_EQ(actions.symbols.size(), 1u);
    EXPECT_FALSE(display.desk().store().rows().front().late);
}

// A lost connection is dated by when the peer was last heard, not by when the loss was
// noticed; a refusal names its reason in place of "reconnecting"; what the source could not
// deliver stays in the footer until a key is pressed, and a loss goes to the actions (a notice).
TEST(ApplyEvent, TheFooterDatesTheLossNamesTheRefusalAndKeepsTheGap) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    core::Config c;
    Captured captured;
    TerminalDisplay display(c, capture_screen(captured), fixed_clock);
    RecordingActions actions;
    const auto now = std::chrono::steady_clock::now();
    const auto footer = [&] {
        captured.out.clear();
        display.render();
        return captured.out.substr(captured.out.rfind("└"));
    };
    using Cause = core::AlertEvent::Disconnected::Cause;
    apply_event(display, core::AlertEvent{core::AlertEvent::Connected{}}, now, actions);
    // Noticed at 00:00:00 (the display's clock), last heard at 09:32:07.
    core::AlertEvent::Disconnected lost;
    lost.last_heard = std::chrono::system_clock::from_time_t(1'741'944'727);
    apply_event(display, core::AlertEvent{core::AlertEvent::Error{"heartbeat"}}, now, actions);
    apply_event(display, core::AlertEvent{lost}, now, actions);
    EXPECT_THAT(footer(), testing::HasSubstr("reconnecting since 09:32:07"));

    core::AlertEvent::Disconnected refused{Cause::Refused, std::nullopt,
                                           "server refused the key (401)"};
    apply_event(display, core::AlertEvent{refused}, now, actions);
    const std::string said = footer();
    EXPECT_THAT(said, testing::HasSubstr("server refused the key (401) since 00:00:00"));
    EXPECT_THAT(said, testing::Not(testing::HasSubstr("reconnecting")));

    apply_event(display, core::AlertEvent{core::AlertEvent::Connected{}}, now, actions);
    apply_event(display,
                core::AlertEvent{core::AlertEvent::ClockSkew{
                    "clock 2h ahead of the publishers: late marks off"}},
                now, actions);
    EXPECT_THAT(footer(),
                testing::HasSubstr(" - clock 2h ahead of the publishers: late marks off - q "));
    // Both do not fit: the gap is kept, the skew gives way.
    apply_event(display,
                core::AlertEvent{core::AlertEvent::Gap{"116 alerts expired while disconnected"}},
                now, actions);
    EXPECT_THAT(footer(), testing::HasSubstr(" - 116 alerts expired while disconnected "));
    EXPECT_THAT(actions.gaps, testing::ElementsAre("116 alerts expired while disconnected"));
    // An outage that lost nothing is said in the footer, without a notice.
    apply_event(
        display,
        core::AlertEvent{core::AlertEvent::Gap{"no alert expired while disconnected", false}}, now,
        actions);
    EXPECT_THAT(footer(), testing::HasSubstr("no alert expired while disconnected"));
    EXPECT_EQ(actions.gaps.size(), 1u);
    // Read: a key takes it away (the skew stays while the clocks differ).
    (void)display.desk().tick(now + std::chrono::minutes(5));
    EXPECT_THAT(footer(), testing::HasSubstr("no alert expired while disconnected"));
    display.desk().clear_note();
    const std::string read = footer();
    EXPECT_THAT(read, testing::Not(testing::HasSubstr("expired")));
    EXPECT_THAT(read, testing::HasSubstr("clock 2h ahead"));
}

} // namespace
} // namespace vantorel::tui
