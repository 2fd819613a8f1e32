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

// The log's descriptor, closed once nothing can write to it any more: a writer thread left
// stuck in a write keeps it, so that its number is never reused under it.
struct LogFd {
    explicit LogFd(int descriptor) : fd(descriptor) {}
    ~LogFd() { ::close(fd); }
    LogFd(const LogFd&) = delete;
    LogFd& operator=(const LogFd&) = delete;
    int fd;
};

// Writes each formatted line with one write(2) to a descriptor opened for appending, so lines
// of concurrent writers never interleave, from a thread of its own: a log on a file system
// that hangs must hold up neither the runtime nor the exit.
class AppendFdSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit AppendFdSink(int fd)
        : writer_([out = std::make_shared<LogFd>(fd)](Stream, std::string_view line) {
              write_all(out->fd, line); // a full disk must not stop the monitor
          }) {}
    // What is still queued gets a moment; a write that hangs is left to the process's end.
    ~AppendFdSink() override {
        writer_.give_up_at(std::chrono::steady_clock::now() + LAST_LINES_TIME);
    }
    AppendFdSink(const AppendFdSink&) = delete;
    AppendFdSink& operator=(const AppendFdSink&) = delete;

    // Writes what is queued, waiting until `deadline` at most.
    void finish_by(std::chrono::steady_clock::time_point deadline) {
        writer_.give_up_at(deadline);
        writer_.flush();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        writer_.write(Stream::Out, std::string_view(line.data(), line.size()));
    }
    // Returns once the lines logged so far are written (or the deadline has passed).
    void flush_() override { writer_.flush(); }

  private:
    static constexpr std::chrono::milliseconds LAST_LINES_TIME{100};
    TerminalWriter writer_;
};

// The sink of the log started last, for finish_logging.
std::weak_ptr<AppendFdSink> current_sink;

void log_to(int fd) {
    const bool colour = colour_wanted();
    auto sink = std::make_shared<AppendFdSink>(fd);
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

core::Outcome start_logging(const std::string& path) {
    // Never through a symbolic link, and without waiting for a FIFO's reader; created private.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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
    log_to(fd);
    return {};
}

void detail::start_logging(int fd) { log_to(fd); }

void finish_logging(std::chrono::steady_clock::time_point deadline) {
    if (auto sink = current_sink.lock())
        sink->finish_by(deadline);
}

} // namespace vantorel::tui
