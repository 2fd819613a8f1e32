#include <vantorel/tui/app.hpp>
#include <vantorel/tui/cli.hpp>
#include <vantorel/tui/logging.hpp>
#include <vantorel/tui/startup.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace vantorel::tui {

namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

int run_app(int argc, const char* const* argv) {
    auto parsed = parse_args(argc, argv, std::cout, std::cerr);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::cout.flush();
        return exit->status;
    }
    const Args& args = std::get<Args>(parsed);

    auto loaded = core::Config::from_file(args.config);
    if (!loaded) {
        const auto chain =
            std::move(loaded.error()).context(fmt::format("Failed to load config from {}", args.config));
        write_stderr(fmt::format("Error: {}\n", chain.report()));
        return 1;
    }
    core::Config config = std::move(*loaded);
    apply_overrides(config, args);
    start_logging();
    const ResolvedSource source = resolve_source(args, config);
    write_stderr(banner(args, config, source));

    write_stderr("Vantorel: this build has no alert display yet; stopping after start-up.\n");
    return 0;
}

} // namespace vantorel::tui
