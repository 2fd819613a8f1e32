#include "app/logging_probe.hpp"

#include <vantorel/tui/app/logging.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <log_capture.hpp>
#include <sstream>
#include <thread>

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
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_ = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("vantorel-log-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    // The tests make their own loggers the default; the one before the test comes back after it.
    test::LogCapture previous_logger_;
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
    spdlog::default_logger()->flush();
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_THAT(text.str(), testing::MatchesRegex("earlier line\n"
                                                  "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z  INFO hello 1\n"
                                                  "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z ERROR bad\n"));
}

// The log holds the desk's alerts and the alert program's arguments: it is the user's own and
// private, created so, and one left readable by an earlier version is made so.
TEST_F(LogFile, IsCreatedPrivateAndAnOldOneIsMadePrivate) {
    const auto fresh = dir_ / "fresh.log";
    ::umask(022);
    ASSERT_TRUE(start_logging(fresh.string()));
    EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::perms(0600));
    const auto old = dir_ / "old.log";
    std::ofstream(old) << "earlier line\n";
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    ASSERT_TRUE(start_logging(old.string()));
    EXPECT_EQ(std::filesystem::status(old).permissions(), std::filesystem::perms(0600));
}

// A file that is not the user's own regular file is never written to: a symbolic link, a file
// another user put there beforehand (in /tmp, anyone can), a FIFO (which must not hold up the
// start either, reader or not). Each is refused with a line that says which file and why.
TEST_F(LogFile, RefusesWhatIsNotARegularFileOfTheUsersOwn) {
    const auto target = dir_ / "target";
    std::ofstream(target) << "keep\n";
    const auto link = dir_ / "link.log";
    std::filesystem::create_symlink(target, link);
    const auto foreign = dir_ / "foreign.log";
    std::ofstream(foreign) << "keep\n";
    ASSERT_EQ(::chown(foreign.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    std::filesystem::permissions(foreign, std::filesystem::perms(0666));
    const auto fifo = dir_ / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::filesystem::path path;
        std::string why;
    } cases[] = {
        {link, "it is a symbolic link"},
        {foreign, "it belongs to another user (uid " + std::to_string(::geteuid() + 1) + ")"},
        {fifo, "it is a FIFO"},
    };
    for (int with_reader = 0; with_reader < 2; ++with_reader) {
        const int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path.string());
            const auto started = start_logging(c.path.string());
            EXPECT_FALSE(started);
            EXPECT_EQ(started.error().message(), "Not logging to " + c.path.string() + ": " +
                                                     c.why + "; running without a log");
            spdlog::error("must go nowhere");
            spdlog::default_logger()->flush();
        }
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the FIFO was written to";
            ::close(reader);
        }
    }
    for (const auto& p : {target, foreign}) {
        std::stringstream text;
        text << std::ifstream(p).rdbuf();
        EXPECT_EQ(text.str(), "keep\n");
    }
}

// A log whose writes hang in the kernel (a hung network file system; here a blocking pipe that
// nobody reads) holds up neither the caller nor, past its deadline, the end.
TEST_F(LogFile, AWriteThatHangsHoldsUpNothing) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    detail::start_logging(fds[1]);
    std::atomic<bool> ended{false};
    std::thread logging([&] {
        const std::string line(1000, 'x');
        for (int i = 0; i < 1000; ++i) // far more than the pipe holds
            spdlog::info("{}", line);
        finish_logging(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool in_time = ended;
    ::close(fds[0]); // lets a stuck write go, in any case
    logging.join();
    EXPECT_TRUE(in_time) << "logging waited for a write that hangs";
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
    spdlog::default_logger()->flush();
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_THAT(text.str(), testing::HasSubstr("to the chosen file"));
}

} // namespace
} // namespace vantorel::tui
