#include "journal_probe.hpp"

#include <vantorel/core/journal.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <log_capture.hpp>
#include <sstream>
#include <thread>

namespace vantorel::core {
namespace {

using namespace std::chrono;
using testing::HasSubstr;

TEST(JournalLine, KeepsTheMessageByteForByteAndItsReceiveTime) {
    const auto at = sys_days{2026y / December / 17} + hours{14} + minutes{32} + seconds{7} +
                    microseconds{123456};
    const std::string bodies[] = {
        R"({"type":"Alert","data":{"symbol":"QBTX"}})",
        "{\n  \"pretty\": \"printed\",\r\n\t\"tab\": 1\n}",
        R"({"quote":"a \"b\" \\ c","unicode":"μ €"})",
        std::string("{\"odd\":\"\x01\x1f\"}"),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const std::string line = journal_line(at, JournalSource::WebSocket, body);
        EXPECT_EQ(
            line.rfind(R"({"received":"2026-12-17T14:32:07.123456Z","source":"ws","body":")", 0),
            0u);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1); // one line, whatever the body holds
        const auto read = read_journal_line(line);
        ASSERT_TRUE(read) << read.error().message();
        const auto& entry = *read;
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->body, body);
        EXPECT_EQ(entry->source, JournalSource::WebSocket);
        EXPECT_EQ(entry->received, at);
    }
    EXPECT_EQ(read_journal_line(journal_line(at, JournalSource::Amqp, "{}")).value()->source,
              JournalSource::Amqp);
}

TEST(JournalLine, PlainDocumentsAreNotJournalLinesAndBrokenOnesAreRefused) {
    struct Case {
        const char* name;
        std::string line;
        bool entry;
        const char* error; // empty: no error
    };
    const Case cases[] = {
        {"Document", R"({"type":"Alert","data":{}})", false, ""},
        {"DocumentWithABodyKey", R"({"body":"x","other":1})", false, ""},
        {"NotJson", "not json", false, ""},
        {"BodyNotAString", R"({"received":"2026-12-17T14:32:07Z","source":"ws","body":{}})", false,
         "must be strings"},
        {"BadTime", R"({"received":"yesterday","source":"ws","body":"{}"})", false, "\"received\""},
        {"UnknownSource", R"({"received":"2026-12-17T14:32:07Z","source":"smtp","body":"{}"})",
         false, "unknown source"},
        {"Good", R"({"received":"2026-12-17T14:32:07Z","source":"amqp","body":"{}"})", true, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto read = read_journal_line(tc.line);
        EXPECT_EQ(read && read->has_value(), tc.entry);
        if (*tc.error == '\0') {
            EXPECT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            EXPECT_THAT(read.error().message(), HasSubstr(tc.error));
        }
    }
}

class JournalFile : public testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A FIFO at `path` with a reader that reads nothing; the reader's descriptor.
    static int fifo_with_idle_reader(const std::filesystem::path& path) {
        if (::mkfifo(path.c_str(), 0600) != 0)
            return -1;
        return ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    std::string read(const std::filesystem::path& p) {
        std::stringstream text;
        text << std::ifstream(p).rdbuf();
        return text.str();
    }
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("vantorel-journal-" + std::to_string(::getpid()));
    test::LogCapture log_{"%l %v"};
};

TEST_F(JournalFile, AppendsEveryRecordedMessagePrivatelyAndWritesTheRestAtTheEnd) {
    const auto path = dir_ / "day.jsonl";
    std::ofstream(path) << "earlier line\n";
    {
        auto opened = Journal::open(path.string());
        ASSERT_TRUE(opened);
        auto journal = std::move(*opened);
        journal->record(JournalSource::Amqp, "{\"n\":1}");
        journal->flush();
        EXPECT_EQ(detail::JournalProbe::lines_written(*journal), 1u);
        EXPECT_THAT(read(path), HasSubstr(R"("source":"amqp","body":"{\"n\":1}"})"));
        for (int i = 2; i <= 1000; ++i)
            journal->record(JournalSource::Amqp, "{\"n\":" + std::to_string(i) + "}");
    } // the end writes what is still buffered
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier line");
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        const auto read = read_journal_line(line);
        ASSERT_TRUE(read && *read) << line;
        const auto& entry = *read;
        EXPECT_EQ(entry->body, "{\"n\":" + std::to_string(n) + "}");
    }
    EXPECT_EQ(n, 1000);

    const auto fresh = dir_ / "fresh.jsonl";
    {
        (*Journal::open(fresh.string()))->record(JournalSource::WebSocket, "{}");
    }
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log_.text(), "");
}

TEST_F(JournalFile, ASymbolicLinkOrAMissingDirectoryIsOneLoggedError) {
    const auto target = dir_ / "target";
    std::ofstream(target) << "keep\n";
    const auto link = dir_ / "link.jsonl";
    std::filesystem::create_symlink(target, link);
    const auto refused = Journal::open(link.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().messages(), std::vector<std::string>{"it is a symbolic link"});
    EXPECT_EQ(read(target), "keep\n");
    EXPECT_FALSE(Journal::open((dir_ / "no-such-dir" / "day.jsonl").string()));
    const std::string logged = log_.text();
    EXPECT_THAT(logged, HasSubstr("error Failed to open journal " + link.string() +
                                  ": it is a symbolic link"));
    EXPECT_THAT(logged, HasSubstr("No such file or directory"));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
}

// A FIFO whose reader stops reading: the buffer stops growing, lines are dropped and counted,
// the log says so once when it starts and once when the file takes writes again, and a bounded
// flush gives up instead of waiting.
TEST_F(JournalFile, AFileThatTakesNoWritesDropsLinesInsteadOfGrowing) {
    const auto path = dir_ / "fifo";
    const int reader = fifo_with_idle_reader(path);
    ASSERT_GE(reader, 0);
    auto journal = Journal::open(path.string()).value();
    ASSERT_TRUE(journal);
    const std::string body(1000, 'x');
    constexpr int LINES = 30000; // 30 MB, far beyond what is held
    for (int i = 0; i < LINES; ++i)
        journal->record(JournalSource::Amqp, body);
    EXPECT_GT(detail::JournalProbe::lines_dropped(*journal), 0u);
    EXPECT_LT(LINES - detail::JournalProbe::lines_dropped(*journal), 20000u)
        << "the buffer kept growing";
    const auto before = steady_clock::now();
    EXPECT_FALSE(journal->flush_for(200ms));
    EXPECT_LT(steady_clock::now() - before, 1s);
    EXPECT_EQ(log_.text(), "warning Journal " + path.string() +
                               " takes no writes; alerts are not journalled until it does\n");

    // The reader reads again: the next line is taken, and the log counts what was lost.
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        char buf[65536];
        while (reading) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0)
                (void)!::read(reader, buf, sizeof buf);
        }
    });
    EXPECT_TRUE(journal->flush_for(10s));
    journal->record(JournalSource::Amqp, "{}");
    journal->flush();
    EXPECT_THAT(log_.text(),
                HasSubstr("takes writes again; " +
                          std::to_string(detail::JournalProbe::lines_dropped(*journal)) +
                          " alerts were not journalled"));
    journal.reset();
    reading = false;
    drain.join();
    ::close(reader);
}

// Log rotation renames the journal (and may put a fresh file in its place), or someone removes
// it: the next write notices that the name no longer leads to the open file and opens the name
// again, with one INFO line each time, so that no line goes where nobody looks for it.
TEST_F(JournalFile, ARotatedOrRemovedJournalIsReopenedUnderItsName) {
    const auto path = dir_ / "day.jsonl";
    const auto rotated = dir_ / "day.jsonl.1";
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* logged; // after "info Journal <path> "
    };
    const Step steps[] = {
        {"Renamed", [&] { std::filesystem::rename(path, rotated); },
         "was moved away; journalling to a new file of that name"},
        {"RenamedAndCreatedAfresh",
         [&] {
             std::filesystem::rename(path, rotated);
             std::ofstream(path) << "";
         },
         "was replaced by another file; journalling to the file now of that name"},
        {"Removed", [&] { std::filesystem::remove(path); },
         "was removed; journalling to a new file of that name"},
    };
    auto journal = Journal::open(path.string()).value();
    ASSERT_TRUE(journal);
    std::size_t lines = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto line = [&](int n) { return fmt::format(R"({{"{}":{}}})", step.name, n); };
        std::filesystem::remove(rotated);
        journal->record(JournalSource::Amqp, line(0));
        journal->flush();
        log_.clear();
        step.change();
        journal->record(JournalSource::Amqp, line(1));
        journal->record(JournalSource::Amqp, line(2));
        journal->flush();
        journal->record(JournalSource::Amqp, line(3)); // the same file: nothing more logged
        journal->flush();
        lines += 4;
        EXPECT_EQ(detail::JournalProbe::lines_written(*journal), lines);
        EXPECT_EQ(log_.text(), "info Journal " + path.string() + " " + step.logged + "\n");
        const std::string text = read(path);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
        EXPECT_THAT(text, HasSubstr(step.name + std::string(R"(\":3})")));
        if (std::filesystem::exists(rotated)) {
            const std::string old = read(rotated);
            EXPECT_THAT(old, HasSubstr(step.name + std::string(R"(\":0})")));
            EXPECT_EQ(std::count(old.begin(), old.end(), '\n'), 1 + (lines > 4 ? 3 : 0)) << old;
        }
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file made afresh is private";

    // A symbolic link in its place is not followed: one ERROR, and no more journalling.
    const auto target = dir_ / "elsewhere";
    std::ofstream(target) << "keep\n";
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    log_.clear();
    journal->record(JournalSource::Amqp, "{}");
    journal->flush();
    journal->record(JournalSource::Amqp, "{}");
    journal->flush();
    EXPECT_EQ(read(target), "keep\n");
    EXPECT_EQ(detail::JournalProbe::lines_written(*journal), lines);
    EXPECT_EQ(log_.text(), "error Journal " + path.string() +
                               " was replaced by another file, and reopening it failed: it is a "
                               "symbolic link; alerts are no longer journalled\n");
}

// The end with a file that takes nothing: the journal gives it a moment, then lets go, counting
// what was lost, instead of holding the program's exit forever.
TEST_F(JournalFile, AFileThatTakesNothingDoesNotHoldUpTheEnd) {
    const auto path = dir_ / "stalled.fifo";
    const int reader = fifo_with_idle_reader(path);
    ASSERT_GE(reader, 0);
    auto journal = Journal::open(path.string()).value();
    ASSERT_TRUE(journal);
    const std::string body(1000, 'x');
    for (int i = 0; i < 2000; ++i) // 2 MB: far more than the pipe holds
        journal->record(JournalSource::Amqp, body);
    const auto before = steady_clock::now();
    journal.reset();
    EXPECT_LT(steady_clock::now() - before, 3s);
    EXPECT_THAT(log_.text(),
                HasSubstr("Journal " + path.string() + " took no writes at the end; "));
    ::close(reader);
}

// The FIFO's reader leaves (a log shipper restarting): the write fails instead of ending the
// program, the log says so once, the lines wait, and once a reader is back they are written,
// whole and in order, with one line in the log.
TEST_F(JournalFile, AReaderThatLeavesIsOneErrorAndTheLinesWaitForTheNext) {
    const auto path = dir_ / "shipper.fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto journal = Journal::open(path.string()).value();
    ASSERT_TRUE(journal);
    journal->record(JournalSource::Amqp, R"({"n":1})");
    journal->flush();
    char first[4096];
    EXPECT_GT(::read(reader, first, sizeof first), 0);
    ::close(reader); // the reader exits
    journal->record(JournalSource::Amqp, R"({"n":2})");
    journal->flush();
    journal->record(JournalSource::Amqp, R"({"n":3})");
    journal->flush();
    EXPECT_TRUE(journal->failing_since());
    EXPECT_EQ(log_.text(), "error Failed to write journal " + path.string() +
                               ": Broken pipe; alerts wait for it and are journalled when it "
                               "takes writes again\n");

    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK); // a new reader
    ASSERT_GE(reader, 0);
    std::string got;
    const auto end = steady_clock::now() + 10s;
    while (std::count(got.begin(), got.end(), '\n') < 2 && steady_clock::now() < end) {
        char buf[4096];
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
    EXPECT_THAT(got, HasSubstr(R"({\"n\":2})"));
    EXPECT_LT(got.find(R"({\"n\":2})"), got.find(R"({\"n\":3})"));
    journal->flush();
    EXPECT_FALSE(journal->failing_since());
    EXPECT_THAT(log_.text(), HasSubstr("info Journal " + path.string() + " takes writes again\n"));
    journal.reset();
    ::close(reader);
}

// A write that hangs in the kernel (a hard-mounted network file system, a stalled FUSE daemon;
// here a blocking pipe nobody reads) cannot be cut short: the end lets the journal's thread go
// at its deadline instead of waiting for it for ever.
TEST_F(JournalFile, AWriteThatHangsDoesNotHoldUpTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto journal = detail::JournalProbe::adopt(fds[1], "hung.jsonl");
    const std::string body(1000, 'x');
    for (int i = 0; i < 200; ++i) // far more than the pipe holds
        journal->record(JournalSource::Amqp, body);
    EXPECT_FALSE(journal->flush_for(100ms));
    journal->finish_by(steady_clock::now() + 200ms);
    std::atomic<bool> ended{false};
    std::thread end([&] {
        journal.reset();
        ended = true;
    });
    const auto deadline = steady_clock::now() + 10s;
    while (!ended && steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool in_time = ended;
    ::close(fds[0]); // lets the stuck write go, in any case
    end.join();
    EXPECT_TRUE(in_time) << "the end waited for a write that hangs";
}

// A full disk (here a file size limit) takes part of a batch: the file is cut back to its last
// whole line, the failure is one logged error and shows in failing_since, and the lines wait.
// Once there is room again they are all written, whole and in order, with one line in the log.
TEST_F(JournalFile, AFullDiskLeavesNoCutLineAndTheLinesWaitForRoom) {
    const auto path = dir_ / "full.jsonl";
    std::ofstream(path) << "earlier line\n";
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 10'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto journal = Journal::open(path.string()).value();
    ASSERT_TRUE(journal);
    int changes = 0;
    journal->on_failing_change([&] { ++changes; });
    for (int i = 0; i < 200; ++i)
        journal->record(JournalSource::Amqp,
                        fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(100, 'x')));
    journal->flush();
    EXPECT_TRUE(journal->failing_since());
    const std::string cut = read(path);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.back(), '\n') << "a cut line stayed";
    EXPECT_THAT(log_.text(), HasSubstr("Failed to write journal"));

    ::setrlimit(RLIMIT_FSIZE, &previous); // room again
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(journal->flush_for(10s));
    EXPECT_FALSE(journal->failing_since());
    EXPECT_EQ(changes, 2);
    journal.reset();
    std::istringstream in(read(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier line");
    int n = 0;
    while (std::getline(in, line)) {
        const auto read = read_journal_line(line);
        ASSERT_TRUE(read && *read) << line;
        const auto& entry = *read;
        EXPECT_THAT(entry->body, HasSubstr(fmt::format(R"({{"n":{},)", n++)));
    }
    EXPECT_EQ(n, 200);
    const std::string logged = log_.text();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
    EXPECT_THAT(logged, HasSubstr("info Journal " + path.string() + " takes writes again\n"));
}

} // namespace
} // namespace vantorel::core
