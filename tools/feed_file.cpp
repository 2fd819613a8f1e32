#include "feed_file.hpp"

#include <larkspire/types/time.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

namespace vantorel::feed {

std::optional<std::vector<NumberedLine>> read_json_lines(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        fmt::print(stderr, "vantorel-feed: cannot open {}: {}\n", file, std::strerror(errno));
        return std::nullopt;
    }
    std::vector<NumberedLine> lines;
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            lines.push_back({n, line});
    }
    if (in.bad()) {
        fmt::print(stderr, "vantorel-feed: cannot read {}: {}\n", file, std::strerror(errno));
        return std::nullopt;
    }
    if (lines.empty()) {
        fmt::print(stderr, "vantorel-feed: {} holds no documents\n", file);
        return std::nullopt;
    }
    return lines;
}

void report_bad_line(const std::string& file, const NumberedLine& line, std::string_view message) {
    fmt::print(stderr, "vantorel-feed: {}:{}: {}\n", file, line.number, message);
}

std::string with_current_times(std::string_view doc) {
    static const std::regex times(R"re("(timestamp|bar_timestamp)"\s*:\s*"[^"]*")re");
    const std::string now_text = larkspire::types::format_rfc3339_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    std::string out;
    std::regex_replace(std::back_inserter(out), doc.begin(), doc.end(), times,
                       "\"$1\":\"" + now_text + "\"");
    return out;
}

} // namespace vantorel::feed
