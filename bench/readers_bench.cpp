// Reading a realistic evaluated alert (every key present) against a bare simdjson DOM parse of
// the same bytes, and building its display row. Prints the ratio of the full read to the bare
// parse; the aim is to stay within 3x.
#include <larkspire/types/alerts.hpp>
#include <vantorel/core/alert_row.hpp>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

const std::string& sample() {
    static const std::string text = [] {
        std::ifstream in(std::string(SAMPLES_DIR) + "/evaluated_alert.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

void BM_BareDomParse(benchmark::State& state) {
    simdjson::dom::parser parser;
    const std::string& text = sample();
    for (auto _ : state) {
        simdjson::dom::element root;
        auto error = parser.parse(text.data(), text.size()).get(root);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareDomParse);

void BM_EvaluatedAlertRead(benchmark::State& state) {
    const std::string& text = sample();
    if (!larkspire::types::EvaluatedAlert::from_json_bytes(text)) {
        state.SkipWithError("the sample does not read");
        return;
    }
    for (auto _ : state) {
        auto alert = larkspire::types::EvaluatedAlert::from_json_bytes(text);
        benchmark::DoNotOptimize(alert);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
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

// Keeps each benchmark's time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nanos_[run.run_name.function_name] = {
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations),
                    run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations)};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Nanos {
        double real = 0, cpu = 0;
    };
    [[nodiscard]] const std::map<std::string, Nanos>& nanos() const { return nanos_; }

  private:
    std::map<std::string, Nanos> nanos_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& t = reporter.nanos();
    auto bare = t.find("BM_BareDomParse");
    auto full = t.find("BM_EvaluatedAlertRead");
    // CPU time is the steadier figure on a shared machine; both are shown.
    if (bare != t.end() && full != t.end() && bare->second.real > 0 && bare->second.cpu > 0)
        std::printf("sample: %zu bytes; full read / bare parse: real %.0f / %.0f ns = %.2fx, "
                    "cpu %.0f / %.0f ns = %.2fx (aim: within 3x)\n",
                    sample().size(), full->second.real, bare->second.real,
                    full->second.real / bare->second.real, full->second.cpu, bare->second.cpu,
                    full->second.cpu / bare->second.cpu);
    return 0;
}
