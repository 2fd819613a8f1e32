#include <vantorel/tui/logging.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantorel::tui {
namespace {

std::string format_line(bool colour, spdlog::level::level_enum level, std::string_view text) {
    // 2025-01-31T14:05:09.123456Z
    const auto when = std::chrono::system_clock::time_point{std::chrono::seconds{1738332309}} +
                      std::chrono::microseconds{123456};
    spdlog::details::log_msg msg(when, spdlog::source_loc{}, "vantorel", level,
                                 spdlog::string_view_t(text.data(), text.size()));
    spdlog::memory_buf_t buf;
    make_line_formatter(colour)->format(msg, buf);
    return std::string(buf.data(), buf.size());
}

TEST(LogLine, TimeLevelAndMessage) {
    EXPECT_EQ(format_line(false, spdlog::level::info, "Connected to RabbitMQ"),
              "2025-01-31T14:05:09.123456Z  INFO Connected to RabbitMQ\n");
    EXPECT_EQ(format_line(false, spdlog::level::warn, "w"),
              "2025-01-31T14:05:09.123456Z  WARN w\n");
    EXPECT_EQ(format_line(false, spdlog::level::err, "e"), "2025-01-31T14:05:09.123456Z ERROR e\n");
    EXPECT_EQ(format_line(true, spdlog::level::info, "m"),
              "\x1b[2m2025-01-31T14:05:09.123456Z\x1b[0m \x1b[32m INFO\x1b[0m m\n");
}

TEST(LogLine, OutsideTextCannotForgeLinesOrDriveATerminal) {
    EXPECT_EQ(
        format_line(false, spdlog::level::err, "bad: a\nb\r\x1b[2J\t\x07\x7f \xc2\x9b ok \xc3\xa9"),
        "2025-01-31T14:05:09.123456Z ERROR bad: a\\nb\\r\\x1b[2J\\t\\x07\\x7f \\u{9b} ok "
        "\xc3\xa9\n");
}

class LogFile : public testing::Test {
  protected:
    void TearDown() override {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("off"));
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_ = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("vantorel-log-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
};

TEST_F(LogFile, AppendsAtInfoAndAbove) {
    const auto path = (dir_ / "v.log").string();
    std::ofstream(path) << "earlier line\n";
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(start_logging(path));
    spdlog::debug("not written");
    spdlog::info("hello {}", 1);
    spdlog::error("bad");
    ::unsetenv("NO_COLOR");
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_THAT(text.str(), testing::MatchesRegex("earlier line\n"
                                                  "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z  INFO hello 1\n"
                                                  "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z ERROR bad\n"));
}

TEST_F(LogFile, RefusesASymbolicLink) {
    const auto target = dir_ / "target";
    std::ofstream(target) << "keep\n";
    const auto link = dir_ / "v.log";
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(start_logging(link.string()));
    spdlog::error("must go nowhere");
    std::stringstream text;
    text << std::ifstream(target).rdbuf();
    EXPECT_EQ(text.str(), "keep\n");
}

TEST_F(LogFile, PathComesFromTheEnvironmentOnlyWhenSet) {
    ::unsetenv(LOG_PATH_ENV);
    EXPECT_EQ(log_path(), LOG_PATH);
    ::setenv(LOG_PATH_ENV, "", 1);
    EXPECT_EQ(log_path(), LOG_PATH);
    const auto path = (dir_ / "own.log").string();
    ::setenv(LOG_PATH_ENV, path.c_str(), 1);
    EXPECT_EQ(log_path(), path);
    ASSERT_TRUE(start_logging());
    spdlog::info("to the chosen file");
    ::unsetenv(LOG_PATH_ENV);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_THAT(text.str(), testing::HasSubstr("to the chosen file"));
}

} // namespace
} // namespace vantorel::tui
