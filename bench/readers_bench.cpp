// Reading a realistic evaluated alert (every key present) against a bare simdjson DOM parse of
// the same bytes, and building its display row; the same for a display row as the WebSocket
// server sends it. Prints the ratio of each full read to the bare parse of its bytes; the aim is
// to stay within 3x.
#include <larkspire/types/alerts.hpp>
#include <vantorel/core/alert_row.hpp>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <test_paths.hpp>
#include <vector>

namespace {

std::string read_sample(const char* name) {
    std::ifstream in(std::string(vantorel::test::samples_dir()) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& sample() {
    static const std::string text = read_sample("evaluated_alert.json");
    return text;
}

const std::string& row_sample() {
    static const std::string text = read_sample("alert_row.json");
    return text;
}

void bare_parse(benchmark::State& state, const std::string& text) {
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        auto error = parser.parse(text.data(), text.size()).get(root);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BareDomParse(benchmark::State& state) { bare_parse(state, sample()); }
BENCHMARK(BM_BareDomParse);

void BM_BareDomParseRow(benchmark::State& state) { bare_parse(state, row_sample()); }
BENCHMARK(BM_BareDomParseRow);

// The full read of `text` by `read`, which must succeed.
template <class Read> void full_read(benchmark::State& state, const std::string& text, Read read) {
    if (!read(text)) {
        state.SkipWithError("the sample does not read");
        return;
    }
    for (auto _ : state) {
        auto record = read(text);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EvaluatedAlertRead(benchmark::State& state) {
    full_read(state, sample(), [](std::string_view text) {
        return larkspire::types::EvaluatedAlert::from_json_bytes(text);
    });
}
BENCHMARK(BM_EvaluatedAlertRead);

void BM_AlertRowFromEvaluated(benchmark::State& state) {
    auto alert = larkspire::types::EvaluatedAlert::from_json_bytes(sample());
    if (!alert) {
        state.SkipWithError("the sample does not read");
        return;
    }
    for (auto _ : state) {
        auto row = vantorel::core::AlertRow::from_evaluated(*alert);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_AlertRowFromEvaluated);

void BM_AlertRowRead(benchmark::State& state) {
    full_read(state, row_sample(),
              [](std::string_view text) { return vantorel::core::AlertRow::from_json(text); });
}
BENCHMARK(BM_AlertRowRead);

// Keeps each benchmark's time per iteration, every repetition, for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                auto& n = nanos_[run.run_name.function_name];
                n.real.push_back(run.real_accumulated_time * 1e9 /
                                 static_cast<double>(run.iterations));
                n.cpu.push_back(run.cpu_accumulated_time * 1e9 /
                                static_cast<double>(run.iterations));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Nanos {
        std::vector<double> real, cpu;
    };
    [[nodiscard]] const std::map<std::string, Nanos>& nanos() const { return nanos_; }

  private:
    std::map<std::string, Nanos> nanos_;
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Unless told otherwise: nine repetitions of each benchmark, interleaved at random, so that
    // a burst of other work on a shared machine falls on both sides of the ratio alike.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    auto given = [&](std::string_view flag) {
        return std::any_of(args.begin() + 1, args.end(),
                           [&](const char* a) { return std::string_view(a).starts_with(flag); });
    };
    if (!given("--benchmark_repetitions"))
        args.push_back(repetitions.data());
    if (!given("--benchmark_enable_random_interleaving"))
        args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& t = reporter.nanos();
    // Medians over the repetitions; CPU time is the steadier figure on a shared machine.
    auto ratio = [&t](const char* what, std::size_t bytes, const char* bare_name,
                      const char* full_name) {
        auto bare = t.find(bare_name);
        auto full = t.find(full_name);
        if (bare == t.end() || full == t.end())
            return;
        const double br = median(bare->second.real), fr = median(full->second.real);
        const double bc = median(bare->second.cpu), fc = median(full->second.cpu);
        if (br > 0 && bc > 0)
            std::printf(
                "%s: %zu bytes; full read / bare parse (medians of %zu): real %.0f / %.0f ns = "
                "%.2fx, cpu %.0f / %.0f ns = %.2fx (aim: within 3x)\n",
                what, bytes, full->second.cpu.size(), fr, br, fr / br, fc, bc, fc / bc);
    };
    ratio("sample", sample().size(), "BM_BareDomParse", "BM_EvaluatedAlertRead");
    ratio("row sample", row_sample().size(), "BM_BareDomParseRow", "BM_AlertRowRead");
    return 0;
}
