// A journal of the day's alerts: every message a source takes, appended to a file as one JSON
// line, so that the day can be reviewed after the close and replayed with `vantorel-feed`.
#pragma once

#include <vantorel/core/error_chain.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core {

namespace detail {
struct JournalProbe;
} // namespace detail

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
// A line that looks like a journal line but is malformed is an error: "journal line: " and
// what is wrong ("received", "source" and "body" not all strings, a time that does not read,
// an unknown source).
[[nodiscard]] Result<std::optional<JournalEntry>> read_journal_line(std::string_view line);

// Appends lines from a thread of its own, so that taking an alert never waits for the disk:
// lines are buffered and written at least once a second, sooner when many wait, and at the end.
// Before each write it checks that the path still names the open file: a journal renamed by log
// rotation, removed or replaced is opened again under its name (one INFO line). A write that
// fails (a full disk, a FIFO whose reader left) keeps its lines: they wait, and are written,
// whole and in order, once the file takes writes again.
class Journal {
  public:
    // Opens `path` for appending: created with mode 0600 when missing, never through a symbolic
    // link. On failure logs one ERROR naming the file and the reason and returns the reason
    // alone ("Read-only file system", "it is a symbolic link"): the monitor runs without a
    // journal, and says so.
    static Result<std::unique_ptr<Journal>> open(const std::string& path);
    // Writes what is buffered, then ends the thread. It waits until the deadline of finish_by
    // (else one second): a file that still takes nothing then has its wait cut short, and what
    // it did not take is dropped and logged; a write that hangs in the kernel (a hung network
    // file system) is left to the process's end, and nothing waits for it.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Buffers the line for a message taken from `source` now. Never waits for the disk: while
    // the file takes no writes and the buffer is full, lines are dropped and counted, and the
    // log says so once when the dropping starts and once, with the count, when it ends.
    void record(JournalSource source, std::string_view body);
    // Returns once everything recorded before the call is written, or a write has failed since
    // the call (its lines wait for the next attempt), or the journal has stopped for good.
    void flush();
    // As flush, but waits `limit` at most; false when the file did not take everything by then.
    bool flush_for(std::chrono::milliseconds limit);
    // Sets the moment by which the end must be over: the destructor waits no longer.
    void finish_by(std::chrono::steady_clock::time_point deadline);

    // Since when the journal has not been taking every alert (a write failed, or lines are
    // being dropped); nothing while all is well.
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> failing_since() const;
    // Calls `changed` whenever failing_since changes, on whichever thread noticed it (the
    // journal's, or record's caller): it must only hand the news on.
    void on_failing_change(std::function<void()> changed);

  private:
    friend struct detail::JournalProbe; // the tests' view of what the contract does not show

    struct State;
    explicit Journal(std::shared_ptr<State> state);

    // The buffer, the file and the writing thread; shared with the thread, which a write that
    // hangs lets outlive the journal.
    std::shared_ptr<State> state_;
};

} // namespace vantorel::core
