#include "capture_screen.hpp"
#include "desk/alert_store.hpp"
#include "frame_text.hpp"
#include "row_builder.hpp"
#include "term/text.hpp"

#include <vantorel/tui/app/display.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace vantorel::tui {
namespace {

using namespace std::chrono;
using larkspire::types::AlertType;
using larkspire::types::LocalTime;
using larkspire::types::QualityTier;
using testing::HasSubstr;
using testing::Not;

struct Fixture {
    explicit Fixture(core::Config config,
                     std::optional<WindowSize> window = std::nullopt,
                     bool colour = true)
        : cap{.out = {}, .err = {}, .writes = 0, .window = window},
          display(config, capture_screen(cap, colour), [this] { return now; }) {}
    // What went out so far, with the frame the event loop would draw now for what changed.
    std::string take() {
        if (display.needs_redraw())
            display.render();
        return std::exchange(cap.out, {});
    }
    Captured cap;
    std::string now = "12:34:56"; // the wall clock
    TerminalDisplay display;
};

core::Config config(std::size_t lines, core::DisplayMode mode, std::size_t max_alerts = 1000) {
    core::Config c;
    c.display.display_lines = lines;
    c.display.display_mode = mode;
    c.display.max_alerts = max_alerts;
    return c;
}

// The full row of RowBuilder (a HOD break of ABCD at 09:31:05 UTC, $12.345 +3.456%, with its
// company data); each test changes what it looks at.
core::AlertRow row(std::string symbol = "ABCD", QualityTier tier = QualityTier::B) {
    return RowBuilder().symbol(std::move(symbol)).tier(tier).build();
}

const std::string TOP =
    "\r\x1b[K\x1b[36m┌─ ALERTS "
    "───────────────────────────────────────────────────────────────────────────────────────────"
    "┐\x1b[0m\n";
const std::string HEADINGS =
    "\r\x1b[K\x1b[36m│\x1b[0m \x1b[2m(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME "
    "CTY       FLOAT    RS T  BARTIME NEWS        \x1b[0m\x1b[36m│\x1b[0m\n";
const std::string EMPTY = "\r\x1b[K\x1b[36m│" + std::string(100, ' ') + "│\x1b[0m\n";
// What the start writes before the area: automatic wrapping off, the cursor hidden, pastes
// marked.
const std::string START = "\x1b[?7l\x1b[?25l\x1b[?2004h";

TEST(Display, EmptyBoxIsExact) {
    Fixture f(config(2, core::DisplayMode::Compact));
    f.display.render();
    const std::string footer =
        " 12:34:56 - 0 alerts (compact) - q "; // 35 columns: 32 and 33 dashes
    std::string left, right;
    for (int i = 0; i < 32; ++i)
        left += "─";
    for (int i = 0; i < 33; ++i)
        right += "─";
    EXPECT_EQ(f.take(), "\x1b[6A\r\x1b[K\n" + TOP + HEADINGS + EMPTY + EMPTY + "\r\x1b[K\x1b[36m└" +
                            left + "\x1b[2m" + footer + "\x1b[36m" + right + "┘\x1b[0m\n");
}

TEST(Display, ZeroLinesDrawsOnlyTheFrame) {
    Fixture f(config(0, core::DisplayMode::Standard));
    f.display.print_header();
    EXPECT_EQ(f.take(), START + "\n\n\n\n"); // the modes set, then the area
    f.display.render();
    const auto frame = lines(visible(f.take()));
    ASSERT_EQ(frame.size(), 5u); // empty first line, top, headings, bottom, and nothing after
    EXPECT_EQ(frame[4], "");
    EXPECT_THAT(frame[3], HasSubstr(" 12:34:56 - 0 alerts (standard) - q "));
}

TEST(Display, LegendIsExact) {
    Fixture f(config(3, core::DisplayMode::Standard));
    f.display.print_header();
    EXPECT_EQ(
        f.cap.err,
        "\x1b[1mVantorel\x1b[0m\n\x1b[2mMonitoring: larkspire.alerts.evaluated\x1b[0m\n\n"
        "\x1b[2mAlert Types:\x1b[0m\n"
        "  \x1b[92mH\x1b[0m HOD Break  \x1b[91mL\x1b[0m LOD Break  \x1b[94mV\x1b[0m Vol Accel  "
        "\x1b[95mT\x1b[0m Top Rev  \x1b[36mB\x1b[0m Bot Rev  \x1b[93mS\x1b[0m Squeeze  "
        "\x1b[93mM\x1b[0m μSqueeze\n\n"
        "\x1b[2mQuality Tiers:\x1b[0m\n"
        "  \x1b[92mA\x1b[0m High  \x1b[93mB\x1b[0m Medium  \x1b[2mC\x1b[0m Low\n\n"
        "\x1b[2mColumns:\x1b[0m\n  RS = Reverse Split Date (if recent)\n  NEWS = Breaking News "
        "Keywords\n\n");
    EXPECT_EQ(f.cap.out, START + std::string(10, '\n'));
}

TEST(Display, NewsAttachesToEveryRowOfTheSymbol) {
    Fixture f(config(3, core::DisplayMode::Standard));
    f.display.desk().add_alert(row("ABCD"), std::chrono::steady_clock::now());
    f.display.desk().add_alert(row("ZZZ"), std::chrono::steady_clock::now());
    f.display.desk().add_alert(row("ABCD"), std::chrono::steady_clock::now());
    f.take();
    f.display.desk().update_news_context("NONE", "h", std::nullopt, {"k"}, 0.9f);
    EXPECT_FALSE(f.display.needs_redraw()); // no row of that symbol: nothing to draw
    EXPECT_EQ(f.take(), "");
    f.display.desk().update_news_context("ABCD", "Big news", "2025-01-31T09:00:00+00:00", {"FDA"},
                                         std::nullopt);
    const auto shown = visible(f.take());
    std::size_t count = 0;
    for (std::size_t at = shown.find(">> Big news"); at != std::string::npos;
         at = shown.find(">> Big news", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_THAT(shown, HasSubstr("Abcd Therapeutics Inc")); // ZZZ keeps its company line
    for (const auto& r : f.display.desk().store().rows()) {
        EXPECT_EQ(r.has_breaking_news, r.symbol == "ABCD");
        if (r.symbol == "ABCD") {
            EXPECT_EQ(r.latest_news_ts, "2025-01-31T09:00:00+00:00");
        }
    }
}

TEST(Display, TierFilterAndBell) {
    core::Config c = config(3, core::DisplayMode::Compact);
    c.display.min_tier = "B";
    Fixture f(c);
    f.display.desk().add_alert(row("CCC", QualityTier::C), std::chrono::steady_clock::now());
    EXPECT_FALSE(f.display.needs_redraw());
    EXPECT_EQ(f.take(), "");
    f.display.desk().add_alert(row("BBB", QualityTier::B), std::chrono::steady_clock::now());
    EXPECT_EQ(f.take().find('\x07'), std::string::npos);
    f.display.desk().add_alert(row("AAA", QualityTier::A), std::chrono::steady_clock::now());
    EXPECT_EQ(f.take().substr(0, 2), "\x07\x1b");
    EXPECT_EQ(f.display.desk().store().rows().size(), 2u);

    c.display.audio_alerts = false;
    Fixture quiet(c);
    quiet.display.desk().add_alert(row("AAA", QualityTier::A), std::chrono::steady_clock::now());
    EXPECT_EQ(quiet.take().find('\x07'), std::string::npos);
}

TEST(Display, AlertsWaitForTheFrameWhichRingsOnceForEachTierA) {
    // A burst is drawn as one frame: the rows are stored and counted as they come, nothing is
    // written until the frame, and the frame rings once for every tier A row of the burst.
    Fixture f(config(2, core::DisplayMode::Compact));
    for (const char* s : {"A1", "B1", "A2", "C1", "A3"})
        f.display.desk().add_alert(row(s, s[0] == 'A'   ? QualityTier::A
                                          : s[0] == 'B' ? QualityTier::B
                                                        : QualityTier::C),
                                   std::chrono::steady_clock::now());
    EXPECT_EQ(f.cap.out, "");
    EXPECT_EQ(f.display.desk().store().rows().size(), 5u);
    EXPECT_TRUE(f.display.needs_redraw());
    f.display.render();
    EXPECT_FALSE(f.display.needs_redraw());
    const std::string frame = f.take();
    EXPECT_EQ(frame.substr(0, 4), "\x07\x07\x07\x1b");
    const auto shown = lines(visible(frame.substr(3)));
    EXPECT_THAT(shown[3], HasSubstr("A3"));
    EXPECT_THAT(shown[4], HasSubstr("C1"));
    EXPECT_THAT(shown[5], HasSubstr(" 5 alerts (compact) "));
    f.display.render(); // a tick: the same box, no bell
    EXPECT_EQ(f.take().find('\x07'), std::string::npos);
}

TEST(Display, KeepsOnlyTheNewestMaxAlerts) {
    Fixture f(config(5, core::DisplayMode::Compact, 2));
    for (const char* s : {"ONE", "TWO", "THREE"})
        f.display.desk().add_alert(row(s), std::chrono::steady_clock::now());
    ASSERT_EQ(f.display.desk().store().rows().size(), 2u);
    f.take();
    f.display.render();
    EXPECT_EQ(f.display.desk().store().rows()[0].symbol, "THREE");
    EXPECT_EQ(f.display.desk().store().rows()[1].symbol, "TWO");
    const auto shown = lines(visible(f.take()));
    // lines: empty, top, headings, 5 body lines, bottom
    EXPECT_THAT(shown[3], HasSubstr("THREE"));
    EXPECT_THAT(shown[4], HasSubstr("TWO"));
    EXPECT_EQ(shown[5], "│" + std::string(100, ' ') + "│");
    EXPECT_THAT(shown[8], HasSubstr(" 2 alerts (compact) "));
}

TEST(Display, DrawsTheNewestRowsWhenMoreAreStoredThanShown) {
    Fixture f(config(2, core::DisplayMode::Standard));
    for (const char* s : {"ONE", "TWO", "THREE", "FOUR"})
        f.display.desk().add_alert(row(s), std::chrono::steady_clock::now());
    f.display.desk().update_news_context("THREE", "Late news", std::nullopt, {"K"}, std::nullopt);
    f.take();
    f.display.render();
    const auto shown = lines(visible(f.take()));
    // lines: empty, top, headings, two lines for each of two rows, bottom
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_THAT(shown[3], HasSubstr("FOUR"));
    EXPECT_THAT(shown[5], HasSubstr("THREE"));
    EXPECT_THAT(shown[6], HasSubstr(">> Late news"));
    EXPECT_THAT(shown[7], HasSubstr(" 4 alerts (standard) "));
}

TEST(Display, GrowsPastThePresizeCap) {
    Fixture f(config(1, core::DisplayMode::Compact, Desk::PRESIZE_CAP + 5));
    for (std::size_t i = 0; i < Desk::PRESIZE_CAP + 10; ++i)
        f.display.desk().add_alert(row(std::to_string(i)), std::chrono::steady_clock::now());
    EXPECT_EQ(f.display.desk().store().rows().size(), Desk::PRESIZE_CAP + 5);
    EXPECT_EQ(f.display.desk().store().rows().front().symbol,
              std::to_string(Desk::PRESIZE_CAP + 9));
}

TEST(Display, ClearErasesTheArea) {
    Fixture f(config(10, core::DisplayMode::Standard));
    f.display.clear();
    std::string expected = "\x1b[24A\r";
    for (int i = 0; i < 24; ++i)
        expected += "\x1b[K\n";
    expected += "\x1b[24A\r";
    EXPECT_EQ(f.take(), expected);
}

TEST(Display, OutsideTextCannotDriveTheTerminal) {
    Fixture f(config(1, core::DisplayMode::Standard));
    auto r = row("A\x07\x1b");
    r.has_breaking_news = true;
    r.news_headline = "evil\x1b[2J\xc2\x9b";
    r.country = "\x1b";
    f.display.desk().add_alert(core::AlertRow(r), std::chrono::steady_clock::now());
    const auto frame = f.take();
    EXPECT_EQ(frame.find("\x1b]"), std::string::npos);
    EXPECT_EQ(frame.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(frame.find('\x07'), std::string::npos);
    for (const auto& line : lines(visible(frame))) {
        if (!line.empty()) {
            EXPECT_EQ(columns(line), 102u) << line;
        }
    }
}

TEST(Display, WideEnoughWindowKeepsTheExactBytes) {
    Fixture unknown(config(3, core::DisplayMode::Standard));
    Fixture wide(config(3, core::DisplayMode::Standard), WindowSize{50, 120});
    for (auto* f : {&unknown, &wide}) {
        f->display.print_header();
        f->display.desk().add_alert(row("ABCD", QualityTier::A), std::chrono::steady_clock::now());
        f->take();
        f->display.render();
    }
    EXPECT_EQ(wide.take(), unknown.take());
    EXPECT_EQ(wide.cap.err, unknown.cap.err);
}

TEST(Display, ShortWindowDrawsTheNewestRowsThatFitWithBordersAndFooter) {
    // Standard mode, three rows configured: the full area is 10 lines, and the line below the
    // box holds the cursor.
    struct Case {
        std::size_t window_rows;
        std::size_t area;
        std::vector<std::string> shown; // symbols, newest first
        bool blank, top, headings;
    };
    const Case cases[] = {
        {40, 10, {"THREE", "TWO", "ONE"}, true, true, true},
        {11, 10, {"THREE", "TWO", "ONE"}, true, true, true},
        {10, 8, {"THREE", "TWO"}, true, true, true},
        {8, 6, {"THREE"}, true, true, true},
        {6, 4, {}, true, true, true},
        {4, 3, {}, false, true, true},
        {3, 2, {}, false, true, false},
        {2, 1, {}, false, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.window_rows);
        Fixture f(config(3, core::DisplayMode::Standard), WindowSize{tc.window_rows, 120});
        f.display.print_header();
        EXPECT_EQ(f.take(), START + std::string(tc.area, '\n'));
        for (const char* s : {"ONE", "TWO", "THREE"})
            f.display.desk().add_alert(row(s), std::chrono::steady_clock::now());
        const std::string frame = f.take();
        EXPECT_EQ(frame.rfind("\x1b[" + std::to_string(tc.area) + "A", 0), 0u);
        auto shown = lines(visible(frame));
        ASSERT_EQ(shown.size(), tc.area + 1); // the last "line" is what follows the final newline
        EXPECT_EQ(shown.back(), "");
        shown.pop_back();
        EXPECT_THAT(shown.back(), HasSubstr(" 3 alerts (standard) - q ")); // the footer stays
        std::size_t at = 0;
        if (tc.blank) {
            EXPECT_EQ(shown[at++], "");
        }
        if (tc.top) {
            EXPECT_THAT(shown[at++], HasSubstr("┌─ ALERTS"));
        }
        if (tc.headings) {
            EXPECT_THAT(shown[at++], HasSubstr("(ALRT)"));
        }
        for (const auto& symbol : tc.shown) {
            EXPECT_THAT(shown[at], HasSubstr(symbol));
            at += 2;
        }
        EXPECT_EQ(at + 1, shown.size());
        f.display.clear();
        if (tc.area > 0) {
            EXPECT_EQ(f.take().rfind("\x1b[" + std::to_string(tc.area) + "A\r", 0), 0u);
        }
    }
}

// Below the narrowest box the box of 40 columns is cut at the window's edge.
TEST(Display, WindowNarrowerThanTheNarrowestBoxCutsEveryLineAtItsWidth) {
    Fixture f(config(2, core::DisplayMode::Standard), WindowSize{40, 30});
    f.display.print_header();
    f.take();
    auto r = row("ABCD", QualityTier::A);
    r.has_breaking_news = true;
    r.news_headline =
        "Äpfel und Birnen: ein langer Titel mit Umlauten, der weit über sechzig Spalten reicht";
    f.display.desk().add_alert(core::AlertRow(r), std::chrono::steady_clock::now());
    const std::string frame = f.take();
    EXPECT_EQ(frame.substr(0, 1), "\x07"); // the bell still goes out
    EXPECT_NE(frame.find("\x1b[0m"), std::string::npos);
    const auto shown = lines(visible(frame));
    for (const auto& line : shown) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << "a sequence was cut: " << line;
        EXPECT_LE(columns(line), 30u) << line;
    }
    EXPECT_EQ(shown[1], "┌─ ALERTS ────────────────────"); // the top border, cut
    EXPECT_EQ(shown[2], "│ (ALRT)      T SYMBOL    MOVE");
    for (const auto& line : lines(visible(f.cap.err)))
        EXPECT_LE(columns(line), 30u) << line;
}

// `text` framed as a body line of a box `cols` wide: padded to the right border.
std::string boxed(const std::string& text, std::size_t cols) {
    return text + std::string(cols - 1 - columns(text), ' ') + "│";
}

// Below 102 columns the box is as wide as the window, and columns are left out whole, in a fixed
// order, until the rest fits: every line is exactly the window's width, the right border in its
// last column, no escape sequence cut. A window that narrows after rows were drawn draws them
// again for its width.
TEST(Display, NarrowWindowLeavesColumnsOutWhole) {
    struct Case {
        std::size_t cols;
        std::string headings, row; // with the left border, before the padding
    };
    const Case cases[] = {
        {102,
         "│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME "
         "NEWS        ",
         "│ (09:31:05)  H ABCD     $12.35   +3.46%   1.2M(  4.6x)  US  12.3M(15%) 03/07 B 09:31:00 "
         "FDA         "},
        {101, // the bar time goes first
         "│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T NEWS     "
         "   ",
         "│ (09:31:05)  H ABCD     $12.35   +3.46%   1.2M(  4.6x)  US  12.3M(15%) 03/07 B FDA      "
         "   "},
        {80, // then the reverse split, the country and the news keywords
         "│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME       FLOAT T",
         "│ (09:31:05)  H ABCD     $12.35   +3.46%   1.2M(  4.6x)  12.3M(15%) B"},
        {60, // then the float
         "│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME T",
         "│ (09:31:05)  H ABCD     $12.35   +3.46%   1.2M(  4.6x) B"},
        {40, // then the volume and the price
         "│ (ALRT)      T SYMBOL    MOVE% T", "│ (09:31:05)  H ABCD     +3.46% B"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cols);
        Fixture f(config(2, core::DisplayMode::Compact), WindowSize{40, 120});
        f.display.print_header();
        auto r = row();
        r.has_breaking_news = true;
        r.breaking_news_keywords = {"FDA"};
        f.display.desk().add_alert(core::AlertRow(r), std::chrono::steady_clock::now());
        f.take();
        f.cap.window = WindowSize{40, tc.cols};
        f.display.window_changed();
        f.take();
        f.display.render();
        const auto shown = lines(visible(f.take()));
        ASSERT_EQ(shown.size(), 7u); // empty, top, headings, 2 rows, bottom, after the last newline
        EXPECT_EQ(f.display.box_columns(), tc.cols);
        EXPECT_EQ(shown[2], boxed(tc.headings, tc.cols));
        EXPECT_EQ(shown[3], boxed(tc.row, tc.cols));
        EXPECT_EQ(shown[4], "│" + std::string(tc.cols - 2, ' ') + "│");
        for (std::size_t i = 1; i < 6; ++i) {
            EXPECT_EQ(columns(shown[i]), tc.cols) << shown[i];
            EXPECT_EQ(shown[i].find('\x1b'), std::string::npos)
                << "a sequence was cut: " << shown[i];
        }
        EXPECT_TRUE(shown[1].ends_with("┐") && shown[5].ends_with("┘"));
        EXPECT_THAT(shown[5], HasSubstr(" 12:34:56 - 1 alerts (compact) - q "));
    }
}

// An alert of another day shows its date in place of its time, in the same ten columns.
TEST(Display, ARowOfAnotherDayShowsItsDate) {
    Fixture f(config(2, core::DisplayMode::Compact), WindowSize{40, 102});
    f.display.print_header();
    f.take();
    auto old = row("OLD");
    old.other_day = true;
    f.display.desk().add_alert(row("ABCD"), std::chrono::steady_clock::now());
    f.display.desk().add_alert(std::move(old), std::chrono::steady_clock::now());
    const auto shown = lines(visible(f.take()));
    EXPECT_THAT(shown[3], testing::StartsWith("│ (01/31/25)  H OLD  "));
    EXPECT_THAT(shown[4], testing::StartsWith("│ (09:31:05)  H ABCD "));
    EXPECT_EQ(columns(shown[3]), columns(shown[4]));
}

// Standard mode: the headline and the company line are shortened to the box, and a long
// symbol, which pushes the full box's border out, is cut at the border of a narrow one.
TEST(Display, NarrowWindowFitsTheSecondLineAndLongPiecesToTheBox) {
    Fixture f(config(3, core::DisplayMode::Standard), WindowSize{40, 60});
    f.display.print_header();
    f.take();
    auto news = row("NEWS");
    news.has_breaking_news = true;
    news.news_headline = "Abcd Therapeutics Gets FDA Nod for Phase 3 Lymphoma Trial";
    f.display.desk().add_alert(row("ABCD"), std::chrono::steady_clock::now());
    f.display.desk().add_alert(core::AlertRow(news), std::chrono::steady_clock::now());
    f.display.desk().add_alert(row("VERYLONGSYMBOLNAME"), std::chrono::steady_clock::now());
    const auto shown = lines(visible(f.take()));
    EXPECT_EQ(shown[3], "│ (09:31:05)  H VERYLONGSYMBOLNAME   $12.35   +3.46%   1.2M│");
    EXPECT_EQ(shown[5], "│ (09:31:05)  H NEWS     $12.35   +3.46%   1.2M(  4.6x) B  │");
    EXPECT_EQ(shown[6],
              "│" + std::string(15, ' ') + ">> Abcd Therapeutics Gets FDA Nod for Ph...│");
    EXPECT_EQ(shown[8],
              "│" + std::string(15, ' ') + "Abcd Therapeutics Inc | Healthcare/Biote...│");
    for (std::size_t i = 1; i < 10; ++i)
        EXPECT_EQ(columns(shown[i]), 60u) << shown[i];
}

// A change of state is drawn by the next frame, with the clock's time when it happened; the
// same state again keeps that time; live brings back the usual footer. The state stands out in
// bold red (yellow while connecting), or in reverse video without colour.
TEST(Display, SourceStateKeepsItsStartAndStandsOut) {
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour);
        Fixture f(config(1, core::DisplayMode::Compact), std::nullopt, colour);
        f.display.render();
        const std::string live = f.take();
        f.now = "09:30:00";
        f.display.set_source_state(SourceState::Reconnecting);
        EXPECT_TRUE(f.display.needs_redraw());
        f.now = "09:30:05";
        f.display.set_source_state(SourceState::Reconnecting); // the next failed attempt
        std::string frame = f.take();
        const std::string mark = colour ? "\x1b[1m\x1b[91m" : "\x1b[7m";
        EXPECT_THAT(frame, HasSubstr("\x1b[2m 09:30:05 - 0 alerts (compact) - \x1b[0m" + mark +
                                     "reconnecting since 09:30:00\x1b[0m\x1b[2m - q \x1b[36m"));
        EXPECT_EQ(frame.find("\x1b[91m") != std::string::npos, colour);

        f.now = "09:31:00";
        f.display.set_source_state(SourceState::Connecting);
        frame = f.take();
        const std::string connecting_mark = colour ? "\x1b[1m\x1b[93m" : "\x1b[7m";
        EXPECT_THAT(frame, HasSubstr(connecting_mark + "connecting since 09:31:00"));

        f.now = "12:34:56";
        f.display.set_source_state(SourceState::Live);
        EXPECT_EQ(f.take(), live);
        f.display.set_source_state(SourceState::Live);
        EXPECT_FALSE(f.display.needs_redraw());

        // The server's feed reported down stays down since that report across a lost
        // connection and a new one, until the source is live again.
        f.now = "09:40:00";
        f.display.set_source_state(SourceState::ServerFeedDown);
        f.now = "09:41:00";
        f.display.set_source_state(SourceState::Reconnecting);
        f.now = "09:42:00";
        f.display.set_source_state(SourceState::ServerFeedDown);
        EXPECT_THAT(f.take(), HasSubstr("server reports feed down since 09:40:00"));
        f.display.set_source_state(SourceState::Live);
        f.now = "09:45:00";
        f.display.set_source_state(SourceState::ServerFeedDown);
        EXPECT_THAT(f.take(), HasSubstr("server reports feed down since 09:45:00"));
        f.now = "12:34:56";
        f.display.set_source_state(SourceState::Live);
        f.take();
    }
}

// A journal that does not take every alert is said on the top border, from when it began, in
// the longest wording that fits, the border's width kept; it goes when the journal recovers.
TEST(Display, TopBorderSaysWhenTheJournalFails) {
    for (const std::size_t cols : {std::size_t{0}, std::size_t{60}, std::size_t{40}}) {
        SCOPED_TRACE(cols);
        std::optional<WindowSize> window;
        if (cols > 0)
            window = WindowSize{50, cols};
        Fixture f(config(1, core::DisplayMode::Compact), window);
        f.display.print_header();
        f.take();
        f.display.render();
        const std::string before = f.take();
        f.now = "09:30:00";
        f.display.set_journal_failing(true);
        EXPECT_TRUE(f.display.needs_redraw());
        f.now = "09:30:05";
        const auto shown = lines(visible(f.take()));
        const auto top = std::find_if(shown.begin(), shown.end(),
                                      [](const std::string& l) { return l.rfind("┌", 0) == 0; });
        ASSERT_NE(top, shown.end());
        EXPECT_EQ(columns(*top), cols == 0 ? 102 : cols) << *top;
        EXPECT_THAT(*top, HasSubstr(cols == 40 ? "┌─ ALERTS ─ journal failing ─"
                                               : "┌─ ALERTS ─ journal failing since 09:30:00 ─"));
        f.display.set_journal_failing(false);
        f.now = "12:34:56";
        EXPECT_EQ(f.take(), before);

        // One that could not be opened says so, with the reason where it fits.
        f.display.set_journal_not_open("Read-only file system");
        const auto refused = lines(visible(f.take()));
        const auto border = std::find_if(refused.begin(), refused.end(),
                                         [](const std::string& l) { return l.rfind("┌", 0) == 0; });
        ASSERT_NE(border, refused.end());
        EXPECT_EQ(columns(*border), cols == 0 ? 102 : cols) << *border;
        EXPECT_THAT(*border,
                    HasSubstr(cols == 0    ? "┌─ ALERTS ─ journal not open: Read-only file system ─"
                              : cols == 60 ? "┌─ ALERTS ─ journal not open: Read-only file system ─"
                                           : "┌─ ALERTS ─ journal not open ─"));
    }
}

// A key of the file that the monitor does not know is named on the top border, in the longest
// wording that fits, beside the journal's state, until the desk lets it go (a key press).
TEST(Display, TopBorderNamesAnUnknownKeyOfTheFile) {
    for (const std::size_t cols : {std::size_t{0}, std::size_t{60}, std::size_t{40}}) {
        SCOPED_TRACE(cols);
        std::optional<WindowSize> window;
        if (cols > 0)
            window = WindowSize{50, cols};
        Fixture f(config(1, core::DisplayMode::Compact), window);
        f.display.print_header();
        f.take();
        f.display.render();
        const std::string before = f.take();
        f.display.desk().set_config_note(
            {3, "display_line: unknown key; did you mean display_lines?", 1});
        EXPECT_TRUE(f.display.needs_redraw());
        const auto top_of = [](const std::string& frame) {
            for (const auto& l : lines(visible(frame)))
                if (l.rfind("┌", 0) == 0)
                    return l;
            return std::string();
        };
        const std::string top = top_of(f.take());
        EXPECT_EQ(columns(top), cols == 0 ? 102 : cols) << top;
        EXPECT_THAT(top, HasSubstr(cols == 0 ? "┌─ ALERTS ─ config line 3: display_line: unknown "
                                               "key; did you mean display_lines? (+1 more) ─"
                                   : cols == 60 ? "┌─ ALERTS ─ config line 3: display_line: "
                                                  "unknown key ─"
                                                : "┌─ ALERTS ─ config line 3 ─"));
        // Beside a journal that cannot be opened, which comes first.
        f.display.set_journal_not_open("Read-only file system");
        const std::string both = top_of(f.take());
        EXPECT_EQ(columns(both), cols == 0 ? 102 : cols) << both;
        EXPECT_THAT(both, HasSubstr(cols == 0    ? "─ journal not open: Read-only file system ─ "
                                                   "config line 3: display_line: unknown key ─"
                                    : cols == 60 ? "─ journal not open: Read-only file system ─"
                                                 : "─ journal not open ─"));
        f.display.desk().clear_config_note();
        EXPECT_THAT(top_of(f.take()), Not(HasSubstr("config")));
    }
}

// The legend names what is monitored, with control characters made harmless, and in a narrow
// window puts the kinds on as many lines as they need, each kind whole.
TEST(Display, LegendNamesWhatIsMonitoredAndWrapsTheKinds) {
    Fixture f(config(3, core::DisplayMode::Standard), WindowSize{40, 60});
    f.display.set_monitored("wss://alerts.example:8443/api/ws/alerts\x1b[2J");
    f.display.print_header();
    const auto legend = lines(visible(f.cap.err));
    EXPECT_EQ(legend[1], "Monitoring: wss://alerts.example:8443/api/ws/alerts\uFFFD[2J");
    EXPECT_EQ(legend[4], "  H HOD Break  L LOD Break  V Vol Accel  T Top Rev");
    EXPECT_EQ(legend[5], "  B Bot Rev  S Squeeze  M μSqueeze");
    EXPECT_EQ(legend[6], "");
}

TEST(Display, TheSelectionMovesThroughTheRowsAndHoldsTheView) {
    Fixture f(config(3, core::DisplayMode::Compact, 10));
    const auto add = [&](int i) {
        f.display.desk().add_alert(row("S" + std::to_string(i)), std::chrono::steady_clock::now());
    };
    for (int i = 1; i <= 8; ++i)
        add(i); // S8 is the newest
    f.take();
    struct Box {
        std::vector<std::string> symbols;
        std::string selected; // the symbol drawn in reverse video
        std::string footer;
    };
    const auto box = [&] {
        const std::string raw = f.take();
        const auto shown = lines(visible(raw));
        const auto drawn = lines(raw);
        Box b;
        for (std::size_t i = 3; i < 6; ++i) {
            const std::string symbol = shown[i].substr(shown[i].find(" H ") + 3, 3);
            b.symbols.push_back(symbol);
            if (drawn[i].find("\x1b[7m") != std::string::npos)
                b.selected = symbol;
        }
        b.footer = shown[6];
        return b;
    };
    using V = std::vector<std::string>;

    // The first move selects the top row; the view holds still from then on.
    f.display.desk().move_view(ViewMove::OlderRow);
    Box b = box();
    EXPECT_EQ(b.symbols, (V{"S8 ", "S7 ", "S6 "}));
    EXPECT_EQ(b.selected, "S8 ");
    EXPECT_THAT(b.footer, HasSubstr(" 8 alerts (compact) - 0 new, End for live - q "));
    EXPECT_EQ(columns(b.footer), 102u); // centred like the live footer

    // Down the box to the fourth row: the box scrolls at its lower edge.
    for (int i = 0; i < 3; ++i)
        f.display.desk().move_view(ViewMove::OlderRow);
    b = box();
    EXPECT_EQ(b.symbols, (V{"S7 ", "S6 ", "S5 "}));
    EXPECT_EQ(b.selected, "S5 ");
    EXPECT_THAT(b.footer, HasSubstr(" 8 alerts (compact) - viewing 2-4, End for live - q "));

    add(9); // stored, counted and rung while the view and the selection stay put
    b = box();
    EXPECT_EQ(b.symbols, (V{"S7 ", "S6 ", "S5 "}));
    EXPECT_EQ(b.selected, "S5 ");
    EXPECT_THAT(b.footer, HasSubstr(" 9 alerts (compact) - viewing 3-5, 1 new, End for live "));

    f.display.desk().move_view(ViewMove::OlderPage);
    b = box();
    EXPECT_EQ(b.symbols, (V{"S4 ", "S3 ", "S2 "}));
    EXPECT_EQ(b.selected, "S2 ");
    f.display.desk().move_view(ViewMove::Oldest);
    b = box();
    EXPECT_EQ(b.symbols, (V{"S3 ", "S2 ", "S1 "}));
    EXPECT_EQ(b.selected, "S1 ");
    f.display.desk().move_view(ViewMove::OlderRow); // nothing older
    EXPECT_EQ(f.display.desk().store().view_offset(), 6u);
    f.display.desk().move_view(ViewMove::NewerPage); // up a box: the box scrolls at its top
    b = box();
    EXPECT_EQ(b.symbols, (V{"S4 ", "S3 ", "S2 "}));
    EXPECT_EQ(b.selected, "S4 ");

    f.display.desk().move_view(ViewMove::Live);
    b = box();
    EXPECT_EQ(b.symbols, (V{"S9 ", "S8 ", "S7 "}));
    EXPECT_EQ(b.selected, "");
    EXPECT_THAT(b.footer, HasSubstr(" 9 alerts (compact) - q "));
    f.display.desk().move_view(ViewMove::NewerRow); // from live: the top row
    EXPECT_EQ(box().selected, "S9 ");
    EXPECT_EQ(f.display.desk().store().view_offset(), 0u);
}

// With the store full, a selection at the oldest rows keeps the rows the box shows while they
// are stored: as they are dropped, its lower lines are left empty and the footer says so, and
// the selection moves to the oldest row there is. Once all of the box's rows are gone it shows
// the oldest rows there are, still saying so, until the selection is moved. The footer keeps its
// width rules: whole and centred, shortened to fit a narrow box.
TEST(Display, ASelectionAtTheOldestKeepsItsRowsWhileStoredAndSaysWhenTheyAreDropped) {
    for (const std::size_t cols : {102, 40}) {
        SCOPED_TRACE(cols);
        Fixture f(config(3, core::DisplayMode::Compact, 5), WindowSize{40, cols});
        const auto add = [&](int i) {
            f.display.desk().add_alert(row("S" + std::to_string(i)),
                                       std::chrono::steady_clock::now());
        };
        for (int i = 1; i <= 5; ++i)
            add(i); // the store is full
        f.display.print_header();
        f.display.desk().move_view(ViewMove::Oldest);
        struct Box {
            std::vector<std::string> symbols; // "" for an empty line
            std::string selected;
            std::string footer; // between the corners, dashes left out
        };
        const auto box = [&] {
            const std::string raw = f.take();
            const auto shown = lines(visible(raw));
            const auto drawn = lines(raw);
            Box b;
            for (std::size_t i = shown.size() - 5; i < shown.size() - 2; ++i) {
                const auto at = shown[i].find(" H ");
                b.symbols.push_back(at == std::string::npos ? "" : shown[i].substr(at + 3, 2));
                if (drawn[i].find("\x1b[7m") != std::string::npos)
                    b.selected = b.symbols.back();
            }
            const std::string& footer = shown[shown.size() - 2];
            EXPECT_EQ(columns(footer), cols) << footer;
            const auto first = footer.find_first_not_of("└─");
            b.footer = footer.substr(first, footer.find_last_not_of("─┘") + 1 - first);
            return b;
        };
        const bool wide = cols == 102;
        using V = std::vector<std::string>;
        Box b = box();
        EXPECT_EQ(b.symbols, (V{"S3", "S2", "S1"}));
        EXPECT_EQ(b.selected, "S1");
        EXPECT_EQ(b.footer, wide ? " 12:34:56 - 5 alerts (compact) - viewing 3-5, End for live - q "
                                 : " 12:34:56 - 5 (compact) - viewing 3-5 ");

        add(6); // S1 goes: the oldest there is now is selected
        b = box();
        EXPECT_EQ(b.symbols, (V{"S3", "S2", ""}));
        EXPECT_EQ(b.selected, "S2");
        EXPECT_EQ(b.footer, wide ? " 12:34:56 - 5 alerts (compact) - viewing 4-5, oldest rows "
                                   "dropped, 1 new, End for live - q "
                                 : "12:34:56 5 cmp 4-5, oldest dropped, +1");
        if (!wide) { // with the feed's state too, the rows viewed give way to the word
            f.display.set_source_state(SourceState::ServerFeedDown);
            EXPECT_EQ(box().footer, "12:34 5 cmp down 12:34:56 dropped");
            f.display.set_source_state(SourceState::Live);
        }
        add(7);
        b = box();
        EXPECT_EQ(b.symbols, (V{"S3", "", ""}));
        EXPECT_EQ(b.selected, "S3");
        add(8); // the last of the box's rows goes: the oldest rows there are
        b = box();
        EXPECT_EQ(b.symbols, (V{"S6", "S5", "S4"}));
        EXPECT_EQ(b.selected, "S4");
        EXPECT_THAT(b.footer,
                    HasSubstr(wide ? "viewing 3-5, oldest rows dropped" : "3-5, oldest dropped"));

        // Moved, the view is a new one: its rows all stored, the note goes.
        f.display.desk().move_view(ViewMove::NewerRow);
        b = box();
        EXPECT_EQ(b.symbols, (V{"S6", "S5", "S4"}));
        EXPECT_EQ(b.selected, "S5");
        EXPECT_THAT(b.footer, testing::Not(HasSubstr("dropped")));
        EXPECT_THAT(b.footer, HasSubstr(wide ? "viewing 3-5, 3 new" : "3-5, +3"));
    }
}

TEST(Display, RedrawScreenStartsFromACleanScreenAndLeavesOutALegendThatDoesNotFit) {
    Fixture tall(config(3, core::DisplayMode::Standard), WindowSize{40, 120});
    tall.display.print_header();
    tall.take();
    tall.cap.err.clear();
    tall.display.redraw_screen();
    const std::string out = tall.take();
    // Automatic wrapping off again: the shell may have had the terminal meanwhile.
    EXPECT_EQ(out.rfind("\x1b[H\x1b[J" + START + std::string(10, '\n') + "\x1b[10A", 0), 0u);
    EXPECT_THAT(tall.cap.err, HasSubstr("Quality Tiers:\x1b[0m\r\n")); // raw mode: CR LF

    Fixture short_window(config(3, core::DisplayMode::Standard), WindowSize{20, 120});
    short_window.display.print_header();
    short_window.cap.err.clear();
    short_window.display.redraw_screen();
    EXPECT_EQ(short_window.cap.err, ""); // 13 legend lines + 10 + 1 do not fit in 20
}

// Every mode set at the start is switched back once at the end, whichever were asked for; a
// suspension switches them back too, and the screen drawn afresh sets them again.
TEST(Display, EveryModeComesBackOffOnceAtTheEndAndAtASuspension) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all);
        std::string out;
        std::string on, off;
        {
            Fixture f(config(1, core::DisplayMode::Compact));
            if (all)
                f.display.screen().set_modes(ScreenModes{true, true, true, true, true});
            on = f.display.screen().mode_on();
            off = f.display.screen().mode_off();
            f.display.print_header();
            f.display.render();
            f.display.suspend();
            EXPECT_EQ(f.cap.out.substr(f.cap.out.size() - off.size()), off);
            f.display.resume();
            f.display.clear();
            f.display.screen().end();
            f.display.screen().end();
            out = f.cap.out;
        }
        EXPECT_EQ(out.find(on), 0u);
        EXPECT_EQ(out.substr(out.size() - off.size()), off);
        std::size_t offs = 0;
        for (auto at = out.find(off); at != std::string::npos; at = out.find(off, at + 1))
            ++offs;
        EXPECT_EQ(offs, 2u); // the suspension and the end, nothing more
        EXPECT_NE(out.find("\x1b[H\x1b[J" + on), std::string::npos); // set again after it
        for (const std::string_view mode :
             {"?7", "?25", "?2004", "?1004", "?1000", "?1006", "?2031"}) {
            if (!all && (mode == "?1004" || mode == "?1000" || mode == "?1006" || mode == "?2031"))
                continue;
            EXPECT_NE(off.find(std::string("\x1b[") + std::string(mode)), std::string::npos)
                << mode;
        }
    }
}

// Within synchronized output each frame comes whole between its begin and its end, and nothing
// else does.
TEST(Display, SynchronizedOutputWrapsEachFrame) {
    Fixture f(config(1, core::DisplayMode::Compact));
    f.display.screen().set_modes(ScreenModes{.synchronized_output = true});
    f.display.print_header();
    f.take();
    f.display.render();
    const std::string frame = f.take();
    EXPECT_EQ(frame.rfind("\x1b[?2026h", 0), 0u);
    EXPECT_EQ(frame.substr(frame.size() - 8), "\x1b[?2026l");
    f.display.clear();
    EXPECT_EQ(f.take().find("2026"), std::string::npos);
}

} // namespace
} // namespace vantorel::tui

namespace vantorel::tui {
namespace {

core::AlertRow late(std::string symbol, QualityTier tier) {
    auto r = row(std::move(symbol), tier);
    r.late = true;
    return r;
}

// A late alert is shown with a mark after its time and rings nothing; the backlog it belongs to
// ends once none came for a while, or once an alert that is not late comes, and is summed up
// once: by tick's summary and by a note in the footer, until a key or its time is up.
TEST(Display, LateAlertsAreMarkedSilentAndSummedUpOnceTheirBacklogEnds) {
    auto c = config(5, core::DisplayMode::Compact);
    Fixture f(c);
    f.display.print_header();
    f.take();
    f.display.set_source_state(SourceState::Live);
    f.display.desk().add_alert(late("OLD1", QualityTier::A), std::chrono::steady_clock::now());
    f.display.desk().add_alert(late("OLD2", QualityTier::B), std::chrono::steady_clock::now());
    const std::string frame = f.take();
    EXPECT_EQ(frame.find('\a'), std::string::npos) << "a late tier A alert rang";
    EXPECT_THAT(visible(frame), HasSubstr("(09:31:05)* H OLD2"));
    EXPECT_EQ(f.display.desk().tick(steady_clock::now()), std::nullopt); // still coming, maybe

    // Caught up: the next alert is not late, and rings.
    f.display.desk().add_alert(row("NEW", QualityTier::A), std::chrono::steady_clock::now());
    const auto summary = f.display.desk().tick(steady_clock::now());
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (BacklogSummary{2, 1, false}));
    EXPECT_EQ(summary->text(), "2 alerts from before the start, 1 of tier A");
    const std::string next = f.take();
    EXPECT_NE(next.find('\a'), std::string::npos);
    EXPECT_THAT(visible(next), HasSubstr("(09:31:05)  H NEW"));
    EXPECT_THAT(visible(next),
                HasSubstr(" 12:34:56 - 3 alerts (compact) - 2 alerts from before the start, 1 of "
                          "tier A - q "));
    EXPECT_EQ(f.display.desk().tick(steady_clock::now()), std::nullopt); // told once
    f.display.desk().clear_note();
    EXPECT_THAT(visible(f.take()), HasSubstr(" 12:34:56 - 3 alerts (compact) - q "));

    // After an outage, and ended by the quiet: the note goes when its time is up.
    f.display.set_source_state(SourceState::Reconnecting);
    f.display.set_source_state(SourceState::Live);
    f.display.desk().add_alert(late("GAP", QualityTier::C), std::chrono::steady_clock::now());
    const auto later = steady_clock::now() + Desk::BACKLOG_QUIET;
    EXPECT_EQ(f.display.desk().next_tick_due() <= std::optional(later), true);
    const auto outage = f.display.desk().tick(later);
    ASSERT_TRUE(outage);
    EXPECT_EQ(outage->text(), "1 alert while disconnected, none of tier A");
    EXPECT_THAT(visible(f.take()), HasSubstr("1 alert while disconnected, none of tier A"));
    EXPECT_EQ(f.display.desk().tick(later + Desk::NOTE_TIME), std::nullopt);
    EXPECT_THAT(visible(f.take()), HasSubstr(" 12:34:56 - 4 alerts (compact) - q "));
}

} // namespace
} // namespace vantorel::tui

namespace vantorel::tui {
namespace {

// The light theme keeps every distinction without the yellow and the dim text that fade on a
// light background: fixed colours of the 256-colour cube instead.
TEST(Display, TheLightThemeUsesNoYellowAndNoDimText) {
    auto c = config(7, core::DisplayMode::Standard);
    c.display.theme = core::DisplayTheme::Light;
    Fixture f(c);
    f.display.print_header();
    int i = 0;
    for (auto kind : {AlertType::HodBreak, AlertType::LodBreak, AlertType::VolumeAcceleration,
                      AlertType::TopReversal, AlertType::BottomReversal, AlertType::Squeeze,
                      AlertType::MicroSqueeze}) {
        auto r = row("S" + std::to_string(i), static_cast<QualityTier>(i % 3));
        r.alert_type = kind;
        r.has_breaking_news = i % 2 == 0;
        r.news_sentiment = i == 0 ? 0.9f : i == 2 ? -0.9f : 0.1f;
        f.display.desk().add_alert(std::move(r), std::chrono::steady_clock::now());
        ++i;
    }
    f.display.set_source_state(SourceState::Connecting);
    f.display.set_journal_failing(true);
    std::string all = f.cap.err + f.take();
    f.display.set_source_state(SourceState::Reconnecting);
    all += f.take();
    for (const char* faded : {"\x1b[93m", "\x1b[2m", "\x1b[33m"})
        EXPECT_EQ(all.find(faded), std::string::npos) << "found " << faded + 1;
    for (const char* colour :
         {"\x1b[38;5;22m", "\x1b[38;5;124m", "\x1b[38;5;19m", "\x1b[38;5;90m", "\x1b[38;5;23m",
          "\x1b[38;5;94m", "\x1b[38;5;241m", "\x1b[38;5;58m", "\x1b[38;5;24m"})
        EXPECT_NE(all.find(colour), std::string::npos) << "missing " << colour + 1;
}

// A watched symbol's row is marked in its first column and its symbol is bold, with colour or
// without.
TEST(Display, WatchedSymbolsStandOut) {
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour);
        auto c = config(3, core::DisplayMode::Compact);
        c.display.watchlist = {"qbtx"};
        Fixture f(c, std::nullopt, colour);
        EXPECT_TRUE(f.display.desk().watches("QBTX"));
        EXPECT_FALSE(f.display.desk().watches("QBT"));
        f.display.desk().add_alert(row("QBTX", QualityTier::B), std::chrono::steady_clock::now());
        f.display.desk().add_alert(row("NVRA", QualityTier::B), std::chrono::steady_clock::now());
        const std::string frame = f.take();
        EXPECT_THAT(visible(frame), HasSubstr("│>(09:31:05)  H QBTX"));
        EXPECT_THAT(visible(frame), HasSubstr("│ (09:31:05)  H NVRA"));
        EXPECT_THAT(frame, HasSubstr("\x1b[1m\x1b[93mQBTX"));
        EXPECT_THAT(frame, HasSubstr(" \x1b[93mNVRA"));
    }
}

// Filters hide stored rows and never drop one; the count, the look-back and the footer go by
// what they let through, and the footer names them and the rows they hide.
TEST(Display, FiltersHideRowsTheFooterNames) {
    auto c = config(2, core::DisplayMode::Compact);
    c.display.watchlist = {"QBTX"};
    c.display.kinds = 0x7F & ~(1u << static_cast<unsigned>(AlertType::LodBreak));
    Fixture f(c);
    const auto add = [&](std::string symbol, QualityTier tier, AlertType kind) {
        auto r = row(std::move(symbol), tier);
        r.alert_type = kind;
        f.display.desk().add_alert(std::move(r), std::chrono::steady_clock::now());
    };
    add("QBTX", QualityTier::A, AlertType::HodBreak);
    add("QBRN", QualityTier::B, AlertType::HodBreak);
    add("NVRA", QualityTier::C, AlertType::HodBreak);
    add("LODY", QualityTier::A, AlertType::LodBreak);
    std::string shown = visible(f.take());
    EXPECT_THAT(shown, HasSubstr(" 3 alerts (compact) - kinds H,V,T,B,S,M: 1 hidden - q "));
    EXPECT_THAT(shown, Not(HasSubstr("LODY")));

    f.display.desk().show_tiers(QualityTier::B);
    shown = visible(f.take());
    EXPECT_THAT(shown, HasSubstr(" 2 alerts (compact) - tiers A-B, kinds H,V,T,B,S,M: 2 hidden"));
    EXPECT_THAT(shown, Not(HasSubstr("NVRA")));

    f.display.desk().open_prompt();
    f.display.desk().prompt_append(U'q');
    f.display.desk().prompt_append(U'b');
    f.display.desk().prompt_append(U'r');
    f.display.desk().prompt_erase();
    shown = visible(f.take());
    EXPECT_THAT(shown, HasSubstr(" 12:34:56 - search: qb_ - Enter keeps, Esc clears "));
    f.display.desk().close_prompt(KeepFilter::yes);
    f.display.desk().toggle_watched_only();
    shown = visible(f.take());
    EXPECT_THAT(shown, HasSubstr(" 1 alerts (compact) - tiers A-B, kinds H,V,T,B,S,M, matching "
                                 "qb, watched: 3 hidden - q "));
    EXPECT_THAT(shown, HasSubstr("QBTX"));
    EXPECT_THAT(shown, Not(HasSubstr("QBRN")));

    // Escape clears the symbol filter; every tier again, and all symbols.
    f.display.desk().open_prompt();
    f.display.desk().close_prompt(KeepFilter::no);
    f.display.desk().toggle_watched_only();
    f.display.desk().show_tiers(QualityTier::C);
    EXPECT_EQ(f.display.desk().store().rows().size(), 4u); // nothing dropped
    f.display.desk().move_view(ViewMove::Oldest);
    shown = visible(f.take());
    EXPECT_THAT(shown, HasSubstr("3 alerts (compact) - kinds H,V,T,B,S,M: 1 hidden - viewing 2-3"));
}

// Muted, the bell is silent and the footer says so; the keys' help takes the rows' place.
TEST(Display, MutedMonitorsRingNothingAndHelpShowsTheKeys) {
    Fixture f(config(5, core::DisplayMode::Standard));
    f.display.desk().set_muted(true);
    f.display.desk().add_alert(row("LOUD", QualityTier::A), std::chrono::steady_clock::now());
    std::string frame = f.take();
    EXPECT_EQ(frame.find('\a'), std::string::npos);
    EXPECT_THAT(visible(frame), HasSubstr(" 1 alerts (standard) - muted - q "));
    f.display.desk().set_muted(false);
    f.display.desk().add_alert(row("RING", QualityTier::A), std::chrono::steady_clock::now());
    EXPECT_NE(f.take().find('\a'), std::string::npos);

    f.display.desk().show_help();
    frame = visible(f.take());
    EXPECT_THAT(frame, HasSubstr("│ Keys (any key goes back to the alerts)"));
    EXPECT_THAT(frame, HasSubstr("m      bell, notices, program off or on"));
    EXPECT_THAT(frame, Not(HasSubstr("RING")));
    for (const auto& line : lines(frame)) {
        if (!line.empty()) {
            EXPECT_EQ(columns(line), 102u) << line;
        }
    }
    f.display.desk().hide_help();
    EXPECT_THAT(visible(f.take()), HasSubstr("RING"));
}

} // namespace
} // namespace vantorel::tui
