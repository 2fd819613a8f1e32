// Cost of one full redraw of the box for 3, 10 and 50 drawn alerts with 10, 50 and 1,000 stored
// rows: the cost must follow the drawn lines, not the stored rows. Prints the time per frame,
// the bytes per frame and, for each height, the ratio of 1,000 stored rows to 50 (both fill
// every height, so the same number of rows is drawn).
#include <vantorel/tui/app/display.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

using namespace std::chrono;
using vantorel::core::AlertRow;
using vantorel::tui::TerminalDisplay;

std::size_t g_bytes = 0;

// Counts the bytes of every frame, as a terminal that takes them at once would.
class CountingSink final : public vantorel::tui::ScreenSink {
  public:
    void write(vantorel::tui::Stream, std::string_view s) override { g_bytes += s.size(); }
    void frame(std::string_view frame, std::size_t bells, vantorel::tui::FrameNotice) override {
        g_bytes += bells + frame.size();
    }
    void restart() override {}
    void flush() override {}
    void give_up_at(std::chrono::steady_clock::time_point) override {}
    vantorel::tui::WindowSize window() const override { return {}; }
};

AlertRow sample_row(int i) {
    AlertRow r;
    r.timestamp = {sys_days{2025y / March / 14} + hours{14} + minutes{i % 60}, 0};
    r.bar_timestamp = r.timestamp;
    r.symbol = fmt::format("S{:04}", i % 10000);
    r.alert_type_code = 'H';
    r.price = 4.87;
    r.move_percent = 5.41;
    r.volume_display = "3.5M";
    r.volume_ratio = 7.4;
    r.tier_display = "B";
    r.country = "US";
    r.float_display = "12.3M(15%)";
    r.company_name = "Quillbrook Therapeutics Inc.";
    r.sector = "Healthcare";
    r.industry = "Biotechnology";
    r.market_cap_display = "$85M";
    r.has_breaking_news = i % 2 == 0;
    r.breaking_news_keywords = {"fda", "approval"};
    r.news_headline = "Quillbrook Therapeutics Gets FDA Nod for Phase 3 Lymphoma Trial";
    return r;
}

std::unique_ptr<TerminalDisplay>
make_display(std::size_t lines, std::size_t stored, vantorel::core::DisplayMode mode) {
    vantorel::core::Config c;
    c.display.display_lines = lines;
    c.display.display_mode = mode;
    c.display.audio_alerts = false;
    c.display.max_alerts = 1000;
    auto d = std::make_unique<TerminalDisplay>(
        c, std::make_unique<vantorel::tui::Screen>(std::make_unique<CountingSink>(), true),
        [] { return std::string("14:32:09"); });
    for (std::size_t i = 0; i < stored; ++i)
        d->desk().add_alert(sample_row(static_cast<int>(i)), std::chrono::steady_clock::now());
    return d;
}

void BM_Render(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    const auto stored = static_cast<std::size_t>(state.range(1));
    const auto mode = state.range(2) ? vantorel::core::DisplayMode::Standard
                                     : vantorel::core::DisplayMode::Compact;
    auto display = make_display(lines, stored, mode);
    g_bytes = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        display->render();
        ++frames;
    }
    state.counters["bytes_per_frame"] = static_cast<double>(g_bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_Render)
    ->ArgNames({"lines", "stored", "standard"})
    ->ArgsProduct({{3, 10, 50}, {10, 50, 1000}, {0, 1}});

// The symbol board's frame beside the rows' frame: 1,000 stored rows of `symbols` symbols.
void BM_Board(benchmark::State& state) {
    const auto symbols = static_cast<int>(state.range(0));
    const bool board = state.range(1) != 0;
    auto d = make_display(10, 0, vantorel::core::DisplayMode::Compact);
    for (int i = 0; i < 1000; ++i) {
        auto r = sample_row(i);
        r.symbol = fmt::format("S{:03}", i % symbols);
        d->desk().add_alert(std::move(r), std::chrono::steady_clock::now());
    }
    if (board)
        d->desk().toggle_board();
    // With `fresh`, an alert comes before each frame: the rows draw the new one, the board works
    // its lines out again.
    const bool fresh = state.range(2) != 0;
    int n = 1000;
    for (auto _ : state) {
        if (fresh) {
            auto r = sample_row(n);
            r.symbol = fmt::format("S{:03}", n++ % symbols);
            d->desk().add_alert(std::move(r), std::chrono::steady_clock::now());
        }
        d->render();
    }
}
BENCHMARK(BM_Board)->ArgNames({"symbols", "board", "fresh"})->ArgsProduct({{200}, {0, 1}, {0, 1}});

// Prints each height's cost with 1,000 stored rows over its cost with 10.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        fmt::print(
            "\n| lines | mode | ns/frame, 10 stored | 50 stored | 1000 stored | ratio 1000/50 |\n"
            "|---|---|---|---|---|---|\n");
        for (int lines : {3, 10, 50})
            for (int standard : {0, 1}) {
                const auto key = [&](int stored) {
                    return fmt::format("BM_Render/lines:{}/stored:{}/standard:{}", lines, stored,
                                       standard);
                };
                const double ten = times_[key(10)], fifty = times_[key(50)],
                             many = times_[key(1000)];
                fmt::print("| {} | {} | {:.0f} | {:.0f} | {:.0f} | {:.2f} |\n", lines,
                           standard ? "standard" : "compact", ten, fifty, many,
                           fifty > 0 ? many / fifty : 0.0);
            }
        fmt::print("\n| 1,000 rows of 200 symbols, 10 lines | rows ns/frame | board ns/frame "
                   "| board/rows |\n|---|---|---|---|\n");
        for (int fresh : {0, 1}) {
            const double rows = times_[fmt::format("BM_Board/symbols:200/board:0/fresh:{}", fresh)];
            const double board =
                times_[fmt::format("BM_Board/symbols:200/board:1/fresh:{}", fresh)];
            if (rows > 0 && board > 0)
                fmt::print("| {} | {:.0f} | {:.0f} | {:.2f} |\n",
                           fresh ? "an alert before each frame" : "unchanged", rows, board,
                           board / rows);
        }
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
