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

namespace core = vantorel::core;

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
            lines.push_back({n, line, !in.eof()});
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

std::optional<std::vector<FeedLine>>
read_feed_lines(const std::string& file, core::JournalSource source, bool timed) {
    auto lines = read_json_lines(file);
    if (!lines)
        return std::nullopt;
    std::vector<FeedLine> out;
    std::optional<std::chrono::system_clock::time_point> previous;
    for (auto& line : *lines) {
        auto read = core::read_journal_line(line.text);
        if (!read) {
            report_bad_line(file, line, read.error().message());
            return std::nullopt;
        }
        auto& entry = *read;
        if (!entry && !line.ended && line.text.starts_with(R"({"received":")")) {
            // The journal's last write failed part way (a full disk): the line is incomplete.
            report_bad_line(
                file, line,
                "the last line is cut short (a journal write that failed); it is left out");
            continue;
        }
        if (!entry) {
            if (timed) {
                report_bad_line(file, line,
                                "--timed replays a journal, and this line is not a journal line");
                return std::nullopt;
            }
            out.push_back({line.number, std::move(line.text), std::chrono::nanoseconds(0), false});
            continue;
        }
        if (entry->source != source) {
            report_bad_line(
                file, line,
                entry->source == core::JournalSource::Amqp
                    ? "journalled from a broker: replay it with `vantorel-feed amqp`"
                    : "journalled from a WebSocket server: replay it with `vantorel-feed ws`");
            return std::nullopt;
        }
        std::chrono::nanoseconds delay(0);
        if (previous && entry->received > *previous)
            delay =
                std::chrono::duration_cast<std::chrono::nanoseconds>(entry->received - *previous);
        previous = entry->received;
        out.push_back({line.number, std::move(entry->body), delay, true});
    }
    return out;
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
