// A journal of the day's alerts: every message a source takes, appended to a file as one JSON
// line, so that the day can be reviewed after the close and replayed with `vantorel-feed`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vantorel::core {

// Where a journalled message came from; it decides which feed mode can replay it.
enum class JournalSource { Amqp, WebSocket };

// One line of a journal, as read back.
struct JournalEntry {
    std::chrono::system_clock::time_point received;
    JournalSource source;
    std::string body; // the message exactly as it arrived
};

// One journal line: {"received":"<RFC 3339 UTC, microseconds>","source":"amqp"|"ws","body":"..."}
// where body is the message's bytes as a JSON string (a message may hold line breaks, so it is
// escaped; reading the string gives back the exact bytes). Ends with a newline.
[[nodiscard]] std::string journal_line(std::chrono::system_clock::time_point received,
                                       JournalSource source,
                                       std::string_view body);

// The entry a line holds, or nothing when the line is not a journal line (a plain document).
// A line that looks like a journal line but is malformed gives an error text.
struct JournalLineError {
    std::string message;
};
[[nodiscard]] std::optional<JournalEntry> read_journal_line(std::string_view line,
                                                            JournalLineError& error);

// Appends lines from a thread of its own, so that taking an alert never waits for the disk:
// lines are buffered and written at least once a second, sooner when many wait, and at the end.
// Before each write it checks that the path still names the open file: a journal renamed by log
// rotation, removed or replaced is opened again under its name (one INFO line).
class Journal {
  public:
    // Opens `path` for appending: created with mode 0600 when missing, never through a symbolic
    // link. On failure logs one ERROR naming the file and the reason and returns nothing: the
    // monitor runs without a journal.
    static std::unique_ptr<Journal> open(const std::string& path);
    // Writes what is buffered, then ends the thread; a file that takes nothing gets a moment,
    // then what it did not take is dropped and logged.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Buffers the line for a message taken from `source` now. Never waits for the disk: while
    // the file takes no writes and the buffer is full, lines are dropped and counted, and the
    // log says so once when the dropping starts and once when it ends.
    void record(JournalSource source, std::string_view body);
    // Returns once everything recorded before the call is written (or the journal has failed).
    void flush();
    // As flush, but waits `limit` at most; false when the file did not take everything by then.
    bool flush_for(std::chrono::milliseconds limit);

    // Lines handed to the file so far; for tests.
    [[nodiscard]] std::size_t lines_written() const;
    // Lines dropped because the buffer was full.
    [[nodiscard]] std::size_t lines_dropped() const;

  private:
    Journal(int fd, std::string path);
    void run();
    // On the journal's thread, before a write: when the path no longer names the open file
    // (rotated, removed, replaced), opens the path again and logs one INFO line. False, with
    // the reason in `failure`, when that open fails.
    bool follow_name(std::string& failure);

    static constexpr std::size_t WRITE_AT = 64 * 1024;          // bytes that start a write at once
    static constexpr std::chrono::seconds WRITE_EVERY{1};       // the longest a line waits
    static constexpr std::size_t MAX_PENDING = 8 * 1024 * 1024; // bytes held while the file blocks
    static constexpr std::chrono::seconds EXIT_WAIT{
        1}; // the end's wait for a file that takes nothing

    int fd_;        // changed only by the journal's thread
    int cancel_fd_; // readable: a write waiting for a full pipe gives up
    std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;    // the thread: many bytes waiting, a flush, the end
    std::condition_variable written_; // flush: the thread has written
    std::string pending_;             // lines not yet handed to the thread
    std::size_t pending_lines_ = 0;
    std::uint64_t recorded_ = 0; // lines ever recorded
    std::uint64_t done_ = 0;     // lines ever written (or dropped after a failure)
    std::size_t lines_written_ = 0;
    std::size_t dropped_ = 0;
    std::size_t dropped_in_burst_ = 0;
    bool flush_asked_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    bool finished_ = false; // the thread has written its last
    std::thread thread_;
};

} // namespace vantorel::core
