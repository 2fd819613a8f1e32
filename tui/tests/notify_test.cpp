/*
 * Tests the path from an alert to the notification bytes a terminal receives. The first two suites
 * are tables: one compares complete escape sequences for each style, the other checks which style
 * a setting and an environment lead to. The later tests cover the wording and the notifier, which
 * collects alerts until a frame takes them as one notice. The last test puts that notifier behind
 * the real event loop with a slow writer and adds up the counts found in the written bytes.
 */
#include "row_builder.hpp"

#include <vantorel/tui/actions/notify.hpp>
#include <vantorel/tui/app/event_loop.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <vector>

namespace vantorel::tui {
namespace {

using testing::HasSubstr;

namespace asio = boost::asio;
using larkspire::types::AlertType;
using larkspire::types::QualityTier;

// Stands in the expected strings wherever a control character or an invalid byte was replaced. It
// is kept apart from the literals so that cat can splice it between plain pieces.
constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts)
        s += p;
    return s;
}

// PrintTo is found by gtest through the argument's type, so a failing case is listed by its name
// rather than as a dump of the object.
struct EscapeCase {
    const char* name;
    NoticeStyle style;
    bool tmux;
    std::string title;
    std::string body;
    std::string expected;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

// The identifier vantorel-7 in the Osc99 rows comes from the 7 that the test passes to
// notice_escape, so the two must change together.
std::vector<EscapeCase> escape_cases() {
    const std::string title = "Vantorel: HOD break QBTX";
    const std::string body = "$4.87 +5.41% tier A";
    // ESC \ and BEL end a sequence, ESC ] starts one, C1 ST (U+009C) ends one on some
    // terminals, ";" splits the fields of OSC 777, and a byte outside UTF-8 may be read as C1.
    const std::string hostile_title = "Q\x1b\\B\x07X;Y\xC2\x9CZ\xFF";
    // A C++ hex escape runs on for as long as hex digits follow. The characters after the escapes
    // in these literals (a backslash, X, Z, a bracket, a semicolon) are not hex digits; a letter
    // from A to F there would change the byte.
    const std::string hostile_body = "a\x1b]0;pwned\x07;b";
    // One mark per replaced character, not per byte: the two bytes C2 9C become a single mark, and
    // so does the lone FF. The backslash after ESC stays, since without its ESC it ends nothing.
    const std::string clean_title = cat({"Q", R, "\\B", R, "X;Y", R, "Z", R});
    const std::string clean_body = cat({"a", R, "]0;pwned", R, ";b"});
    // Osc9 joins title and body with " - ", Osc777 gives each its own field, and Osc99 sends two
    // sequences under one identifier. The clean strings keep their semicolons and so fit only Osc9
    // and Osc99; the hostile Osc777 rows spell the text out because each semicolon inside it
    // becomes a comma.
    return {
        {"Osc9", NoticeStyle::Osc9, false, title, body,
         "\x1b]9;Vantorel: HOD break QBTX - $4.87 +5.41% tier A\x1b\\"},
        {"Osc777", NoticeStyle::Osc777, false, title, body,
         "\x1b]777;notify;Vantorel: HOD break QBTX;$4.87 +5.41% tier A\x1b\\"},
        {"Osc99", NoticeStyle::Osc99, false, title, body,
         "\x1b]99;i=vantorel-7:d=0:p=title;Vantorel: HOD break QBTX\x1b\\"
         "\x1b]99;i=vantorel-7:d=1:p=body;$4.87 +5.41% tier A\x1b\\"},
        // In tmux: each sequence inside ESC P tmux; ... ST, with its own ESCs doubled.
        {"Osc9Tmux", NoticeStyle::Osc9, true, title, body,
         "\x1bPtmux;\x1b\x1b]9;Vantorel: HOD break QBTX - $4.87 +5.41% tier A\x1b\x1b\\\x1b\\"},
        {"Osc777Tmux", NoticeStyle::Osc777, true, title, body,
         "\x1bPtmux;\x1b\x1b]777;notify;Vantorel: HOD break QBTX;$4.87 +5.41% tier "
         "A\x1b\x1b\\\x1b\\"},
        {"Osc99Tmux", NoticeStyle::Osc99, true, title, body,
         "\x1bPtmux;\x1b\x1b]99;i=vantorel-7:d=0:p=title;Vantorel: HOD break QBTX\x1b\x1b\\\x1b\\"
         "\x1bPtmux;\x1b\x1b]99;i=vantorel-7:d=1:p=body;$4.87 +5.41% tier A\x1b\x1b\\\x1b\\"},
        {"Osc9Hostile", NoticeStyle::Osc9, false, hostile_title, hostile_body,
         cat({"\x1b]9;", clean_title, " - ", clean_body, "\x1b\\"})},
        {"Osc777Hostile", NoticeStyle::Osc777, false, hostile_title, hostile_body,
         cat({"\x1b]777;notify;Q", R, "\\B", R, "X,Y", R, "Z", R, ";a", R, "]0,pwned", R,
              ",b\x1b\\"})},
        {"Osc99Hostile", NoticeStyle::Osc99, false, hostile_title, hostile_body,
         cat({"\x1b]99;i=vantorel-7:d=0:p=title;", clean_title,
              "\x1b\\\x1b]99;i=vantorel-7:d=1:p=body;", clean_body, "\x1b\\"})},
        {"Osc777HostileTmux", NoticeStyle::Osc777, true, hostile_title, hostile_body,
         cat({"\x1bPtmux;\x1b\x1b]777;notify;Q", R, "\\B", R, "X,Y", R, "Z", R, ";a", R, "]0,pwned",
              R, ",b\x1b\x1b\\\x1b\\"})},
    };
}

class NoticeEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(NoticeEscape, BytesAreExactAndNoTextCanEndTheSequence) {
    const auto& c = GetParam();
    // The whole string is compared, so a stray terminator, a lost one or an ESC left undoubled for
    // tmux fails the case.
    EXPECT_EQ(notice_escape(c.style, c.tmux, c.title, c.body, 7), c.expected);
}

// The names become part of the test names, so gtest needs them unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Notify,
                         NoticeEscape,
                         testing::ValuesIn(escape_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct TargetCase {
    const char* name;
    core::NotifyStyle setting;
    // The complete environment of the case: a variable not listed here counts as unset.
    std::map<std::string, std::string> env;
    // The style, or nullopt when no notice can be shown, and whether the bytes must be wrapped for
    // tmux.
    NoticeTarget expected;
    friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

// A forced style wins over what the environment suggests, but tmux is still detected from TMUX.
// The tmux flag is independent of the style: an unknown terminal inside tmux gives no style and
// still true.
const TargetCase TARGET_CASES[] = {
    {"UnknownTerminal",
     core::NotifyStyle::Auto,
     {{"TERM", "xterm-256color"}},
     {std::nullopt, false}},
    {"Kitty",
     core::NotifyStyle::Auto,
     {{"KITTY_WINDOW_ID", "1"}, {"TERM", "xterm-kitty"}},
     {NoticeStyle::Osc99, false}},
    {"KittyOverSsh",
     core::NotifyStyle::Auto,
     {{"TERM", "xterm-kitty"}},
     {NoticeStyle::Osc99, false}},
    {"ITerm2",
     core::NotifyStyle::Auto,
     {{"TERM_PROGRAM", "iTerm.app"}},
     {NoticeStyle::Osc9, false}},
    {"ITerm2OverSsh",
     core::NotifyStyle::Auto,
     {{"LC_TERMINAL", "iTerm2"}},
     {NoticeStyle::Osc9, false}},
    {"WezTerm",
     core::NotifyStyle::Auto,
     {{"TERM_PROGRAM", "WezTerm"}},
     {NoticeStyle::Osc777, false}},
    {"Ghostty",
     core::NotifyStyle::Auto,
     {{"TERM_PROGRAM", "ghostty"}},
     {NoticeStyle::Osc777, false}},
    {"Foot", core::NotifyStyle::Auto, {{"TERM", "foot-extra"}}, {NoticeStyle::Osc777, false}},
    {"Vte",
     core::NotifyStyle::Auto,
     {{"VTE_VERSION", "7600"}, {"TERM", "xterm-256color"}},
     {NoticeStyle::Osc777, false}},
    {"VsCode", core::NotifyStyle::Auto, {{"TERM_PROGRAM", "vscode"}}, {std::nullopt, false}},
    // Inside tmux, TERM and TERM_PROGRAM name tmux; the outer terminal's own variable still counts.
    {"KittyThroughTmux",
     core::NotifyStyle::Auto,
     {{"TMUX", "/tmp/tmux-0/default,1,0"},
      {"TERM_PROGRAM", "tmux"},
      {"TERM", "tmux-256color"},
      {"KITTY_WINDOW_ID", "3"}},
     {NoticeStyle::Osc99, true}},
    {"UnknownThroughTmux",
     core::NotifyStyle::Auto,
     {{"TMUX", "/tmp/tmux-0/default,1,0"}, {"TERM_PROGRAM", "tmux"}, {"TERM", "screen-256color"}},
     {std::nullopt, true}},
    {"ForcedWhereUnknown", core::NotifyStyle::Osc9, {}, {NoticeStyle::Osc9, false}},
    {"ForcedOverTheEnvironment",
     core::NotifyStyle::Osc777,
     {{"KITTY_WINDOW_ID", "1"}},
     {NoticeStyle::Osc777, false}},
    {"ForcedInTmux",
     core::NotifyStyle::Osc99,
     {{"TMUX", "/tmp/t,1,0"}},
     {NoticeStyle::Osc99, true}},
};

class NoticeTargetChoice : public testing::TestWithParam<TargetCase> {};

TEST_P(NoticeTargetChoice, FollowsTheSettingThenTheEnvironment) {
    const auto& c = GetParam();
    // Stands in for the process environment, so the terminal that runs the tests cannot influence
    // the result.
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        // A missing variable is nullopt, not an empty string. Naming the optional type on one side
        // gives both branches a common type.
        return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(notice_target(c.setting, env), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Notify,
                         NoticeTargetChoice,
                         testing::ValuesIn(TARGET_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The notices name the kind, the symbol, the price, the move and the tier.
core::AlertRow row(std::string symbol, QualityTier tier, AlertType kind = AlertType::HodBreak) {
    // The third decimal of the move is there to be rounded: -5.414 must read -5.41% in the texts.
    // The builder's kind leaves the row's letter at H, so the rows differ in alert type alone.
    return RowBuilder().symbol(std::move(symbol)).tier(tier).kind(kind).price(4.87, -5.414).build();
}

TEST(NoticeText, NamesTheAlertOrHowManyArrivedAndTheNewest) {
    const auto r = row("QBTX", QualityTier::A, AlertType::VolumeAcceleration);
    EXPECT_EQ(notice_text(r, 1),
              (NoticeText{"Vantorel: Volume acceleration QBTX", "$4.87 -5.41% tier A"}));
    // The row passed in is the newest alert; a count above one changes the title and leaves the
    // body alone.
    EXPECT_EQ(notice_text(r, 3), (NoticeText{"Vantorel: 3 alerts, newest Volume acceleration QBTX",
                                             "$4.87 -5.41% tier A"}));
    // An absurdly long symbol is cut: the title stays a glance.
    const auto long_symbol = row(std::string(40, 'Z') + "é", QualityTier::B);
    // Of the 41 characters, 24 remain, followed by three dots.
    EXPECT_EQ(notice_text(long_symbol, 1).title,
              "Vantorel: HOD break " + std::string(24, 'Z') + "...");
}

// The count a notice's title names: "N alerts", or one alert.
std::size_t count_named(const std::string& notice) {
    static const std::regex many("Vantorel: ([0-9]+) alerts");
    std::smatch m;
    // Text without a plural count yields 1, even if it holds no notice at all, so callers must
    // first make sure that there is one.
    return std::regex_search(notice, m, many) ? std::stoul(m[1]) : 1;
}

TEST(Notifier, CountsOnlyAlertsAtOrAboveItsTier) {
    const struct {
        QualityTier min;
        // Worked from the four alerts sent below, of tiers A, B, C and A: a minimum of A counts
        // two, B counts three and C counts all four.
        std::size_t counted;
    } cases[] = {{QualityTier::A, 2}, {QualityTier::B, 3}, {QualityTier::C, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(larkspire::types::to_string(c.min)));
        Notifier n(NoticeTarget{NoticeStyle::Osc777, false}, c.min);
        EXPECT_TRUE(n.take().empty());
        for (auto tier : {QualityTier::A, QualityTier::B, QualityTier::C, QualityTier::A})
            n.alert(row("S", tier));
        ASSERT_TRUE(n.pending());
        FrameNotice notice = n.take();
        EXPECT_EQ(notice.alerts, c.counted);
        EXPECT_FALSE(n.pending());
        EXPECT_TRUE(n.take().empty()); // handed over once
        // The count is handed to text when the bytes are made, so the title can name a total that
        // is settled only then.
        const std::string bytes = notice.text(notice.alerts);
        EXPECT_EQ(count_named(bytes), c.counted) << bytes;
    }
    // A terminal without a known style gets nothing at all.
    Notifier silent(NoticeTarget{std::nullopt, false}, QualityTier::C);
    silent.alert(row("S", QualityTier::A));
    EXPECT_FALSE(silent.pending());
}

// The end of a backlog of late alerts is one notice of its own, beside the counted one.
TEST(Notifier, ABacklogIsSummedUpByOneNoticeOfItsOwn) {
    Notifier n(NoticeTarget{NoticeStyle::Osc777, false}, QualityTier::A);
    // The fields are the total, how many were of tier A, and whether the connection had been lost;
    // false in the last one gives the "from before the start" wording.
    n.backlog(BacklogSummary{42, 3, true});
    ASSERT_TRUE(n.pending());
    n.alert(row("NOW", QualityTier::A));
    FrameNotice notice = n.take();
    EXPECT_EQ(notice.once, "\x1b]777;notify;Vantorel: 42 alerts while disconnected;3 of tier "
                           "A\x1b\\");
    // The 42 late alerts do not enter this count; only the live one does.
    EXPECT_EQ(notice.alerts, 1u);
    EXPECT_FALSE(n.pending());
    // Frames replaced before they went out keep every summary.
    n.backlog(BacklogSummary{1, 0, false});
    FrameNotice older = n.take();
    // The older notice absorbs the newer one. Both summaries must survive in its text, where a
    // lone alert reads "1 alert" and a zero reads "none".
    older.merge(std::move(notice));
    EXPECT_THAT(older.once, HasSubstr("1 alert from before the start;none of tier A"));
    EXPECT_THAT(older.once, HasSubstr("42 alerts while disconnected"));

    Notifier silent(NoticeTarget{std::nullopt, false}, QualityTier::C);
    silent.backlog(BacklogSummary{5, 1, true});
    EXPECT_FALSE(silent.pending());
}

// The notifier behind the event loop, as the program wires it.
class NotifyActions final : public AlertActions {
  public:
    // Keeps a reference, so the notifier must outlive this object.
    explicit NotifyActions(Notifier& n) : notifier_(n) {}
    void alert(const core::AlertRow& r, std::string_view) override { notifier_.alert(r); }
    // A waiting notice is reported as a reason to draw a frame, since take_notice is how it leaves
    // the notifier.
    bool wants_frame() const override { return notifier_.pending(); }
    FrameNotice take_notice() override { return notifier_.take(); }
    void backlog(const BacklogSummary& summary) override { notifier_.backlog(summary); }
    void gap(std::string_view text) override { notifier_.gap(text); }
    void set_muted(bool) override {}

  private:
    Notifier& notifier_;
};

TEST(Notifier, ABurstGivesAtMostOneNoticePerFrameNamingHowManyArrived) {
    // 300 tier A alerts (and tier B ones, below the notices' tier) arrive at once on a terminal
    // that takes its time: every write holds one notice at most, and the notices name every
    // tier A alert exactly once between them.
    asio::io_context ioc;
    std::mutex mutex;
    std::vector<std::string> writes;
    // The callback sleeps before it takes the lock and stores each call as a separate entry, which
    // lets the test judge what one write contained. The text is copied because the view is not
    // kept.
    auto writer = std::make_shared<TerminalWriter>([&](Stream, std::string_view text) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard lock(mutex);
        writes.emplace_back(text);
    });
    Notifier notifier(NoticeTarget{NoticeStyle::Osc777, false}, QualityTier::A);
    NotifyActions actions(notifier);
    core::Config config;
    config.display.min_tier = "A"; // the box hides tier B; their notices would not count anyway
    TerminalDisplay display(config, std::make_unique<Screen>(writer_sink(writer), true),
                            [] { return std::string("00:00:00"); });
    auto doorbell = std::make_shared<core::Doorbell>(ioc.get_executor());
    auto [tx, rx] = core::AlertChannel::create(ioc.get_executor(), doorbell);
    auto [stx, srx] = core::ShutdownFlag::create(ioc.get_executor());
    constexpr std::size_t TIER_A = 300;
    // Everything is queued before the io_context runs, so the loop meets the whole burst at once.
    // The symbols begin with the letter of their tier, which the search for a tier B notice relies
    // on.
    for (std::size_t i = 0; i < TIER_A; ++i) {
        tx.send(core::AlertEvent{core::AlertEvent::Alert{
            std::make_unique<core::AlertRow>(row("A" + std::to_string(i), QualityTier::A))}});
        tx.send(core::AlertEvent{core::AlertEvent::Alert{
            std::make_unique<core::AlertRow>(row("B" + std::to_string(i), QualityTier::B))}});
    }
    {
        // Moving the sender into this short scope destroys it at the closing brace and so closes
        // the channel. The input below yields no key and the test requests no shutdown, so the
        // closed channel is what lets the loop end.
        auto closing = std::move(tx);
    }

    struct NoInput final : InputSource {
        std::optional<TerminalEvent> try_next() override { return std::nullopt; }
        void watch(std::shared_ptr<core::Doorbell>) override {}
    } input;
    bool ended = false;
    // The flag is set only when the coroutine finishes without an exception, so both an error and
    // a run longer than the limit below leave it false.
    asio::co_spawn(ioc,
                   run_event_loop(LoopWiring{display, rx, doorbell, input, stx,
                                             std::chrono::hours(1), actions}),
                   [&](std::exception_ptr e, LoopEnd) { ended = !e; });
    ioc.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended);
    // Waits for output still queued, and must come before the lock below, because the callback
    // needs the same mutex to record a write.
    writer->flush();

    std::size_t named = 0, notices = 0;
    std::lock_guard lock(mutex);
    for (const auto& w : writes) {
        std::size_t in_write = 0;
        // Counts the openings of a notice in this write; a frame without one gives zero and is
        // skipped.
        for (auto at = w.find("\x1b]777;"); at != std::string::npos;
             at = w.find("\x1b]777;", at + 1))
            ++in_write;
        ASSERT_LE(in_write, 1u) << "two notices in one write";
        if (in_write == 1) {
            ++notices;
            const auto start = w.find("\x1b]777;");
            // Cuts the notice out, from its opening up to its terminator, so that the rest of the
            // frame cannot affect the count or the search for tier B.
            const std::string notice = w.substr(start, w.find("\x1b\\", start) - start);
            named += count_named(notice);
            EXPECT_EQ(notice.find("HOD break B"), std::string::npos)
                << "a tier B alert named: " << notice;
        }
    }
    // Notices of, say, 120 and 180 alerts add up to 300. An alert lost between frames or named
    // twice would change the sum.
    EXPECT_EQ(named, TIER_A);
    EXPECT_GE(notices, 1u);
    EXPECT_LT(notices, TIER_A) << "a burst must not raise a notice per alert";
}

} // namespace
} // namespace vantorel::tui
