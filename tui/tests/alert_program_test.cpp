#include "actions/alert_program_probe.hpp"
#include "row_builder.hpp"

#include <vantorel/tui/actions/alert_program.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <log_capture.hpp>
#include <sstream>
#include <thread>

namespace vantorel::tui {
namespace {

namespace asio = boost::asio;
using larkspire::types::AlertType;
using larkspire::types::QualityTier;
using testing::HasSubstr;

// Line breaks between tokens become spaces; everything else stays as it came, number texts and
// escapes included. (Where a frame's row lies in it is the WebSocket reader's to find.)
TEST(AlertJsonLine, IsTheDocumentAsItArrivedOnOneLine) {
    EXPECT_EQ(alert_json_line("{\n  \"symbol\": \"Q\\nB\",\r\n  \"price\": 4.870\n}"),
              "{   \"symbol\": \"Q\\nB\",    \"price\": 4.870 }\n");
}

// The program's variables carry the symbol, the kind, the tier, the price and the move.
core::AlertRow row(std::string symbol, QualityTier tier) {
    return RowBuilder()
        .symbol(std::move(symbol))
        .tier(tier)
        .kind(AlertType::Squeeze)
        .price(4.87, -5.414)
        .build();
}

TEST(AlertEnvironment, CarriesTheGistWithControlsReplaced) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"VANTOREL_SYMBOL", "Q\xEF\xBF\xBDX"},
        {"VANTOREL_KIND", "squeeze"},
        {"VANTOREL_TIER", "B"},
        {"VANTOREL_PRICE", "4.87"},
        {"VANTOREL_MOVE_PERCENT", "-5.41"}};
    EXPECT_EQ(alert_environment(row("Q\nX", QualityTier::B)), expected);
}

class AlertProgramRun : public testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A program of the shell's: `script` with the test's folder as $0.
    std::vector<std::string> sh(const std::string& script) const {
        return {"/bin/sh", "-c", script, dir_.string()};
    }

    // Runs the runtime until `done` holds, ten seconds at most.
    template <class Pred> bool run_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            ioc_.restart();
            ioc_.run_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string read(const std::string& name) const {
        std::stringstream text;
        text << std::ifstream(dir_ / name).rdbuf();
        return text.str();
    }

    std::size_t log_count(const std::string& text) const { return log_.count(text); }

    asio::io_context ioc_;
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("vantorel-on-alert-" + std::to_string(::getpid()));
    test::LogCapture log_{"%l %v"};
};

TEST_F(AlertProgramRun, EachAlertReachesTheProgramOnStdinWithItsVariables) {
    AlertProgram program(
        ioc_.get_executor(),
        sh("cat >>\"$0/in\"; echo \"$VANTOREL_SYMBOL $VANTOREL_KIND $VANTOREL_TIER $VANTOREL_PRICE "
           "$VANTOREL_MOVE_PERCENT\" >>\"$0/env\""),
        QualityTier::B);
    const struct {
        const char* symbol;
        QualityTier tier;
    } alerts[] = {{"QBTX", QualityTier::A},
                  {"PRMT", QualityTier::C},
                  {"NVRA", QualityTier::B},
                  {"ZYNE", QualityTier::A}};
    std::size_t sent = 0;
    for (const auto& a : alerts) {
        program.alert(row(a.symbol, a.tier), fmt::format("{{\"symbol\":\"{}\"}}", a.symbol));
        if (a.tier != QualityTier::C)
            ++sent;
        // One at a time, so that the file's order is the alerts' order.
        ASSERT_TRUE(run_until([&] { return program.counts().ended == sent; }));
    }
    EXPECT_EQ(read("in"), "{\"symbol\":\"QBTX\"}\n{\"symbol\":\"NVRA\"}\n{\"symbol\":\"ZYNE\"}\n");
    EXPECT_EQ(read("env"),
              "QBTX squeeze A 4.87 -5.41\nNVRA squeeze B 4.87 -5.41\nZYNE squeeze A 4.87 -5.41\n");
    const auto c = program.counts();
    EXPECT_EQ(c.started, 3u);
    EXPECT_EQ(c.failed + c.failed_to_start + c.killed + c.skipped, 0u);
    EXPECT_EQ(log_.text(), "");
}

TEST_F(AlertProgramRun, TheProgramInheritsNoDescriptorSignalStateOrTerminal) {
    // The monitor holds a descriptor that does not close on exec, blocks one signal and
    // ignores another: the program must see none of it.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    sigset_t usr1, previous_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
    const auto previous_usr2 = std::signal(SIGUSR2, SIG_IGN);

    // The program, as it runs, is looked at from outside: a shell that redirects keeps a copy
    // of the descriptor it replaces, so the shell cannot list its own.
    AlertProgramLimits limits;
    limits.time_limit = std::chrono::seconds(1);
    AlertProgram program(ioc_.get_executor(), sh("echo $$ >\"$0/pid\"; exec sleep 30"),
                         QualityTier::C, limits);
    program.alert(row("QBTX", QualityTier::A), "{}");
    std::string pid;
    const bool started = run_until([&] {
        pid = read("pid");
        return !pid.empty() && pid.back() == '\n' &&
               std::filesystem::read_symlink("/proc/" + pid.substr(0, pid.size() - 1) + "/exe")
                       .filename() == "sleep";
    });

    std::signal(SIGUSR2, previous_usr2);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::close(stray);
    ASSERT_TRUE(started);
    pid.pop_back();
    const std::filesystem::path proc = "/proc/" + pid;

    // Just after the exec the dynamic loader may still hold a library open; a descriptor the
    // program inherited is still there once it is done (well within the program's time limit).
    std::vector<std::string> fds;
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        fds.clear();
        for (const auto& entry : std::filesystem::directory_iterator(proc / "fd"))
            fds.push_back(entry.path().filename().string());
        std::sort(fds.begin(), fds.end());
        if (fds.size() <= 3 || std::chrono::steady_clock::now() > settled)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink(proc / "fd/1"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(proc / "fd/2"), "/dev/null");
    EXPECT_THAT(std::filesystem::read_symlink(proc / "fd/0").string(), HasSubstr("pipe:"));

    std::ifstream status(proc / "status");
    std::string line, blocked, ignored;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:\t", 0) == 0)
            blocked = line.substr(8);
        if (line.rfind("SigIgn:\t", 0) == 0)
            ignored = line.substr(8);
    }
    EXPECT_EQ(blocked, "0000000000000000");
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no other is.
    ASSERT_FALSE(ignored.empty());
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~0x180000000ull, 0u) << ignored;

    // stat: pid (comm) state ppid pgrp session tty_nr ...; the name "sleep" has no space.
    std::ifstream stat(proc / "stat");
    std::string field, pgrp, session, tty;
    stat >> field >> field >> field >> field >> pgrp >> session >> tty;
    EXPECT_EQ(session, pid) << "not the leader of a session of its own";
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(tty, "0") << "has a controlling terminal";

    ASSERT_TRUE(run_until([&] { return program.counts().ended == 1; }));
}

TEST_F(AlertProgramRun, BeyondTheLimitAlertsAreSkippedAndOverdueProgramsKilledWithWhatTheyStarted) {
    AlertProgramLimits limits;
    limits.max_running = 2;
    limits.time_limit = std::chrono::milliseconds(300);
    // Each program starts a grandchild and waits for it: the kill must take both.
    AlertProgram program(ioc_.get_executor(), sh("sleep 30 & echo $! >>\"$0/grandchildren\"; wait"),
                         QualityTier::A, limits);
    for (int i = 0; i < 5; ++i)
        program.alert(row("S" + std::to_string(i), QualityTier::A), "{}");
    EXPECT_EQ(program.running(), 2u);
    ASSERT_TRUE(run_until([&] { return program.counts().ended == 2; }));
    const auto c = program.counts();
    EXPECT_EQ(c.started, 2u);
    EXPECT_EQ(c.skipped, 3u);
    EXPECT_EQ(c.killed, 2u);
    EXPECT_EQ(program.running(), 0u);
    // One line per cause and burst.
    EXPECT_EQ(log_count("warning The alert program /bin/sh ran longer than 0.3 s and was killed"),
              1u)
        << log_.text();
    EXPECT_EQ(log_count("warning Skipped the alert program for 3 alerts: 2 were still running"), 1u)
        << log_.text();
    EXPECT_EQ(log_count("\n"), 2u) << log_.text();

    std::istringstream grandchildren(read("grandchildren"));
    int pid = 0, seen = 0;
    while (grandchildren >> pid) {
        ++seen;
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << "the program's own child " << pid << " outlived the kill";
    }
    EXPECT_EQ(seen, 2);
}

// A program that leaves a child running in the background still runs: its place among those
// that may run at once stays taken until the child ends too, and the time limit kills the
// child, though the program itself ended long before.
TEST_F(AlertProgramRun, AProgramsBackgroundChildHoldsItsPlaceAndGoesWithTheTimeLimit) {
    AlertProgramLimits limits;
    limits.max_running = 1;
    limits.time_limit = std::chrono::milliseconds(800);
    AlertProgram program(ioc_.get_executor(), sh("sleep 30 & echo $! >\"$0/child\"; exit 0"),
                         QualityTier::A, limits);
    program.alert(row("S0", QualityTier::A), "{}");
    std::string child;
    ASSERT_TRUE(run_until([&] {
        child = read("child");
        return !child.empty() && child.back() == '\n';
    }));
    child.pop_back();
    // The shell has ended by now; its child has not.
    ASSERT_TRUE(run_until([&] {
        return !std::filesystem::exists("/proc/" + child + "/cmdline") ||
               read("/proc/" + child + "/comm") == "sleep\n";
    }));
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(200));
    program.alert(row("S1", QualityTier::A), "{}");
    EXPECT_EQ(program.counts().skipped, 1u) << "the background child's place was given away";
    EXPECT_EQ(program.running(), 1u);
    ASSERT_TRUE(run_until([&] { return program.counts().ended == 1; }));
    EXPECT_EQ(program.counts().killed, 1u);
    EXPECT_EQ(program.running(), 0u);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + child + "/cmdline"))
        << "the background child outlived the time limit";
    EXPECT_EQ(log_count("warning The alert program /bin/sh ran longer than 0.8 s and was killed"),
              1u)
        << log_.text();
}

// The program gets the monitor's environment without what may carry the monitor's secrets
// (the WebSocket key, the broker's passwords), and a variable the system would refuse (a
// symbol of 300,000 characters) is cut short rather than keeping the program from starting.
TEST_F(AlertProgramRun, TheProgramGetsNoSecretAndNoVariableTooLongToStart) {
    ::setenv("API_KEY", "k3y-s3cret", 1);
    ::setenv("RABBITMQ_URL", "amqp://desk:pw-s3cret@h/", 1);
    ::setenv("WEBSOCKET_URL", "wss://h/ws?token=t0k-s3cret", 1);
    ::setenv("VANTOREL_TEST_KEPT", "kept", 1);
    AlertProgram program(ioc_.get_executor(), sh("env >\"$0/env\""), QualityTier::A);
    program.alert(row(std::string(300'000, 'S'), QualityTier::A), "{}");
    const bool ended = run_until([&] { return program.counts().ended == 1; });
    for (const char* name : {"API_KEY", "RABBITMQ_URL", "WEBSOCKET_URL", "VANTOREL_TEST_KEPT"})
        ::unsetenv(name);
    ASSERT_TRUE(ended) << log_.text();
    EXPECT_EQ(program.counts().failed_to_start, 0u);
    const std::string env = read("env");
    EXPECT_THAT(env, testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(env, HasSubstr("VANTOREL_TEST_KEPT=kept\n"));
    EXPECT_THAT(env, HasSubstr("VANTOREL_SYMBOL=" + std::string(255, 'S') + "\n"));
}

TEST_F(AlertProgramRun, AProgramThatCannotStartIsOneErrorAndAFailingOneOneWarningPerBurst) {
    AlertProgram missing(ioc_.get_executor(), {"/nonexistent/alert-program", "x"}, QualityTier::A);
    for (int i = 0; i < 3; ++i)
        missing.alert(row("S", QualityTier::A), "{}");
    ASSERT_TRUE(run_until([&] { return missing.counts().failed_to_start == 3; }));
    EXPECT_EQ(missing.running(), 0u);
    EXPECT_EQ(
        log_count(
            "error Failed to start the alert program /nonexistent/alert-program: No such file or "
            "directory"),
        1u)
        << log_.text();
    missing.finish();
    EXPECT_EQ(
        log_count(
            "info The alert program /nonexistent/alert-program failed to start for 2 more alerts"),
        1u)
        << log_.text();

    // Exits 3 for tier A, 0 for the others: two bursts of failures, with a success between.
    log_.clear();
    AlertProgram failing(ioc_.get_executor(), sh("[ \"$VANTOREL_TIER\" = A ] && exit 3; exit 0"),
                         QualityTier::C);
    std::size_t sent = 0;
    for (auto tier : {QualityTier::A, QualityTier::A, QualityTier::B, QualityTier::A}) {
        failing.alert(row("S", tier), "{}");
        ++sent;
        ASSERT_TRUE(run_until([&] { return failing.counts().ended == sent; }));
    }
    EXPECT_EQ(failing.counts().failed, 3u);
    EXPECT_EQ(log_.text(), "warning The alert program /bin/sh exited with status 3 (further "
                           "failures are counted until "
                           "it succeeds)\n"
                           "info The alert program /bin/sh succeeded again, after 1 more failures\n"
                           "warning The alert program /bin/sh exited with status 3 (further "
                           "failures are counted until "
                           "it succeeds)\n");
}

TEST_F(AlertProgramRun, ALargeAlertIsWrittenWholeAndAProgramThatReadsNothingHarmsNothing) {
    // Larger than a pipe's buffer: the rest is written as the program reads.
    const std::string message = "{\"symbol\":\"" + std::string(300'000, 'x') + "\"}";
    AlertProgram reader(ioc_.get_executor(), sh("sleep 0.2; cat >\"$0/in\""), QualityTier::A);
    reader.alert(row("S", QualityTier::A), message);
    ASSERT_TRUE(run_until([&] { return reader.counts().ended == 1; }));
    EXPECT_EQ(read("in"), message + "\n");

    // A program that ends without reading: the write fails quietly, no SIGPIPE ends the test.
    AlertProgram deaf(ioc_.get_executor(), {"/bin/true"}, QualityTier::A);
    for (int i = 0; i < 3; ++i)
        deaf.alert(row("S", QualityTier::A), message);
    ASSERT_TRUE(run_until([&] { return deaf.counts().ended == 3; }));
    EXPECT_EQ(deaf.counts().failed, 0u);
}

TEST_F(AlertProgramRun, ProgramsAreReapedByPollingWhereNoProcessDescriptorServes) {
    AlertProgram program(ioc_.get_executor(), sh("exit 4"), QualityTier::A);
    detail::AlertProgramProbe::poll_for_exit(program);
    program.alert(row("S", QualityTier::A), "{}");
    ASSERT_TRUE(run_until([&] { return program.counts().ended == 1; }));
    EXPECT_EQ(program.counts().failed, 1u);
    EXPECT_THAT(log_.text(), HasSubstr("exited with status 4"));
}

TEST_F(AlertProgramRun, AtTheExitProgramsStillRunningAreLeftAndCounted) {
    AlertProgramLimits limits;
    limits.time_limit = std::chrono::milliseconds(500);
    AlertProgram program(ioc_.get_executor(), sh("sleep 30"), QualityTier::A, limits);
    program.alert(row("S", QualityTier::A), "{}");
    program.finish();
    EXPECT_EQ(log_.text(), "info Alert programs still running, left to finish on their own: 1\n");
    // Not left behind by the test itself.
    ASSERT_TRUE(run_until([&] { return program.counts().ended == 1; }));
}

} // namespace
} // namespace vantorel::tui
