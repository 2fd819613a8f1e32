#include "app/log_repeats.hpp"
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

// Goes round loggers and sinks, so the result depends on the arguments alone. 1738332309 is
// midnight UTC of that day, 1738281600, plus 50709 seconds, which is 14:05:09.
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

// A line logged again and again is written a few times, then counted: one count a minute while
// it goes on, and the last when it stops (with the next line, or at the end).
TEST(RepeatLimiter, WritesTheFirstFewOfARunThenACountAMinute) {
    using detail::RepeatLimiter;
    using Lines = std::vector<RepeatLimiter::Line>;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto warn = [](std::string text) {
        return RepeatLimiter::Line{spdlog::level::warn, std::move(text)};
    };
    const auto info = [](std::string text) {
        return RepeatLimiter::Line{spdlog::level::info, std::move(text)};
    };
    const auto t0 = std::chrono::system_clock::from_time_t(1738332309);
    const std::size_t burst = RepeatLimiter::BURST;
    RepeatLimiter r;
    // A few in a minute are each written, with their own time (a reconnection or two).
    for (std::size_t i = 0; i < burst; ++i)
        EXPECT_EQ(r.take(spdlog::level::warn, "ping", t0 + milliseconds(50 * i)),
                  Lines{warn("ping")})
            << i;
    for (std::size_t i = burst; i < 1000; ++i)
        ASSERT_TRUE(r.take(spdlog::level::warn, "ping", t0 + milliseconds(50 * i)).empty()) << i;
    // Another line, or the same text at another level, is a line of its own.
    EXPECT_EQ(r.take(spdlog::level::info, "other", t0 + seconds(55)), Lines{info("other")});
    EXPECT_EQ(r.take(spdlog::level::info, "ping", t0 + seconds(56)), Lines{info("ping")});
    // The minute ends while the flood goes on: its count, and the next minute is counted.
    EXPECT_EQ(r.take(spdlog::level::warn, "ping", t0 + seconds(61)),
              Lines{warn(fmt::format("ping (the same line {} more times in 61 s)", 1000 - burst))});
    EXPECT_TRUE(r.take(spdlog::level::warn, "ping", t0 + seconds(70)).empty());
    // It stops: the next line after its minute brings its count first.
    EXPECT_EQ(r.take(spdlog::level::info, "other", t0 + seconds(200)),
              (Lines{warn("ping (the same line 2 more times in 139 s)"), info("other")}));
    // Quiet for a whole minute: it starts afresh.
    for (std::size_t i = 0; i < burst; ++i)
        EXPECT_EQ(r.take(spdlog::level::warn, "ping", t0 + seconds(300 + i)), Lines{warn("ping")});
    EXPECT_TRUE(r.take(spdlog::level::warn, "ping", t0 + seconds(305)).empty());
    EXPECT_EQ(r.finish(t0 + seconds(306)), Lines{warn("ping (the same line 1 more time in 6 s)")});
    EXPECT_TRUE(r.finish(t0 + seconds(307)).empty());
}

// Lines that all differ are all written, however many there are: the limiter follows a bounded
// number, and lets the oldest go with its count.
TEST(RepeatLimiter, FollowsABoundedNumberOfLines) {
    using detail::RepeatLimiter;
    const auto t0 = std::chrono::system_clock::from_time_t(1738332309);
    RepeatLimiter r;
    for (std::size_t i = 0; i < RepeatLimiter::BURST; ++i)
        EXPECT_EQ(r.take(spdlog::level::warn, "line 0", t0).size(), 1u);
    EXPECT_TRUE(r.take(spdlog::level::warn, "line 0", t0).empty());
    for (std::size_t i = 1; i <= RepeatLimiter::MAX_FOLLOWED; ++i) {
        const auto written = r.take(spdlog::level::warn, fmt::format("line {}", i), t0);
        ASSERT_FALSE(written.empty()) << i;
        EXPECT_EQ(written.back().text, fmt::format("line {}", i));
        // The first line, let go for the last, brings its count.
        if (i == RepeatLimiter::MAX_FOLLOWED) {
            EXPECT_EQ(written.front().text, "line 0 (the same line 1 more time in 0 s)");
        }
    }
    EXPECT_EQ(r.take(spdlog::level::warn, "line 0", t0).size(), 1u);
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
        for (int i = 0; i < 1000; ++i) // far more than the pipe holds; each line its own
            spdlog::info("{} {}", i, line);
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

// The same line logged a thousand times is a few lines and their count in the file.
TEST_F(LogFile, ALineThatRepeatsIsWrittenAFewTimesAndCounted) {
    const auto path = (dir_ / "v.log").string();
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(start_logging(path));
    ::unsetenv("NO_COLOR");
    for (int i = 0; i < 1000; ++i)
        spdlog::warn("Received ping");
    spdlog::info("another line");
    finish_logging(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string at = "[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}Z ";
    EXPECT_THAT(text.str(),
                testing::MatchesRegex("(" + at + " WARN Received ping\n){5}" + at +
                                      " INFO another line\n" + at +
                                      " WARN Received ping \\(the same line 995 more times in "
                                      "[0-9]+ s\\)\n"));
}

// The log is capped: past its size it is rotated to PATH.1 (the one before to PATH.2, and so
// on), the oldest beyond those kept deleted; every file stays private.
TEST_F(LogFile, IsRotatedPastItsSizeAndStaysPrivate) {
    const auto path = dir_ / "v.log";
    ::umask(022);
    ASSERT_TRUE(start_logging(path.string(), LogLimits{2000, 2}));
    for (int i = 0; i < 200; ++i)
        spdlog::info("line {:03} {}", i, std::string(40, 'x'));
    finish_logging(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const auto name = [&](int i) {
        return i == 0 ? path : std::filesystem::path(path.string() + "." + std::to_string(i));
    };
    std::string kept;
    for (int i = 2; i >= 0; --i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(std::filesystem::exists(name(i)));
        EXPECT_LE(std::filesystem::file_size(name(i)), 2000u);
        EXPECT_EQ(std::filesystem::status(name(i)).permissions(), std::filesystem::perms(0600));
        std::stringstream text;
        text << std::ifstream(name(i)).rdbuf();
        kept += text.str();
    }
    EXPECT_FALSE(std::filesystem::exists(name(3)));
    // The newest lines, in order, with none lost between the files kept.
    EXPECT_THAT(kept, testing::HasSubstr("line 199 "));
    const auto first = kept.find("line ");
    ASSERT_NE(first, std::string::npos);
    int expected = std::stoi(kept.substr(first + 5, 3));
    for (auto at = first; at != std::string::npos; at = kept.find("line ", at + 1))
        EXPECT_EQ(std::stoi(kept.substr(at + 5, 3)), expected++);
    EXPECT_EQ(expected, 200);
}

// Another monitor logging to the same file rotated it first: this one follows it to the new
// file instead of rotating that one away.
TEST_F(LogFile, FollowsAFileThatAnotherRotated) {
    const auto path = dir_ / "v.log";
    ::setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(start_logging(path.string(), LogLimits{2000, 2}));
    ::unsetenv("NO_COLOR");
    spdlog::info("before");
    spdlog::default_logger()->flush();
    std::filesystem::rename(path, path.string() + ".1"); // the other monitor's rotation
    ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
    // Past the size, it finds that the name leads to another file, and takes that one.
    for (int i = 0; i < 40; ++i)
        spdlog::info("line {:03} {}", i, std::string(40, 'x'));
    finish_logging(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::stringstream rotated, current;
    rotated << std::ifstream(path.string() + ".1").rdbuf();
    current << std::ifstream(path).rdbuf();
    EXPECT_THAT(rotated.str(), testing::HasSubstr("before"));
    EXPECT_THAT(current.str(), testing::HasSubstr("line 039"));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
    EXPECT_LE(std::filesystem::file_size(path), 2000u);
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
