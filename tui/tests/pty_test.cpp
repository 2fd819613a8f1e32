// The real binary on a pseudo-terminal whose other end the test controls: a terminal that stops
// taking output, and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <test_paths.hpp>
#include <thread>
#include <vector>

extern char** environ;

namespace vantorel::tui {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program on a pty of its own, with a WebSocket source that is refused (it keeps retrying,
// so only a key or a signal ends it).
class OnPty : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vantorel-pty-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "p.toml")
            << "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://u:pw@127.0.0.1:1/\"\n";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
        std::filesystem::remove_all(dir_);
    }

    void start(std::vector<std::string> extra = {}) {
        winsize size{};
        size.ws_row = 50;
        size.ws_col = 200;
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
        std::vector<std::string> argv = {vantorel::test::program_path(), "-c", "p.toml",
                                         "--websocket-url", "ws://127.0.0.1:1/ws"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> envs = {"TERM=xterm", "PATH=/usr/bin:/bin",
                                         "VANTOREL_LOG_FILE=" + (dir_ / "v.log").string()};
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd)
            posix_spawn_file_actions_adddup2(&actions, slave_, fd);
        posix_spawn_file_actions_addclose(&actions, master_);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        ASSERT_EQ(posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }

    bool raw_mode() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return (t.c_lflag & ICANON) == 0;
    }

    // Waits until the program has put the terminal in raw mode, reading its output meanwhile
    // when `read` is set. Raw mode comes twice: briefly while the terminal is asked what it can
    // do, then for the run; with `read`, the wait goes on until the box is drawn, in the run's.
    void wait_raw(bool read) {
        const auto end = Clock::now() + 10s;
        std::string seen;
        while (!raw_mode() || (read && seen.find("ALERTS") == std::string::npos)) {
            ASSERT_LT(Clock::now(), end) << "raw mode never enabled";
            if (read)
                seen += drain();
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string drain() {
        std::string got;
        char buf[65536];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    void type(std::string_view keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // The exit status once the program ended within `limit`, or -1.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    std::filesystem::path dir_;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
};

// Nobody reads the terminal: redraws fill it until the program's writes block. A quit then
// still restores the terminal and ends the program within a second.
TEST_F(OnPty, QuitOnAStalledTerminalRestoresItAndExitsWithinASecond) {
    start();
    wait_raw(false);
    for (int i = 0; i < 200; ++i) {
        type("\x0c"); // Control-L: the legend and the box again
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(200ms);
    type("q");
    EXPECT_EQ(wait_exit(1000ms), 0) << "no exit within a second of q";
    EXPECT_FALSE(raw_mode()) << "the terminal was left in raw mode";
}

// A termination request or a hang-up ends the program as an interrupt does: the logged shutdown,
// the terminal restored, status 0. After a hang-up the terminal's other end is gone, so nothing
// may wait for it.
TEST_F(OnPty, TerminationAndHangUpRunTheOrderlyShutdown) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        start();
        wait_raw(true);
        if (number == SIGHUP) {
            ::close(master_);
            master_ = -1;
        }
        ::kill(pid_, number);
        EXPECT_EQ(wait_exit(1000ms), 0);
        if (number != SIGHUP) {
            EXPECT_FALSE(raw_mode()) << "the terminal was left in raw mode";
        }
        std::ifstream log(dir_ / "v.log");
        const std::string text((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Shutdown signal received"), std::string::npos) << text;
        TearDown();
        SetUp();
    }
}

// A journal that is a FIFO nobody reads: opening it does not block the start; the log says why
// there is no journal, and the monitor runs and quits as usual.
TEST_F(OnPty, AJournalFifoWithoutAReaderIsOneErrorAndNoJournal) {
    const auto fifo = dir_ / "day.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start({"--journal", fifo.string()});
    wait_raw(true);
    type("q");
    EXPECT_EQ(wait_exit(2000ms), 0);
    std::ifstream log(dir_ / "v.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(
        text.find("Failed to open journal " + fifo.string() + ": it is a FIFO that nobody reads"),
        std::string::npos)
        << text;
}

} // namespace
} // namespace vantorel::tui
