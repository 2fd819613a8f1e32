#include <larkspire/types/time.hpp>
#include <vantorel/core/journal.hpp>

#include <fmt/format.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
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
// Returns the lines of `batch` that stay.
std::size_t cut_to_whole_lines(int fd, off_t size, std::string_view batch, std::size_t written) {
    const std::size_t keep = batch.substr(0, written).rfind('\n') + 1; // 0 when none
    if (keep < written) {
        const int err = errno;
        (void)!::ftruncate(fd, size + static_cast<off_t>(keep));
        errno = err;
    }
    std::size_t lines = 0;
    for (std::size_t i = 0; i < keep; ++i)
        lines += batch[i] == '\n';
    return lines;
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

std::optional<JournalEntry> read_journal_line(std::string_view line, JournalLineError& error) {
    error.message.clear();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS)
        return std::nullopt; // not JSON at all: the document reader says why
    simdjson::dom::object object;
    if (root.get(object) != simdjson::SUCCESS || object.size() != 3 || object["body"].error() ||
        object["received"].error() || object["source"].error())
        return std::nullopt; // a document, not a journal line
    std::string_view received, source, body;
    if (object["received"].get(received) || object["source"].get(source) ||
        object["body"].get(body)) {
        error.message = "journal line: \"received\", \"source\" and \"body\" must be strings";
        return std::nullopt;
    }
    auto when = larkspire::types::parse_rfc3339(received);
    if (!when) {
        error.message = fmt::format("journal line: \"received\": {}", when.error().message);
        return std::nullopt;
    }
    JournalEntry entry;
    entry.received = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*when);
    if (source == "amqp") {
        entry.source = JournalSource::Amqp;
    } else if (source == "ws") {
        entry.source = JournalSource::WebSocket;
    } else {
        error.message = fmt::format("journal line: unknown source \"{}\" (amqp or ws)", source);
        return std::nullopt;
    }
    entry.body = std::string(body);
    return entry;
}

std::unique_ptr<Journal> Journal::open(const std::string& path) {
    const int fd = open_for_appending(path);
    if (fd < 0) {
        spdlog::error("Failed to open journal {}: {}; alerts are not journalled", path,
                      open_failure(errno));
        return nullptr;
    }
    return std::unique_ptr<Journal>(new Journal(fd, path));
}

Journal::Journal(int fd, std::string path)
    : fd_(fd), cancel_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
}

Journal::~Journal() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
        // A file that takes nothing (a FIFO whose reader stalls) must not hold up the end: its
        // wait is cut short after a moment, and what it did not take is counted and logged.
        if (!written_.wait_for(lock, EXIT_WAIT, [&] { return finished_; })) {
            const std::uint64_t one = 1;
            (void)!::write(cancel_fd_, &one, sizeof one);
        }
    }
    thread_.join();
    ::close(fd_);
    ::close(cancel_fd_);
}

void Journal::record(JournalSource source, std::string_view body) {
    const std::string line = journal_line(std::chrono::system_clock::now(), source, body);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (failed_)
            return;
        if (pending_.size() + line.size() > MAX_PENDING) {
            // The file takes nothing (a FIFO nobody reads, a hung network file system): the
            // line is dropped rather than held, so memory stays bounded.
            if (dropped_in_burst_++ == 0)
                spdlog::warn("Journal {} takes no writes; alerts are not journalled until it does",
                             path_);
            ++dropped_;
            return;
        }
        if (dropped_in_burst_ > 0) {
            spdlog::warn("Journal {} takes writes again; {} alerts were not journalled", path_,
                         dropped_in_burst_);
            dropped_in_burst_ = 0;
        }
        pending_ += line;
        ++pending_lines_;
        ++recorded_;
        wake = pending_.size() >= WRITE_AT;
    }
    if (wake)
        wake_.notify_one();
}

void Journal::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = recorded_;
    flush_asked_ = true;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= target; });
}

bool Journal::flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = recorded_;
    flush_asked_ = true;
    wake_.notify_one();
    return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

std::size_t Journal::lines_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t Journal::lines_written() const {
    std::lock_guard lock(mutex_);
    return lines_written_;
}

bool Journal::follow_name(std::string& failure) {
    struct stat held{};
    struct stat named{};
    if (::fstat(fd_, &held) != 0)
        return true; // the open file cannot be asked: write on
    const bool exists = ::lstat(path_.c_str(), &named) == 0;
    if (exists && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return true;
    // Log rotation renamed it, or someone removed it (or put another file in its place): lines
    // written on would go where nobody looks for them.
    const std::string_view what = exists               ? "was replaced by another file"
                                  : held.st_nlink == 0 ? "was removed"
                                                       : "was moved away";
    const int fd = open_for_appending(path_);
    if (fd < 0) {
        failure = fmt::format("Journal {} {}, and reopening it failed: {}", path_, what,
                              open_failure(errno));
        return false;
    }
    ::close(fd_);
    fd_ = fd;
    spdlog::info("Journal {} {}; journalling to {}", path_, what,
                 exists ? "the file now of that name" : "a new file of that name");
    return true;
}

void Journal::run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, WRITE_EVERY,
                       [&] { return stopping_ || flush_asked_ || pending_.size() >= WRITE_AT; });
        flush_asked_ = false;
        batch.clear();
        batch.swap(pending_);
        const std::size_t lines = std::exchange(pending_lines_, 0);
        const bool stop = stopping_;
        lock.unlock();
        bool ok = true;
        int err = 0;
        std::size_t kept = 0;
        std::string failure; // why the name could not be opened again
        if (!batch.empty() && !follow_name(failure)) {
            ok = false;
        } else if (!batch.empty()) {
            struct stat before{};
            const bool regular = ::fstat(fd_, &before) == 0 && S_ISREG(before.st_mode);
            std::size_t written = 0;
            ok = write_all(fd_, batch, written, cancel_fd_);
            err = errno;
            if (!ok && regular)
                kept = cut_to_whole_lines(fd_, before.st_size, batch, written);
            else if (!ok)
                kept = static_cast<std::size_t>(std::count(
                    batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written), '\n'));
        }
        lock.lock();
        if (!ok && err == ECANCELED) {
            // The end came while the file took nothing: what it did not take is lost.
            lines_written_ += kept;
            done_ = recorded_;
            spdlog::warn("Journal {} took no writes at the end; {} alerts were not journalled",
                         path_, lines - kept + pending_lines_);
            finished_ = true;
            written_.notify_all();
            return;
        }
        if (!ok && !failed_) {
            failed_ = true; // one error in the log, then no more journalling
            pending_.clear();
            pending_lines_ = 0;
            if (failure.empty())
                failure = fmt::format("Failed to write journal {}: {}", path_, std::strerror(err));
            spdlog::error("{}; alerts are no longer journalled", failure);
        }
        lines_written_ += ok ? lines : kept;
        done_ = failed_ ? recorded_ : done_ + lines;
        if (stop && pending_.empty()) {
            finished_ = true;
            written_.notify_all();
            return;
        }
        written_.notify_all();
    }
}

} // namespace vantorel::core
