#include "config_toml.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/core/config.hpp>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vantorel::core {

std::string default_agent_id() { return "vantorel-1"; }
std::string default_log_level() { return "info"; }
std::string default_alerts_exchange() { return "larkspire.alerts.evaluated"; }
std::string default_consumer_name() { return "terminal"; }
std::string default_min_tier() { return "C"; }

namespace {

// The most a configuration file may hold: far more than every key with a long comment, and
// little enough to read whole at start.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

// What a file that is not a regular one is, for the message.
std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

// The file's text, or the reason why it cannot be had. Only a regular file of at most
// MAX_CONFIG_BYTES is read: a FIFO would block the start until something writes to it, a
// device such as /dev/zero would be read until memory runs out. Read with the system calls
// themselves: a stream reads a directory as an empty file, and the error would then be a parse
// error of nothing instead of the system's "Is a directory".
Result<std::string> read_text(const std::string& path) {
    const auto os_error = [](int err) {
        return ErrorChain(fmt::format("{} (os error {})", std::strerror(err), err));
    };
    // Without waiting for a FIFO's writer; a regular file reads as it would without the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return os_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            return os_error(EISDIR);
        return ErrorChain(fmt::format("it is {}, not a regular file", file_kind(st.st_mode)));
    }
    const auto too_large = [](std::uint64_t size) {
        return ErrorChain(
            fmt::format("it holds {} bytes; a configuration file has 1 MiB ({} bytes) at most",
                        size, MAX_CONFIG_BYTES));
    };
    if (static_cast<std::uint64_t>(st.st_size) > MAX_CONFIG_BYTES) {
        ::close(fd);
        return too_large(static_cast<std::uint64_t>(st.st_size));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        // A file that grows while it is read is read to one byte over the bound, and refused.
        const std::size_t room = MAX_CONFIG_BYTES + 1 - text.size();
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, room));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > MAX_CONFIG_BYTES) {
            ::close(fd);
            return ErrorChain(fmt::format(
                "it grew past 1 MiB ({} bytes) while it was read; a configuration file has "
                "that at most",
                MAX_CONFIG_BYTES));
        }
    }
    ::close(fd);
    if (!larkspire::types::utf8::is_valid(text))
        return ErrorChain("stream did not contain valid UTF-8");
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// The parsed document; toml++ throws its parse errors, which become the error here.
Result<toml::table> parse_toml(const std::string& text, const std::string& path) {
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return ErrorChain(fmt::format("{} at line {}, column {}", e.description(),
                                      e.source().begin.line, e.source().begin.column));
    }
}

} // namespace

std::string UnknownKey::message() const {
    if (is_table)
        return suggestion.empty()
                   ? fmt::format("[{}]: unknown table", name)
                   : fmt::format("[{}]: unknown table; did you mean [{}]?", name, suggestion);
    return suggestion.empty() ? fmt::format("{}: unknown key", name)
                              : fmt::format("{}: unknown key; did you mean {}?", name, suggestion);
}

Result<LoadedConfig> Config::from_file(const std::string& path) {
    auto text = read_text(path);
    if (!text)
        return std::move(text.error()).context(fmt::format("Failed to read config: {}", path));
    const std::string parse_context = fmt::format("Failed to parse config: {}", path);
    auto root = parse_toml(*text, path);
    if (!root)
        return std::move(root.error()).context(parse_context);
    auto config = detail::map_config(*root);
    if (!config)
        return std::move(config.error()).context(parse_context);
    return LoadedConfig{std::move(*config), detail::unknown_keys(*root)};
}

// Whole texts are compared, without trimming: " A" or "AB" is not A and falls through to C, as
// does a mistyped tier, with no error raised.
larkspire::types::QualityTier Config::min_quality_tier() const {
    // Upper-casing makes "a" and "b" the only other texts that name a tier: no other character,
    // of any script, upper-cases to the Latin letters A or B.
    const std::string& t = display.min_tier;
    if (t == "A" || t == "a")
        return larkspire::types::QualityTier::A;
    if (t == "B" || t == "b")
        return larkspire::types::QualityTier::B;
    return larkspire::types::QualityTier::C;
}

Outcome check_rabbitmq_settings(const RabbitMQConfig& config) {
    if (config.mode == SourceMode::Stream && config.prefetch_count == 0)
        return ErrorChain("a stream needs a prefetch limit: rabbitmq.prefetch_count must be at "
                          "least 1 (0, no limit, is for the queue pair only)");
    if (config.mode == SourceMode::Queue && !config.since.empty())
        return ErrorChain("a back-fill start (rabbitmq.since, --since) needs the stream: set "
                          "rabbitmq.mode = \"stream\" or give --stream");
    return {};
}

} // namespace vantorel::core
