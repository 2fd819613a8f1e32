// The desk's state without drawing: the symbol board's tally through every filter, repeats,
// snoozes and the search.
#include "desk/alert_store.hpp"
#include "row_builder.hpp"

#include <vantorel/tui/desk/desk.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vantorel::tui {
namespace {

using namespace std::chrono;
using larkspire::types::AlertType;
using larkspire::types::QualityTier;

const auto T0 = steady_clock::time_point{} + hours{1};

core::Config desk_config(std::size_t max_alerts = 1000) {
    core::Config c;
    c.display.max_alerts = max_alerts;
    c.display.display_lines = 5;
    c.display.watchlist = {"bbb"};
    return c;
}

// A feed of known symbols: each symbol with its kinds and tiers, minutes apart.
std::vector<core::AlertRow> known_feed() {
    struct Alert {
        const char* symbol;
        AlertType kind;
        QualityTier tier;
    };
    const Alert feed[] = {
        {"AAA", AlertType::HodBreak, QualityTier::A},
        {"BBB", AlertType::LodBreak, QualityTier::B},
        {"AAA", AlertType::HodBreak, QualityTier::B},
        {"CCC", AlertType::Squeeze, QualityTier::C},
        {"AAA", AlertType::TopReversal, QualityTier::A},
        {"BBB", AlertType::HodBreak, QualityTier::A},
        {"DDD", AlertType::HodBreak, QualityTier::C},
        {"CCC", AlertType::Squeeze, QualityTier::A},
        {"aaa", AlertType::LodBreak, QualityTier::C},
    };
    std::vector<core::AlertRow> rows;
    int minute = 0;
    for (const auto& a : feed) {
        auto r = RowBuilder().symbol(a.symbol).tier(a.tier).kind(a.kind).build();
        r.timestamp.instant += minutes{minute};
        minute += 7;
        if (std::string_view(a.symbol) == "CCC")
            r.company_name = "Fdaco Labs";
        rows.push_back(std::move(r));
    }
    return rows;
}

// What each symbol's board line counts: its stored rows that the filter lets through.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counted_from_rows(const Desk& desk) {
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
    ViewFilter f = desk.store().filter();
    for (const auto& row : desk.store().rows()) {
        if (!f.matches(row))
            continue;
        std::string up = row.symbol;
        for (char& c : up)
            c = core::ascii_upper(c);
        auto& [alerts, tier_a] = counts[up];
        ++alerts;
        tier_a += row.tier == QualityTier::A;
    }
    return counts;
}

TEST(SymbolBoard, CountsWhatTheRowsCountThroughEveryFilter) {
    struct Case {
        const char* name;
        void (*set)(Desk&);
    };
    const Case cases[] = {
        {"none", [](Desk&) {}},
        {"tier A", [](Desk& d) { d.show_tiers(QualityTier::A); }},
        {"tiers A-B", [](Desk& d) { d.show_tiers(QualityTier::B); }},
        {"watched", [](Desk& d) { d.toggle_watched_only(); }},
        {"search aa",
         [](Desk& d) {
             d.open_prompt();
             d.prompt_append(U'a');
             d.prompt_append(U'a');
         }},
        {"search fda (the company)",
         [](Desk& d) {
             d.open_prompt();
             for (char32_t c : std::u32string_view(U"fda"))
                 d.prompt_append(c);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Desk desk(desk_config());
        for (auto& r : known_feed())
            desk.add_alert(std::move(r), T0);
        tc.set(desk);
        const auto want = counted_from_rows(desk);
        std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> got;
        desk.toggle_board();
        for (const auto& line : desk.board_lines(larkspire::types::UtcTime{})) {
            std::string up = line.symbol;
            for (char& c : up)
                c = core::ascii_upper(c);
            got[up] = {line.alerts, line.tier_a};
        }
        EXPECT_EQ(got, want);
    }
}

TEST(SymbolBoard, KeepsCountingWhatTheFullStoreDropsAndOrdersByEachKey) {
    Desk desk(desk_config(3)); // the store keeps three rows; the board all nine
    for (auto& r : known_feed()) {
        if (r.symbol == "DDD")
            r.price = 9.0, r.move_percent = -40.0;
        desk.add_alert(std::move(r), T0);
    }
    EXPECT_EQ(desk.store().size(), 3u);
    desk.toggle_board();
    const auto order = [&] {
        std::vector<std::string> symbols;
        for (const auto& line : desk.board_lines(larkspire::types::UtcTime{}))
            symbols.push_back(line.symbol);
        return symbols;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(order(), (V{"AAA", "CCC", "DDD", "BBB"})); // the newest activity first
    const auto lines = desk.board_lines(larkspire::types::UtcTime{});
    EXPECT_EQ(lines[0].alerts, 4u); // "aaa" is AAA
    EXPECT_EQ(lines[0].tier_a, 2u);
    EXPECT_EQ(lines[0].kinds, (1u << 0) | (1u << 1) | (1u << 3)); // H, L, T
    desk.cycle_board_order();
    EXPECT_EQ(desk.board_order(), BoardOrder::Count);
    EXPECT_EQ(order(), (V{"AAA", "CCC", "BBB", "DDD"})); // a tie: the newer first
    desk.cycle_board_order();
    EXPECT_EQ(order().front(), "DDD"); // the largest move, either way
    desk.cycle_board_order();
    EXPECT_EQ(order(), (V{"AAA", "CCC", "BBB", "DDD"})); // two, one, one, none of tier A
}

TEST(SymbolBoard, ShowsTheLastHourInFiveMinuteBuckets) {
    Desk desk(desk_config());
    const auto now = RowBuilder().build().timestamp.instant + minutes{60};
    for (const int ago : {0, 1, 4, 6, 59, 61}) {
        auto r = RowBuilder().symbol("AAA").build();
        r.timestamp.instant = now - minutes{ago};
        desk.add_alert(std::move(r), T0);
    }
    desk.toggle_board();
    const auto lines = desk.board_lines(now);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].alerts, 6u);
    // The buckets are the clock's five minutes, the last the one `now` (10:31:05) is in: it
    // holds 10:31:05 and 10:30:05; the one before 10:27:05 and 10:25:05; 09:32:05 is in the
    // slot of 09:30, twelve before, out of the hour, and 09:30:05 too.
    std::array<std::uint32_t, ACTIVITY_BUCKETS> want{};
    want[11] = 2;
    want[10] = 2;
    EXPECT_EQ(lines[0].activity, want);
}

TEST(Repeats, CountTodaysAlertsOfASymbolAndKindWithinTheWindowAndCollapse) {
    auto c = desk_config();
    c.display.repeat_seconds = 300;
    Desk desk(c);
    const auto at = [](const char* symbol, AlertType kind, int seconds) {
        auto r = RowBuilder().symbol(symbol).kind(kind).build();
        r.timestamp.instant += std::chrono::seconds{seconds};
        return r;
    };
    desk.add_alert(at("AAA", AlertType::HodBreak, 0), T0);
    desk.add_alert(at("AAA", AlertType::HodBreak, 200), T0);  // within 300 s: x2
    desk.add_alert(at("AAA", AlertType::LodBreak, 210), T0);  // another kind
    desk.add_alert(at("AAA", AlertType::HodBreak, 900), T0);  // 700 s later: counted, not shown
    desk.add_alert(at("AAA", AlertType::HodBreak, 1000), T0); // within: x4
    const auto& rows = desk.store().rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].repeats, 4u);
    EXPECT_EQ(rows[1].repeats, 0u);
    EXPECT_EQ(rows[2].repeats, 0u);
    EXPECT_EQ(rows[3].repeats, 2u);
    EXPECT_EQ(rows[4].repeats, 0u);
    EXPECT_TRUE(rows[1].superseded);
    EXPECT_TRUE(rows[4].superseded);
    EXPECT_FALSE(rows[3].superseded);
    desk.toggle_collapse();
    EXPECT_EQ(desk.store().visible(), 3u); // the newest of each run, and the LOD break
    desk.toggle_collapse();
    EXPECT_EQ(desk.store().visible(), 5u);

    // Off at 0: nothing counted.
    c.display.repeat_seconds = 0;
    Desk off(c);
    off.add_alert(at("AAA", AlertType::HodBreak, 0), T0);
    off.add_alert(at("AAA", AlertType::HodBreak, 10), T0);
    EXPECT_EQ(off.store().rows()[0].repeats, 0u);
}

TEST(Snooze, HidesASymbolSilencesItsBellAndWakesAfterItsTime) {
    auto c = desk_config();
    c.display.snooze_minutes = 15;
    Desk desk(c);
    desk.add_alert(RowBuilder().symbol("AAA").tier(QualityTier::A).build(), T0);
    desk.add_alert(RowBuilder().symbol("BBB").build(), T0);
    (void)desk.take_bells();
    desk.move_view(ViewMove::OlderRow); // BBB, the newest
    desk.move_view(ViewMove::OlderRow); // AAA
    EXPECT_EQ(desk.snooze_selected(T0), "AAA");
    EXPECT_TRUE(desk.snoozed("aaa", T0 + minutes{14}));
    EXPECT_EQ(desk.snoozed_text(T0 + seconds{30}), "AAA 15m");
    EXPECT_EQ(desk.store().visible(), 1u);
    desk.add_alert(RowBuilder().symbol("AAA").tier(QualityTier::A).build(), T0 + minutes{1});
    EXPECT_EQ(desk.take_bells(), 0u);
    EXPECT_EQ(desk.store().size(), 3u); // stored and counted all the same
    ASSERT_TRUE(desk.next_tick_due());
    EXPECT_EQ(*desk.next_tick_due(), T0 + minutes{15});
    (void)desk.tick(T0 + minutes{15});
    EXPECT_FALSE(desk.snoozed("AAA", T0 + minutes{15}));
    EXPECT_EQ(desk.store().visible(), 3u);
    desk.add_alert(RowBuilder().symbol("AAA").tier(QualityTier::A).build(), T0 + minutes{16});
    EXPECT_EQ(desk.take_bells(), 1u);
}

TEST(Search, FindsTheSymbolsStartTheNameTheHeadlineAndTheKeywords) {
    struct Case {
        std::u32string typed;
        std::vector<std::string> found; // newest first
    };
    const Case cases[] = {
        {U"q", {"QBTX"}},       // the start of a symbol, in any case
        {U"BT", {}},            // not the middle of one
        {U"therap", {"QBTX"}},  // the company
        {U"navy", {"HLXO"}},    // the headline
        {U"PHASE 3", {"NVRA"}}, // a keyword, with its blank
        {U"", {"NVRA", "HLXO", "QBTX"}},
    };
    for (const auto& tc : cases) {
        Desk desk(desk_config());
        auto q = RowBuilder().symbol("QBTX").build();
        q.company_name = "Quillbrook Therapeutics";
        auto h = RowBuilder().symbol("HLXO").build();
        h.company_name = "Helixor";
        h.has_breaking_news = true;
        h.news_headline = "Helixor Wins Navy Contract";
        auto n = RowBuilder().symbol("NVRA").build();
        n.company_name = "Novaridge";
        n.has_breaking_news = true;
        n.breaking_news_keywords = {"fda", "phase 3"};
        desk.add_alert(std::move(q), T0);
        desk.add_alert(std::move(h), T0);
        desk.add_alert(std::move(n), T0);
        desk.open_prompt();
        for (char32_t ch : tc.typed)
            desk.prompt_append(ch);
        std::vector<std::string> found;
        for (std::size_t i = 0; i < desk.store().visible(); ++i)
            found.push_back(desk.store().rows()[desk.store().visible_row(i)].symbol);
        EXPECT_EQ(found, tc.found) << std::string(tc.typed.begin(), tc.typed.end());
    }
}

} // namespace
} // namespace vantorel::tui
