#include "journal_probe.hpp"

#include <larkspire/types/time.hpp>
#include <vantorel/core/journal.hpp>

#include <fmt/format.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace vantorel::core {

namespace {

std::string_view source_name(JournalSource source) {
    return source == JournalSource::Amqp ? "amqp" : "ws";
}

// Appends `text` as the contents of a JSON string: quotes, backslashes and control characters
// escaped, every other byte as it is.
void put_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
}

// Writes all of `bytes`, waiting while a pipe or device is full until `cancel` is readable;
// false with errno set when the file refuses them (ECANCELED when the wait was cut short), with
// `written` the bytes it took before.
bool write_all(int fd, std::string_view bytes, std::size_t& written, int cancel) {
    written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
            pollfd waits[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                return false;
            if (waits[1].revents != 0) {
                errno = ECANCELED;
                return false;
            }
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// After a failed write to a regular file that was `size` bytes long before it, cuts the file
// back to its last whole line, so that no cut line stays (a full disk takes part of a line).
// Returns the bytes of `batch` that stay.
std::size_t cut_to_whole_lines(int fd, off_t size, std::string_view batch, std::size_t written) {
    const std::size_t keep = batch.substr(0, written).rfind('\n') + 1; // 0 when none
    if (keep < written) {
        const int err = errno;
        (void)!::ftruncate(fd, size + static_cast<off_t>(keep));
        errno = err;
    }
    return keep;
}

// Opens `path` for appending, created with mode 0600 when missing, never through a symbolic
// link; -1 with errno set on failure.
int open_for_appending(const std::string& path) {
    // Opened without blocking: a FIFO that nobody reads would otherwise hold up the start. It
    // stays so: a full pipe is waited for in poll(), beside the journal's cancel descriptor, so
    // that the end can cut short a wait on a file that takes nothing (a regular file never
    // makes a write wait this way).
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
}

// Why open_for_appending failed, for the log.
std::string open_failure(int err) {
    if (err == ELOOP)
        return "it is a symbolic link";
    if (err == ENXIO)
        return "it is a FIFO that nobody reads";
    return std::strerror(err);
}

} // namespace

std::string journal_line(std::chrono::system_clock::time_point received,
                         JournalSource source,
                         std::string_view body) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(received).time_since_epoch().count();
    const std::time_t seconds =
        static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
    const auto fraction = micros - static_cast<std::int64_t>(seconds) * 1'000'000;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    std::string line;
    line.reserve(body.size() + 96);
    fmt::format_to(
        std::back_inserter(line),
        R"({{"received":"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z","source":"{}","body":")",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction,
        source_name(source));
    put_json_string(line, body);
    line += "\"}\n";
    return line;
}

Result<std::optional<JournalEntry>> read_journal_line(std::string_view line) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS)
        return std::optional<JournalEntry>(); // not JSON at all: the document reader says why
    simdjson::dom::object object;
    if (root.get(object) != simdjson::SUCCESS || object.size() != 3 || object["body"].error() ||
        object["received"].error() || object["source"].error())
        return std::optional<JournalEntry>(); // a document, not a journal line
    std::string_view received, source, body;
    if (object["received"].get(received) || object["source"].get(source) ||
        object["body"].get(body)) {
        return ErrorChain("journal line: \"received\", \"source\" and \"body\" must be strings");
    }
    auto when = larkspire::types::parse_rfc3339(received);
    if (!when)
        return ErrorChain(fmt::format("journal line: \"received\": {}", when.error().message));
    JournalEntry entry;
    entry.received = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*when);
    if (source == "amqp") {
        entry.source = JournalSource::Amqp;
    } else if (source == "ws") {
        entry.source = JournalSource::WebSocket;
    } else {
        return ErrorChain(fmt::format("journal line: unknown source \"{}\" (amqp or ws)", source));
    }
    entry.body = std::string(body);
    return std::optional<JournalEntry>(std::move(entry));
}

namespace {

constexpr std::size_t WRITE_AT = 64 * 1024;          // bytes that start a write at once
constexpr std::chrono::seconds WRITE_EVERY{1};       // the longest a line waits; the retry pace
constexpr std::size_t MAX_PENDING = 8 * 1024 * 1024; // bytes held while the file takes nothing
constexpr std::chrono::seconds EXIT_WAIT{1};         // the end's wait unless finish_by says
// After the end's wait, how long the thread gets to notice that its wait was cut short.
constexpr std::chrono::milliseconds WRAP_UP{100};

} // namespace

struct Journal::State {
    State(int descriptor, std::string name)
        : fd(descriptor), cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          path(std::move(name)) {}
    ~State() {
        ::close(fd);
        ::close(cancel_fd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    int fd;        // changed only by the journal's thread
    int cancel_fd; // readable: a write waiting for a full pipe gives up
    std::string path;
    mutable std::mutex mutex;
    std::condition_variable wake;    // the thread: many bytes waiting, a flush, the end
    std::condition_variable written; // flush and the end: the thread has tried
    std::string pending;             // lines not yet written, oldest first
    std::size_t pending_lines = 0;
    std::uint64_t recorded = 0; // lines ever recorded
    std::uint64_t done = 0;     // lines ever written (or given up)
    std::uint64_t attempts = 0; // writes that failed
    std::size_t lines_written = 0;
    std::size_t dropped = 0;
    std::size_t dropped_in_burst = 0;
    bool flush_asked = false;
    bool stopping = false;
    bool gone = false;     // the name cannot be opened again: no more journalling
    bool finished = false; // the thread has written its last
    bool write_failing = false;
    // The end let the thread go while it was stuck in a write: should the write ever return,
    // it logs nothing more (the log may be gone with the process's end).
    bool abandoned = false;
    std::optional<std::chrono::system_clock::time_point> failing_since;
    std::optional<std::chrono::steady_clock::time_point> end_by;
    std::function<void()> on_change;
    std::thread thread; // joined by the end, or let go while it hangs in a write

    void run();
    bool follow_name(std::string& failure);
    // Records whether the journal takes every alert now; the callback to run when that changed.
    std::function<void()> set_failing(bool failing) {
        if (failing == failing_since.has_value())
            return {};
        if (failing)
            failing_since = std::chrono::system_clock::now();
        else
            failing_since.reset();
        return on_change;
    }
};

Result<std::unique_ptr<Journal>> Journal::open(const std::string& path) {
    const int fd = open_for_appending(path);
    if (fd < 0) {
        const std::string why = open_failure(errno);
        spdlog::error("Failed to open journal {}: {}; alerts are not journalled", path, why);
        return ErrorChain(why);
    }
    return detail::JournalProbe::adopt(fd, path);
}

std::unique_ptr<Journal> detail::JournalProbe::adopt(int fd, const std::string& path) {
    return std::unique_ptr<Journal>(new Journal(std::make_shared<Journal::State>(fd, path)));
}

std::size_t detail::JournalProbe::lines_written(const Journal& journal) {
    std::lock_guard lock(journal.state_->mutex);
    return journal.state_->lines_written;
}

Journal::Journal(std::shared_ptr<State> state) : state_(std::move(state)) {
    // The thread takes no signals: a write to a FIFO whose reader left must fail with EPIPE,
    // never end the program with SIGPIPE, and an interrupt is the runtime's to handle.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    state_->thread = std::thread([state = state_] { state->run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Journal::~Journal() {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        s.stopping = true;
        s.on_change = nullptr; // whoever it told may be gone by the time the thread ends
        s.wake.notify_one();
        const auto deadline = s.end_by.value_or(std::chrono::steady_clock::now() + EXIT_WAIT);
        // A file that takes nothing (a FIFO whose reader stalls) must not hold up the end: its
        // wait is cut short at the deadline, and what it did not take is counted and logged.
        if (!s.written.wait_until(lock, deadline, [&] { return s.finished; })) {
            const std::uint64_t one = 1;
            (void)!::write(s.cancel_fd, &one, sizeof one);
            if (!s.written.wait_for(lock, WRAP_UP, [&] { return s.finished; })) {
                // Stuck inside write(2), where no cancel reaches: left to the process's end,
                // with the state it shares.
                s.abandoned = true;
                lock.unlock();
                s.thread.detach();
                return;
            }
        }
    }
    s.thread.join();
}

void Journal::record(JournalSource source, std::string_view body) {
    State& s = *state_;
    const std::string line = journal_line(std::chrono::system_clock::now(), source, body);
    bool wake = false;
    std::function<void()> changed;
    {
        std::lock_guard lock(s.mutex);
        if (s.gone)
            return;
        if (s.pending.size() + line.size() > MAX_PENDING) {
            // The file takes nothing (a FIFO nobody reads, a hung network file system, a full
            // disk): the line is dropped rather than held, so memory stays bounded.
            if (s.dropped_in_burst++ == 0)
                spdlog::warn("Journal {} takes no writes; alerts are not journalled until it does",
                             s.path);
            ++s.dropped;
            changed = s.set_failing(true);
        } else {
            s.pending += line;
            ++s.pending_lines;
            ++s.recorded;
            wake = s.pending.size() >= WRITE_AT && !s.write_failing;
        }
    }
    if (changed)
        changed();
    if (wake)
        s.wake.notify_one();
}

void Journal::flush() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t target = s.recorded;
    const std::uint64_t attempts = s.attempts;
    s.flush_asked = true;
    s.wake.notify_one();
    s.written.wait(lock, [&] { return s.done >= target || s.attempts != attempts || s.gone; });
}

bool Journal::flush_for(std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t target = s.recorded;
    s.flush_asked = true;
    s.wake.notify_one();
    return s.written.wait_for(lock, limit, [&] { return s.done >= target; });
}

void Journal::finish_by(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(state_->mutex);
    state_->end_by = deadline;
}

std::optional<std::chrono::system_clock::time_point> Journal::failing_since() const {
    std::lock_guard lock(state_->mutex);
    return state_->failing_since;
}

void Journal::on_failing_change(std::function<void()> changed) {
    std::lock_guard lock(state_->mutex);
    state_->on_change = std::move(changed);
}

std::size_t detail::JournalProbe::lines_dropped(const Journal& journal) {
    std::lock_guard lock(journal.state_->mutex);
    return journal.state_->dropped;
}

bool Journal::State::follow_name(std::string& failure) {
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0)
        return true; // the open file cannot be asked: write on
    if (!S_ISREG(held.st_mode))
        return true; // a FIFO or a device is not rotated
    const bool exists = ::lstat(path.c_str(), &named) == 0;
    if (exists && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return true;
    // Log rotation renamed it, or someone removed it (or put another file in its place): lines
    // written on would go where nobody looks for them.
    const std::string_view what = exists               ? "was replaced by another file"
                                  : held.st_nlink == 0 ? "was removed"
                                                       : "was moved away";
    const int reopened = open_for_appending(path);
    if (reopened < 0) {
        failure = fmt::format("Journal {} {}, and reopening it failed: {}", path, what,
                              open_failure(errno));
        return false;
    }
    ::close(fd);
    fd = reopened;
    spdlog::info("Journal {} {}; journalling to {}", path, what,
                 exists ? "the file now of that name" : "a new file of that name");
    return true;
}

void Journal::State::run() {
    std::string batch;
    std::unique_lock lock(mutex);
    for (;;) {
        // While the file refuses writes, the lines wait for the next attempt, a second later.
        wake.wait_for(lock, WRITE_EVERY, [&] {
            return stopping || flush_asked || (pending.size() >= WRITE_AT && !write_failing);
        });
        flush_asked = false;
        batch.clear();
        batch.swap(pending);
        const std::size_t lines = std::exchange(pending_lines, 0);
        const bool stop = stopping;
        lock.unlock();
        bool ok = true;
        int err = 0;
        std::size_t taken = 0;   // bytes of the batch that are in the file
        std::size_t settled = 0; // of them, those in whole lines
        std::string failure;     // why the name could not be opened again
        if (!batch.empty() && !follow_name(failure)) {
            ok = false;
        } else if (!batch.empty()) {
            struct stat before{};
            const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
            ok = write_all(fd, batch, taken, cancel_fd);
            err = errno;
            if (!ok && regular) {
                // A full disk takes part of a line: the file is cut back to its last whole
                // line, and the rest is written again, whole, next time.
                settled = cut_to_whole_lines(fd, before.st_size, batch, taken);
                taken = settled;
            } else if (!ok) {
                // A pipe keeps what it took: the rest of the line follows it next time.
                settled = taken;
            }
        }
        const std::size_t kept_lines = static_cast<std::size_t>(
            std::count(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(settled), '\n'));
        std::function<void()> changed;
        lock.lock();
        const bool cancelled = !ok && err == ECANCELED;
        if (ok) {
            lines_written += lines;
            done += lines;
            if (!batch.empty() && !abandoned) {
                if (dropped_in_burst > 0) {
                    spdlog::warn("Journal {} takes writes again; {} alerts were not journalled",
                                 path, dropped_in_burst);
                    dropped_in_burst = 0;
                } else if (write_failing) {
                    spdlog::info("Journal {} takes writes again", path);
                }
                write_failing = false;
                changed = set_failing(false);
            }
        } else if (!failure.empty()) {
            // The name leads elsewhere (a symbolic link in its place): journalling stops.
            gone = true;
            done = recorded;
            pending.clear();
            pending_lines = 0;
            spdlog::error("{}; alerts are no longer journalled", failure);
            changed = set_failing(true);
        } else {
            lines_written += kept_lines;
            done += kept_lines;
            ++attempts;
            // The rest waits, in front of what came meanwhile.
            std::string rest = batch.substr(taken);
            const std::size_t rest_lines = lines - kept_lines;
            if (pending.size() + rest.size() > MAX_PENDING) {
                // Held too long: what came meanwhile goes, the older lines stay.
                dropped += pending_lines;
                dropped_in_burst += pending_lines;
                done += pending_lines;
                pending.clear();
                pending_lines = 0;
            }
            pending.insert(0, rest);
            pending_lines += rest_lines;
            if (!write_failing && !cancelled && !abandoned)
                spdlog::error("Failed to write journal {}: {}; alerts wait for it and are "
                              "journalled when it takes writes again",
                              path, std::strerror(err));
            write_failing = true;
            changed = set_failing(true);
        }
        if (stop && (pending.empty() || !ok || gone)) {
            if (!pending.empty() && !gone && !abandoned)
                spdlog::warn("Journal {} took no writes at the end; {} alerts were not journalled",
                             path, pending_lines);
            done = recorded;
            finished = true;
            written.notify_all();
            return;
        }
        // The news goes out before the waiters hear that the write is done: whoever flushed
        // finds it handed on.
        if (changed) {
            lock.unlock();
            changed();
            lock.lock();
        }
        written.notify_all();
    }
}

} // namespace vantorel::core
