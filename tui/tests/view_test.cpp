// The drawing's units on their own, without a display: a row's lines, the footer in its
// shortenings, the box's layout for a window, the legend, the board's lines, and the cutting of
// lines to a width.
#include "frame_text.hpp"
#include "row_builder.hpp"
#include "term/text.hpp"
#include "view/board.hpp"
#include "view/box_frame.hpp"
#include "view/footer.hpp"
#include "view/legend.hpp"
#include "view/row_format.hpp"
#include "view/theme.hpp"

#include <larkspire/types/alerts.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vantorel::tui {
namespace {

using namespace std::chrono;
using larkspire::types::LocalTime;
using larkspire::types::QualityTier;
using testing::HasSubstr;

const Theme& DARK = theme_for(core::DisplayTheme::Dark);

LocalTime at(int h, int m, int s, int offset_hours = 0) {
    const auto utc = sys_days{2025y / January / 31} + hours{h} + minutes{m} + seconds{s};
    return LocalTime{utc - hours{offset_hours}, offset_hours * 3600};
}

// The full row of RowBuilder (a HOD break of ABCD at 09:31:05 UTC, $12.345 +3.456%, with its
// company data); each test changes what it looks at.
core::AlertRow row(std::string symbol = "ABCD", QualityTier tier = QualityTier::B) {
    return RowBuilder().symbol(std::move(symbol)).tier(tier).build();
}

// A row's lines as drawn in a box with `inner` columns between its borders (the full box's
// 100 unless given), and as they show.
std::string row_of(const core::AlertRow& r,
                   core::DisplayMode mode = core::DisplayMode::Compact,
                   std::size_t inner = 100) {
    return row_text(r, Across{inner, columns_that_fit(inner)}, mode, DARK);
}
std::vector<std::string> shown_lines(const core::AlertRow& r,
                                     core::DisplayMode mode = core::DisplayMode::Compact,
                                     std::size_t inner = 100) {
    return lines(visible(row_of(r, mode, inner)));
}

TEST(RowLine, CompactRowIsExact) {
    const std::string drawn = row_of(row(), core::DisplayMode::Compact);
    EXPECT_EQ(drawn,
              "\r\x1b[K\x1b[36m│\x1b[0m \x1b[2m(09:31:05)\x1b[0m  \x1b[92mH\x1b[0m \x1b[93mABCD  "
              "\x1b[0m   $12.35   +3.46%   1.2M(  4.6x)  US  12.3M(15%) 03/07 \x1b[93mB\x1b[0m "
              "\x1b[2m09:31:00\x1b[0m             \x1b[36m│\x1b[0m\n");
    EXPECT_EQ(columns(lines(visible(drawn))[0]), 102u);
}

TEST(RowLine, FallbacksForAbsentFields) {
    auto r = row("XY", QualityTier::C);
    r.timestamp = at(23, 59, 58, -5); // shown in its own offset
    r.bar_timestamp.reset();
    r.country.reset();
    r.float_display.reset();
    r.reverse_split_date.reset();
    r.company_name.reset();
    r.sector.reset();
    r.industry = "Biotechnology";
    r.market_cap_display.reset();
    r.move_percent = -0.004;
    const auto shown = shown_lines(r, core::DisplayMode::Standard);
    EXPECT_EQ(
        shown[0],
        "│ (23:59:58)  H XY       $12.35   -0.00%   1.2M(  4.6x) ---          --       C -------- "
        "            │");
    EXPECT_EQ(shown[1], "│               -- | Biotechnology | --" + std::string(62, ' ') + "│");
}

TEST(RowLine, RowClockIsTheTimeOfDayInTheRowsOwnOffset) {
    struct Case {
        sys_time<milliseconds> utc;
        int offset_seconds;
        std::string clock;
    };
    const Case cases[] = {
        {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, 0,
         "23:59:59"},                                       // before 1970: floored
        {sys_days{1970y / January / 1}, -3600, "23:00:00"}, // offset back a day
        {sys_days{2025y / January / 31} + 23h + 30min, 5 * 3600 + 1800,
         "05:00:00"}, // offset on a day
        {sys_days{2025y / January / 31} + 999ms, 0, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clock);
        auto r = row();
        r.timestamp = LocalTime{c.utc, c.offset_seconds};
        EXPECT_THAT(shown_lines(r)[0], testing::StartsWith("│ (" + c.clock + ")")) << c.clock;
    }
}

// Dates that RFC 3339 allows far from today (64-bit nanoseconds end in 1677 and 2262): the
// alert is read, made a row and drawn with what they format to.
TEST(RowLine, DatesFarFromTodayShowAsTheyFormat) {
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    const auto alert = larkspire::types::EvaluatedAlert::from_json_bytes(
        R"({"recommendation":"TAKE","confidence_score":0.75,"reasoning":[],"evaluation_latency_us":1,)"
        R"("quality_tier":"A","symbol":"OLD","timestamp":"0001-01-01T09:31:05Z","alert_type":"hod_break",)"
        R"("price":1,"volume":1,"volume_ratio":1,"session":"regular",)"
        R"("details":{"type":"hod_break","previous_hod":1,"percent_above_hod":1,"break_count":1,)"
        R"("bar_timestamp":"9999-12-31T23:59:59.999999999Z"},)"
        R"("reverse_split_date":"0001-02-03T00:00:00Z","latest_news_ts":"0000-03-01T00:00:00.5-01:00"})");
    ASSERT_TRUE(alert) << alert.error().message;
    const auto r = core::AlertRow::from_evaluated(*alert);
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    EXPECT_EQ(r.latest_news_ts, "0000-03-01T01:00:00.500+00:00");

    const auto shown = shown_lines(r);
    EXPECT_THAT(shown[0], testing::StartsWith("│ (09:31:05)  H OLD "));
    EXPECT_THAT(shown[0], HasSubstr(" 02/03 A 23:59:59 "));
}

// A type code beyond ASCII is drawn as it is; the row keeps its width (an emoji takes two
// columns, and the row's last blank goes).
TEST(RowLine, TypeCodeOfOneScalarTakesOneColumn) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'μ', "μ"}, {U'😀', "😀"}, {U'\x1b', "\uFFFD"}, {U'\x85', "\uFFFD"}};
    for (const auto& [code, drawn] : cases) {
        SCOPED_TRACE(drawn);
        auto r = row();
        r.alert_type_code = code;
        const auto shown = shown_lines(r);
        EXPECT_THAT(shown[0], HasSubstr("(09:31:05)  " + drawn + " ABCD "));
        EXPECT_EQ(terminal_columns(shown[0]), 102u);
    }
}

// A row with a piece longer than its column is cut at the right border, which stays in place,
// in the full box as in a narrow one: a symbol of 300,000 characters draws one line of the box.
TEST(RowLine, LongPiecesAreCutAtTheRightBorder) {
    const std::string drawn = row_of(row(std::string(300'000, 'X')));
    EXPECT_LT(drawn.size(), 2000u);
    EXPECT_EQ(lines(visible(drawn))[0], "│ (09:31:05)  H " + std::string(85, 'X') + "│");
    const auto longer = shown_lines(row("LONGSYMB"));
    EXPECT_EQ(longer[0], "│ (09:31:05)  H LONGSYMB   $12.35   +3.46%   1.2M(  4.6x)  US  "
                         "12.3M(15%) 03/07 B 09:31:00           │");
    EXPECT_EQ(columns(longer[0]), 102u);
}

// Columns as the terminal counts them: an East Asian wide character takes two, a combining
// mark none. A row with such a symbol lines up as one of ASCII letters of the same width, and
// a headline of wide characters is shortened to the box, its border in place.
TEST(RowLine, WideAndCombiningCharactersTakeTheirColumns) {
    const auto line = [](const std::string& symbol) { return shown_lines(row(symbol))[0]; };
    const std::string ascii = line("ABCDEF");
    const auto same_as_ascii = [&](const std::string& symbol) {
        std::string expected = ascii;
        expected.replace(expected.find("ABCDEF"), 6, symbol);
        return expected;
    };
    EXPECT_EQ(line("中国中"), same_as_ascii("中国中"));             // 3 wide: 6 columns
    EXPECT_EQ(line("Cafe\u0301ss"), same_as_ascii("Cafe\u0301ss")); // 6 and a mark: 6
    EXPECT_EQ(line("AB🚀CD"), same_as_ascii("AB🚀CD"));             // an emoji takes 2

    auto news = row("中国");
    news.has_breaking_news = true;
    news.news_headline = "";
    for (int i = 0; i < 40; ++i)
        *news.news_headline += "株";
    news.breaking_news_keywords = {"中国", "半導体"};
    const auto shown = shown_lines(news, core::DisplayMode::Standard, 68); // a box of 70
    // 70 columns: the headline has 50, so 23 wide characters and "..." (49), and one blank.
    EXPECT_EQ(shown[1],
              "│" + std::string(15, ' ') + ">> " + news.news_headline->substr(0, 23 * 3) + "... │");
    EXPECT_THAT(shown[0], HasSubstr(" 中国     $12.35")); // 4 columns, padded to 6
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(terminal_columns(shown[i]), 70u) << shown[i];
}

// Characters that reorder what follows them (the bidirectional controls) or break the line
// (the line and paragraph separators) are replaced, as the other controls are.
TEST(RowLine, BidirectionalControlsAndSeparatorsAreReplaced) {
    auto r = row("AB\u202ECD");
    r.has_breaking_news = true;
    r.news_headline = "one\u2028two\u2029three\u2066four\u200Ffive\u061Csix";
    const std::string drawn = row_of(r, core::DisplayMode::Standard);
    for (const char* c : {"\u202E", "\u2028", "\u2029", "\u2066", "\u200F", "\u061C"})
        EXPECT_EQ(drawn.find(c), std::string::npos) << c;
    const auto shown = lines(visible(drawn));
    EXPECT_THAT(shown[0], HasSubstr(" AB\uFFFDCD "));
    EXPECT_THAT(shown[1], HasSubstr(">> one\uFFFDtwo\uFFFDthree\uFFFDfour\uFFFDfive\uFFFDsix "));
    EXPECT_EQ(columns(shown[0]), 102u);
}

// The news column: the keywords whole in 12 bytes, else 9 characters and "..."; after a repeat's
// count, in the room it leaves.
TEST(RowLine, NewsKeywordsAreCutByLength) {
    struct Case {
        std::vector<std::string> keywords;
        std::uint32_t repeats;
        std::string shown;
    };
    const Case cases[] = {
        {{"FDA", "approval"}, 0, "FDA,approval"},       // exactly 12 bytes: whole
        {{"merger", "acquisition"}, 0, "merger,ac..."}, // 18 bytes: 9 characters and "..."
        {{"FDA"}, 0, "FDA         "},
        {{}, 0, "            "},
        {{"FDA", "approval"}, 3, "x3 FDA,ap..."}, // 9 bytes' room after the count
        {{}, 12, "x12         "},
        {{"FDA"}, 1234567890, "x1234567890 "}, // no room for a keyword
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto r = row();
        r.has_breaking_news = true;
        r.breaking_news_keywords = c.keywords;
        r.repeats = c.repeats;
        const auto shown = shown_lines(r)[0];
        EXPECT_EQ(shown.substr(shown.size() - 3 - 12, 12), c.shown);
        EXPECT_EQ(columns(shown), 102u);
    }
}

TEST(RowLine, VolumeRatioAboveLimitShowsMarker) {
    const std::pair<double, std::string> cases[] = {
        {999.949, "1.2M(999.9x)"}, {999.95, "1.2M( >999x)"}, {0.04, "1.2M(  0.0x)"}};
    for (const auto& [ratio, text] : cases) {
        SCOPED_TRACE(text);
        auto r = row();
        r.volume_ratio = ratio;
        EXPECT_THAT(shown_lines(r)[0], HasSubstr("  " + text + "  US"));
    }
}

TEST(RowLine, HeadlineCutAt82Characters) {
    for (std::size_t length : {82u, 83u}) {
        SCOPED_TRACE(length);
        auto r = row();
        r.has_breaking_news = true;
        r.news_headline = std::string(length, 'h');
        r.news_sentiment = 0.7f;
        const std::string expected =
            length == 82 ? std::string(82, 'h') : std::string(79, 'h') + "...";
        EXPECT_THAT(row_of(r, core::DisplayMode::Standard),
                    HasSubstr("\x1b[0m" + std::string(15, ' ') + "\x1b[92m>> " + expected +
                              "\x1b[0m\x1b[36m│"));
    }
}

TEST(RowLine, SentimentColours) {
    const std::pair<std::optional<float>, std::string> cases[] = {{0.7f, "\x1b[92m>> "},
                                                                  {-0.7f, "\x1b[91m>> "},
                                                                  {0.69f, "\x1b[93m>> "},
                                                                  {std::nullopt, "\x1b[93m>> "}};
    for (const auto& [sentiment, colour] : cases) {
        SCOPED_TRACE(sentiment ? std::to_string(*sentiment) : std::string("none"));
        auto r = row();
        r.has_breaking_news = true;
        r.news_sentiment = sentiment;
        EXPECT_THAT(row_of(r, core::DisplayMode::Standard),
                    HasSubstr(colour + "Breaking news available"));
    }
}

TEST(RowLine, CompanyLineCutsLongParts) {
    auto r = row();
    r.company_name = std::string(31, 'c');
    r.sector = std::string(20, 's');
    r.industry = std::string(20, 'i');
    EXPECT_THAT(shown_lines(r, core::DisplayMode::Standard)[1],
                HasSubstr(std::string(27, 'c') + "... | " + std::string(20, 's') + "/" +
                          std::string(11, 'i') + "... | $45M"));
}

// The footer names the source's state with the time it began, after the clock, the count and
// the mode, and before the look-back; it is shortened step by step to fit, whole and centred,
// in any box of 40 columns or more.
TEST(Footer, FooterShowsTheSourceStateWholeAndCentredAtEveryWidth) {
    enum class View { Live, OneBack, Oldest };
    struct Case {
        std::size_t cols;
        SourceState state;
        std::size_t rows;
        View view;
        std::string footer;
    };
    const Case cases[] = {
        {102, SourceState::Live, 3, View::Live, " 12:34:56 - 3 alerts (compact) - q "},
        {102, SourceState::Reconnecting, 3, View::Live,
         " 12:34:56 - 3 alerts (compact) - reconnecting since 09:30:00 - q "},
        {102, SourceState::ServerFeedDown, 10, View::OneBack,
         " 12:34:56 - 10 alerts (compact) - server reports feed down since 09:30:00 - viewing "
         "2-4 "},
        {80, SourceState::Connecting, 3, View::Live,
         " 12:34:56 - 3 alerts (compact) - connecting since 09:30:00 - q "},
        {80, SourceState::Reconnecting, 10, View::OneBack,
         " 12:34:56 - 10 alerts (compact) - reconnecting since 09:30:00 - viewing 2-4 "},
        {60, SourceState::ServerFeedDown, 10, View::Live,
         " 12:34:56 - 10 alerts (compact) - feed down 09:30:00 "},
        {60, SourceState::Live, 42, View::OneBack,
         " 12:34:56 - 42 alerts (compact) - viewing 2-4 "},
        {40, SourceState::Live, 3, View::Live, " 12:34:56 - 3 alerts (compact) - q "},
        {40, SourceState::Reconnecting, 10, View::Live, "12:34:56 10 cmp reconnecting 09:30:00"},
        {40, SourceState::Connecting, 10, View::OneBack, "12:34:56 10 cmp conn. 09:30:00 2-4"},
        {40, SourceState::ServerFeedDown, 1000, View::Oldest,
         "12:34 1000 cmp down 09:30:00 998-1000"},
        // Not even the shortest wording fits: cut at the corner.
        {40, SourceState::ServerFeedDown, 12000, View::Oldest,
         "12:34 12000 cmp down 09:30:00 11998-12"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.footer);
        FooterFacts facts;
        facts.clock = "12:34:56";
        facts.count = tc.rows;
        facts.state = tc.state;
        facts.since = "09:30:00";
        if (tc.view != View::Live) {
            facts.held = true;
            facts.first = tc.view == View::OneBack ? 2 : tc.rows - 2;
            facts.last = tc.view == View::OneBack ? 4 : tc.rows;
        }
        std::string out;
        put_footer(out, facts, tc.cols - 2, Style{DARK});
        const std::string footer = lines(visible(out))[0];
        const std::size_t dashes = tc.cols - 2 - columns(tc.footer);
        std::string left, right;
        for (std::size_t i = 0; i < dashes / 2; ++i)
            left += "─";
        for (std::size_t i = dashes / 2; i < dashes; ++i)
            right += "─";
        EXPECT_EQ(footer, "└" + left + tc.footer + right + "┘");
    }
}

TEST(Text, CutLinesKeepsSequencesAndCharactersWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t cols;
        std::string cut;
    };
    const Case cases[] = {
        {"Plain", "abcdef\n", 3, "abc\n"},
        {"ShortLineUntouched", "ab\ncdefg\n", 4, "ab\ncdef\n"},
        {"SequenceTakesNoColumn", "\x1b[36m│\x1b[0m abc\n", 3, "\x1b[36m│\x1b[0m a\n"},
        {"SequencesAfterTheCutStillApply", "ab\x1b[2mcd\x1b[0m\n", 1, "a\x1b[2m\x1b[0m\n"},
        {"Utf8KeptOrDroppedWhole", "┌─ ALERTS\n", 2, "┌─\n"},
        {"CarriageReturnStartsAgain", "\r\x1b[Kabc\rxyz", 2, "\r\x1b[Kab\rxy"},
        {"CursorUpKept", "\x1b[12Aabc", 1, "\x1b[12Aa"},
        {"Nothing", "abc", 0, ""},
        {"WideCharacterKeptOrDroppedWhole", "a中b\n", 2, "a\n"},
        {"WideCharacterThatFits", "a中b\n", 3, "a中\n"},
        {"CombiningMarkStaysWithItsLetter", "ae\u0301b\n", 2, "ae\u0301\n"},
        {"CombiningMarkGoesWithItsLetter", "ae\u0301b\n", 1, "a\n"},
        {"HyperlinkTakesNoColumn", "\x1b]8;;https://x.example/\x1b\\ab\x1b]8;;\x1b\\cd\n", 3,
         "\x1b]8;;https://x.example/\x1b\\ab\x1b]8;;\x1b\\c\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(cut_lines(tc.text, tc.cols), tc.cut);
    }
}

// Which lines fit a window: the footer first, then the top border, the headings, the empty
// first line and the rows; which columns fit its width.
TEST(BoxLayout, FitsTheWindowLineByLineAndColumnByColumn) {
    struct Case {
        WindowSize window;
        core::DisplayMode mode;
        std::size_t rows, height, inner;
    };
    const Case cases[] = {
        {{0, 0}, core::DisplayMode::Compact, 10, 14, 100},    // unknown: the whole box
        {{50, 200}, core::DisplayMode::Compact, 10, 14, 100}, // wider: the full box
        {{50, 60}, core::DisplayMode::Standard, 10, 24, 58},
        {{12, 102}, core::DisplayMode::Compact, 7, 11, 100},  // the line below holds the cursor
        {{12, 102}, core::DisplayMode::Standard, 3, 10, 100}, // two lines a row
        {{4, 102}, core::DisplayMode::Compact, 0, 3, 100},    // no row: borders and headings
        {{2, 102}, core::DisplayMode::Compact, 0, 1, 100},    // the footer alone
        {{50, 20}, core::DisplayMode::Compact, 10, 14, 38},   // narrower than the narrowest
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.window.rows) + "x" + std::to_string(tc.window.cols));
        const BoxLayout l = box_layout(tc.window, 10, tc.mode);
        EXPECT_EQ(l.rows, tc.rows);
        EXPECT_EQ(l.height(), tc.height);
        EXPECT_EQ(l.inner, tc.inner);
    }
}

TEST(Legend, NamesWhatIsMonitoredAndWrapsTheKindsToTheWindow) {
    const std::string wide = legend("ws://server.example/x", 0, DARK);
    EXPECT_THAT(wide, HasSubstr("Monitoring: ws://server.example/x"));
    EXPECT_THAT(visible(wide), HasSubstr("  H HOD Break  L LOD Break  V Vol Accel  T Top Rev  "
                                         "B Bot Rev  S Squeeze  M μSqueeze\n"));
    for (const auto& line : lines(visible(legend("x", 40, DARK))))
        EXPECT_LE(columns(line), 40u) << line;
}

TEST(BoardLine, ShowsASymbolsColumnsAndLeavesThemOutWhole) {
    BoardLine b;
    b.symbol = "QBTX";
    b.alerts = 12;
    b.tier_a = 3;
    b.kinds = 0b101; // H and V
    b.price = 4.87;
    b.move_percent = 5.41;
    b.volume_ratio = 7.4;
    b.first = at(9, 30, 0);
    b.last = at(10, 15, 7);
    b.news = true;
    b.activity = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8};
    std::string out;
    board_line(out, b, 100, DARK);
    EXPECT_EQ(
        lines(visible(out))[0],
        "│ QBTX       12   3 HV          $4.87   +5.41%   7.4x 09:30:00 10:15:07 *         ▁▂▄█"
        "               │");
    struct Case {
        std::size_t inner;
        std::string line;
    };
    const Case narrow[] = {
        // The first alert's time goes first; in the narrowest box the news mark just fits.
        {80, "│ QBTX       12   3 HV          $4.87   +5.41%   7.4x 10:15:07 *         ▁▂▄█    │"},
        {38, "│ QBTX       12   3   +5.41% 10:15:07 *│"},
    };
    for (const auto& tc : narrow) {
        std::string o;
        board_line(o, b, tc.inner, DARK);
        EXPECT_EQ(lines(visible(o))[0], tc.line) << tc.inner;
        EXPECT_EQ(columns(lines(visible(o))[0]), tc.inner + 2);
    }
    EXPECT_EQ(sparkline({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}), " ▁         █");
}

TEST(Highlight, PutsTheBodyInReverseVideoAndKeepsTheBorders) {
    const std::string drawn = row_of(row());
    std::string selected;
    highlight(selected, drawn, DARK);
    EXPECT_EQ(visible(selected), visible(drawn));
    EXPECT_THAT(selected, HasSubstr("│\x1b[0m\x1b[7m "));
    // Every reset within the body keeps the reverse video on; the border comes after its end.
    EXPECT_EQ(selected.find("\x1b[0m\x1b[36m"), selected.find("\x1b[0m\x1b[36m│\x1b[0m\n"));
    const auto body_end = selected.rfind("\x1b[36m│");
    for (auto at = selected.find("\x1b[0m"); at < body_end; at = selected.find("\x1b[0m", at + 1))
        EXPECT_TRUE(selected.compare(at + 4, 4, "\x1b[7m") == 0 || at + 4 == body_end) << at;
}

} // namespace
} // namespace vantorel::tui
