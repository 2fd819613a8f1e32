#include "feed_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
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

namespace {

std::string utc_now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

} // namespace

std::string with_current_times(std::string_view doc) {
    static const std::regex times(R"re("(timestamp|bar_timestamp)"\s*:\s*"[^"]*")re");
    std::string out;
    std::regex_replace(std::back_inserter(out), doc.begin(), doc.end(), times,
                       "\"$1\":\"" + utc_now_rfc3339() + "\"");
    return out;
}

} // namespace vantorel::feed
