#include "app/log_repeats.hpp"
#include "app/logging_probe.hpp"
#include "term/escapes.hpp"
#include "term/fd_write.hpp"

#include <vantorel/tui/app/logging.hpp>
#include <vantorel/tui/term/terminal_writer.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

namespace vantorel::tui {

namespace {

// Why the log at `path` cannot be used, or nothing when `fd` is a file of the user's own.
std::optional<std::string> refusal(int fd);

// Opens `path` as the log is opened: for appending, created private, never through a symbolic
// link, never waiting for a FIFO's reader; `exclusive` creates it or fails. The descriptor, or
// -1 with errno set.
int open_log(const std::string& path, bool exclusive) {
    return ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (exclusive ? O_EXCL : 0),
                  0600);
}

// The log file as its writer thread keeps it, which alone touches it: the descriptor, and for a
// file that is rotated its name and how much it holds. The descriptor is closed once nothing
// can write to it any more: a writer thread left stuck in a write keeps it, so that its number
// is never reused under it.
class LogFile {
  public:
    // `path` empty: never rotated.
    LogFile(int fd, std::string path, LogLimits limits)
        : fd_(fd), path_(std::move(path)), limits_(limits) {
        struct stat st{};
        if (::fstat(fd_, &st) == 0)
            size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~LogFile() { ::close(fd_); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view line) {
        if (!path_.empty() && size_ > 0 && size_ + line.size() > limits_.max_bytes)
            rotate(line.size());
        write_all(fd_, line); // a full disk must not stop the monitor
        size_ += line.size();
    }

  private:
    std::string name(unsigned i) const { return i == 0 ? path_ : fmt::format("{}.{}", path_, i); }

    // Whether the name still leads to the file the descriptor holds.
    bool still_named() const {
        struct stat held{}, named{};
        return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    void take(int fd) {
        ::close(fd_);
        fd_ = fd;
        struct stat st{};
        size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    // Before a line of `incoming` bytes: PATH becomes PATH.1, each older one the next, and a new
    // PATH is made. When the name no longer leads to this file (another monitor logging to it
    // rotated it), the file it leads to now is taken instead, if it is one the log may use. When
    // neither can be, the file is started again from empty, so that the log's size stays bounded.
    void rotate(std::size_t incoming) {
        if (!still_named()) {
            const int fd = open_log(path_, false);
            if (fd >= 0 && !refusal(fd)) {
                take(fd);
                if (size_ == 0 || size_ + incoming <= limits_.max_bytes)
                    return;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        if (still_named()) {
            for (unsigned i = limits_.kept; i > 1; --i)
                (void)::rename(name(i - 1).c_str(), name(i).c_str());
            if (limits_.kept == 0 || ::rename(path_.c_str(), name(1).c_str()) == 0) {
                if (limits_.kept == 0)
                    (void)::unlink(path_.c_str());
                // Created here, or not taken: a file someone else put at the name meanwhile is
                // never written to.
                const int fd = open_log(path_, true);
                if (fd >= 0) {
                    take(fd);
                    return;
                }
            }
        }
        (void)::ftruncate(fd_, 0);
        size_ = 0;
    }

    int fd_;
    std::string path_;
    LogLimits limits_;
    std::uint64_t size_ = 0;
};

// Writes each formatted line with one write(2) to a descriptor opened for appending, so lines
// of concurrent writers never interleave, from a thread of its own: a log on a file system
// that hangs must hold up neither the runtime nor the exit. A line that repeats is written
// once, then counted (RepeatLimiter).
class AppendFdSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    AppendFdSink(int fd, std::string path, LogLimits limits)
        : writer_([out = std::make_shared<LogFile>(fd, std::move(path), limits)](
                      Stream, std::string_view line) { out->write(line); }) {}
    // The counts still due, and what is still queued, get a moment; a write that hangs is left
    // to the process's end.
    ~AppendFdSink() override {
        write_counts();
        writer_.give_up_at(std::chrono::steady_clock::now() + LAST_LINES_TIME);
    }
    AppendFdSink(const AppendFdSink&) = delete;
    AppendFdSink& operator=(const AppendFdSink&) = delete;

    // Writes the counts still due and what is queued, waiting until `deadline` at most.
    void finish_by(std::chrono::steady_clock::time_point deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            write_counts();
        }
        writer_.give_up_at(deadline);
        writer_.flush();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        for (const auto& line : repeats_.take(msg.level, text, msg.time))
            write_line(msg.time, line);
    }
    // Returns once the lines logged so far are written (or the deadline has passed).
    void flush_() override { writer_.flush(); }

  private:
    void write_line(spdlog::log_clock::time_point when, const detail::RepeatLimiter::Line& line) {
        spdlog::details::log_msg msg(when, spdlog::source_loc{}, "vantorel", line.level,
                                     spdlog::string_view_t(line.text.data(), line.text.size()));
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        writer_.write(Stream::Out, std::string_view(formatted.data(), formatted.size()));
    }
    void write_counts() {
        const auto now = spdlog::log_clock::now();
        for (const auto& line : repeats_.finish(now))
            write_line(now, line);
    }

    static constexpr std::chrono::milliseconds LAST_LINES_TIME{100};
    detail::RepeatLimiter repeats_;
    TerminalWriter writer_;
};

// The sink of the log started last, for finish_logging.
std::weak_ptr<AppendFdSink> current_sink;

void log_to(int fd, std::string path = {}, LogLimits limits = {}) {
    const bool colour = colour_wanted();
    auto sink = std::make_shared<AppendFdSink>(fd, std::move(path), limits);
    sink->set_formatter(make_line_formatter(colour));
    current_sink = sink;
    auto logger = std::make_shared<spdlog::logger>("vantorel", std::move(sink));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
}

void log_nothing() {
    current_sink.reset();
    auto off = std::make_shared<spdlog::logger>("vantorel");
    off->set_level(spdlog::level::off);
    spdlog::set_default_logger(off);
}

// Why the log at `path` cannot be used, or nothing when `fd` is a file of the user's own.
std::optional<std::string> refusal(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return std::string(S_ISFIFO(st.st_mode) ? "it is a FIFO" : "it is not a regular file");
    if (st.st_uid != ::geteuid())
        return fmt::format("it belongs to another user (uid {})", st.st_uid);
    return std::nullopt;
}

class LineFormatter final : public spdlog::formatter {
  public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since = msg.time.time_since_epoch();
        const auto secs = duration_cast<seconds>(since);
        auto micros = duration_cast<microseconds>(since - secs).count();
        std::time_t t = secs.count();
        if (micros < 0) { // times before 1970 still print a valid fraction
            micros += 1'000'000;
            --t;
        }
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        auto out = std::back_inserter(dest);
        if (colour_)
            fmt::format_to(out, "{}", esc::LOG_TIME);
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        if (colour_)
            fmt::format_to(out, "{}", esc::RESET);
        const auto [name, colour] = level_text(msg.level);
        if (colour_)
            fmt::format_to(out, " {}{:>5}{} ", colour, name, esc::RESET);
        else
            fmt::format_to(out, " {:>5} ", name);
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::string escaped = escape_controls(payload);
        dest.append(escaped.data(), escaped.data() + escaped.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>(colour_);
    }

  private:
    static std::pair<std::string_view, std::string_view> level_text(spdlog::level::level_enum l) {
        switch (l) {
        case spdlog::level::trace:
            return {"TRACE", esc::LOG_TRACE};
        case spdlog::level::debug:
            return {"DEBUG", esc::LOG_DEBUG};
        case spdlog::level::info:
            return {"INFO", esc::LOG_INFO};
        case spdlog::level::warn:
            return {"WARN", esc::LOG_WARN};
        default:
            return {"ERROR", esc::LOG_ERROR};
        }
    }

    bool colour_;
};

} // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080 to U+009F), encoded as 0xC2 0x80..0x9F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour) {
    return std::make_unique<LineFormatter>(colour);
}

std::string log_path() {
    const char* chosen = std::getenv(LOG_PATH_ENV);
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(LOG_PATH);
}

core::Outcome start_logging(const std::string& path, LogLimits limits) {
    // Never through a symbolic link, and without waiting for a FIFO's reader; created private.
    const int fd = open_log(path, false);
    std::optional<std::string> why;
    if (fd < 0) {
        const int err = errno;
        struct stat st{};
        if (err == ELOOP)
            why = "it is a symbolic link";
        else if (err == ENXIO)
            why = "it is a FIFO";
        else if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            why = fmt::format("it belongs to another user (uid {})", st.st_uid);
        else
            why = std::strerror(err);
    } else {
        why = refusal(fd);
    }
    if (why) {
        if (fd >= 0)
            ::close(fd);
        log_nothing();
        return core::ErrorChain(fmt::format("Not logging to {}: {}; running without a log", path,
                                            escape_controls(*why)));
    }
    // A log of an earlier version may have been readable by everyone: it holds the desk's
    // alerts and the alert program's arguments.
    (void)::fchmod(fd, 0600);
    log_to(fd, path, limits);
    return {};
}

void detail::start_logging(int fd) { log_to(fd); }

void finish_logging(std::chrono::steady_clock::time_point deadline) {
    if (auto sink = current_sink.lock())
        sink->finish_by(deadline);
}

} // namespace vantorel::tui
