#include <larkspire/types/time.hpp>
#include <larkspire/types/utf8.hpp>
#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/core/config.hpp>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace vantorel::core {

std::string default_agent_id() { return "vantorel-1"; }
std::string default_log_level() { return "info"; }
std::string default_alerts_exchange() { return "larkspire.alerts.evaluated"; }
std::string default_consumer_name() { return "terminal"; }
std::string default_min_tier() { return "C"; }

namespace {

// Thrown inside the mapping only, and turned into the parse error's cause by from_file.
struct MappingError {
    std::string message;
};

std::string position(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("line {}, column {}", begin.line, begin.column);
}

// The kind of a value, as errors name it.
std::string_view kind(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "string";
    case toml::node_type::integer:
        return "integer";
    case toml::node_type::floating_point:
        return "floating point";
    case toml::node_type::boolean:
        return "boolean";
    case toml::node_type::table:
        return "table";
    case toml::node_type::array:
        return "array";
    case toml::node_type::date:
        return "date";
    case toml::node_type::time:
        return "time";
    case toml::node_type::date_time:
        return "date-time";
    default:
        return "value";
    }
}

// The kind of a value with the value itself, when it is a scalar.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
        return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get());
    default:
        return std::string(kind(node));
    }
}

[[noreturn]] void
invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
    throw MappingError{fmt::format("invalid type: {}, expected {} for key `{}` at {}",
                                   describe(node), expected, key, position(node))};
}

// The text of a setting that holds a secret: refused by its kind alone, so that the error
// never shows the value.
std::string read_secret(const toml::node& node, std::string_view key) {
    if (!node.is_string())
        throw MappingError{fmt::format("invalid type: {}, expected a string for key `{}` at {}",
                                       kind(node), key, position(node))};
    return node.as_string()->get();
}

std::string read_string(const toml::node& node, std::string_view key) {
    if (!node.is_string())
        invalid_type(node, key, "a string");
    return node.as_string()->get();
}

// The broker URL setting: one URL, or an array of the URLs of a cluster's nodes, kept as the
// comma-separated list that --rabbitmq-url and RABBITMQ_URL take too.
std::string read_url_list(const toml::node& node, std::string_view key) {
    if (node.is_string())
        return node.as_string()->get();
    const auto* array = node.as_array();
    if (array == nullptr)
        invalid_type(node, key, "a string or an array of strings");
    if (array->empty())
        throw MappingError{
            fmt::format("invalid value: empty array, expected at least one URL for key `{}` at {}",
                        key, position(node))};
    std::string list;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        if (!item.is_string())
            invalid_type(item, fmt::format("{}[{}]", key, i), "a string");
        if (i > 0)
            list += ',';
        list += item.as_string()->get();
    }
    return list;
}

bool read_bool(const toml::node& node, std::string_view key) {
    if (!node.is_boolean())
        invalid_type(node, key, "a boolean");
    return node.as_boolean()->get();
}

template <class T>
T read_unsigned(const toml::node& node, std::string_view key, std::string_view expected) {
    if (!node.is_integer())
        invalid_type(node, key, expected);
    const std::int64_t v = node.as_integer()->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        throw MappingError{
            fmt::format("invalid value: integer `{}`, expected {} for key `{}` at {}", v, expected,
                        key, position(node))};
    return static_cast<T>(v);
}

// A tier setting of its own: unlike `display.min_tier`, which reads any other text as C, a
// threshold that decides what starts a program or raises a notice takes only a tier's letter.
larkspire::types::QualityTier read_tier(const toml::node& node, std::string_view key) {
    const std::string text = read_string(node, key);
    constexpr std::array<std::string_view, 3> LOWER_CASE{"a", "b", "c"};
    for (std::size_t i = 0; i < LOWER_CASE.size(); ++i)
        if (text == larkspire::types::QUALITY_TIER_NAMES[i] || text == LOWER_CASE[i])
            return static_cast<larkspire::types::QualityTier>(i);
    throw MappingError{fmt::format(
        "invalid value: string \"{}\", expected a tier `A`, `B` or `C` for key `{}` at {}", text,
        key, position(node))};
}

// A tier setting that may name the watchlist instead of a tier.
bool is_watchlist(const toml::node& node) {
    return node.is_string() && node.as_string()->get() == "watchlist";
}

// An array of non-empty strings (what each holds, `what`, for the message).
std::vector<std::string>
read_strings(const toml::node& node, std::string_view key, std::string_view what) {
    const auto* array = node.as_array();
    if (array == nullptr)
        invalid_type(node, key, "an array of strings");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        const std::string item_key = fmt::format("{}[{}]", key, i);
        std::string text = read_string(item, item_key);
        if (text.empty())
            throw MappingError{fmt::format("invalid value: empty string, expected {} for key "
                                           "`{}` at {}",
                                           what, item_key, position(item))};
        out.push_back(std::move(text));
    }
    return out;
}

// A setting that names one of a few choices, spelt exactly. A text that names none is refused
// with the list: "expected `a` or `b`" for two choices, "expected one of `a`, `b`, `c`" for more.
template <class E, std::size_t N>
E read_choice(const toml::node& node,
              std::string_view key,
              const std::array<std::pair<std::string_view, E>, N>& choices) {
    const std::string text = read_string(node, key);
    for (const auto& [name, value] : choices)
        if (text == name)
            return value;
    std::string expected = N == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < N; ++i)
        expected += fmt::format("{}`{}`", i == 0 ? "" : N == 2 ? " or " : ", ", choices[i].first);
    throw MappingError{fmt::format("unknown variant `{}`, expected {} for key `{}` at {}", text,
                                   expected, key, position(node))};
}

constexpr std::array<std::pair<std::string_view, SourceMode>, 2> SOURCE_MODES{
    {{"queue", SourceMode::Queue}, {"stream", SourceMode::Stream}}};
constexpr std::array<std::pair<std::string_view, DisplayMode>, 2> DISPLAY_MODES{
    {{"compact", DisplayMode::Compact}, {"standard", DisplayMode::Standard}}};
constexpr std::array<std::pair<std::string_view, DisplayTheme>, 2> THEMES{
    {{"dark", DisplayTheme::Dark}, {"light", DisplayTheme::Light}}};
constexpr std::array<std::pair<std::string_view, NotifyStyle>, 4> NOTIFY_STYLES{
    {{"auto", NotifyStyle::Auto},
     {"osc9", NotifyStyle::Osc9},
     {"osc777", NotifyStyle::Osc777},
     {"osc99", NotifyStyle::Osc99}}};

// The program to start and its arguments, each passed to it as it stands: no shell reads them.
// A single string is refused rather than split, since splitting would need a shell's rules.
std::vector<std::string> read_argv(const toml::node& node, std::string_view key) {
    const auto* array = node.as_array();
    if (array == nullptr)
        invalid_type(
            node, key,
            "an array of the program and its arguments, such as [\"notify-send\", \"Vantorel\"]");
    std::vector<std::string> argv;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        const std::string item_key = fmt::format("{}[{}]", key, i);
        std::string arg = read_string(item, item_key);
        if (arg.find('\0') != std::string::npos)
            throw MappingError{fmt::format(
                "invalid value: a NUL character, which no argument can hold, for key `{}` at {}",
                item_key, position(item))};
        if (i == 0 && arg.empty())
            throw MappingError{fmt::format(
                "invalid value: empty string, expected the program to start for key `{}` at {}",
                item_key, position(item))};
        argv.push_back(std::move(arg));
    }
    return argv;
}

// The interval of a liveness check (the broker's heartbeat, the WebSocket's ping): a whole
// number of seconds from MIN_LIVENESS_SECONDS to MAX_LIVENESS_SECONDS. 0, which would switch the
// check off and leave a dead peer unnoticed, is refused with the rest.
std::uint32_t read_liveness_seconds(const toml::node& node, std::string_view key) {
    const auto seconds = read_unsigned<std::uint32_t>(node, key, "a whole number of seconds");
    if (seconds < MIN_LIVENESS_SECONDS || seconds > MAX_LIVENESS_SECONDS)
        throw MappingError{
            fmt::format("invalid value: integer `{}`, expected {} to {} seconds for key `{}` at {}",
                        seconds, MIN_LIVENESS_SECONDS, MAX_LIVENESS_SECONDS, key, position(node))};
    return seconds;
}

const toml::table*
section(const toml::table& root, std::string_view name, bool required, std::string_view record) {
    const toml::node* node = root.get(name);
    if (node == nullptr) {
        if (required)
            throw MappingError{fmt::format("missing field `{}`", name)};
        return nullptr;
    }
    if (!node->is_table())
        invalid_type(*node, name, fmt::format("struct {}", record));
    return node->as_table();
}

template <class Fn> void with_key(const toml::table* table, std::string_view key, Fn&& fn) {
    if (table == nullptr)
        return;
    if (const toml::node* node = table->get(key))
        fn(*node);
}

Config map_config(const toml::table& root) {
    Config c;
    const auto* agent = section(root, "agent", true, "AgentConfig");
    const auto* connection = section(root, "connection", false, "ConnectionConfig");
    const auto* rabbitmq = section(root, "rabbitmq", false, "RabbitMQConfig");
    const auto* display = section(root, "display", true, "DisplayConfig");

    with_key(agent, "id", [&](const auto& n) { c.agent.id = read_string(n, "agent.id"); });
    with_key(agent, "log_level",
             [&](const auto& n) { c.agent.log_level = read_string(n, "agent.log_level"); });

    with_key(connection, "websocket_url", [&](const auto& n) {
        c.connection.websocket_url = read_string(n, "connection.websocket_url");
    });
    with_key(connection, "api_key",
             [&](const auto& n) { c.connection.api_key = read_secret(n, "connection.api_key"); });
    with_key(connection, "websocket_ping_seconds", [&](const auto& n) {
        c.connection.websocket_ping_seconds =
            read_liveness_seconds(n, "connection.websocket_ping_seconds");
    });

    with_key(rabbitmq, "url",
             [&](const auto& n) { c.rabbitmq.url = read_url_list(n, "rabbitmq.url"); });
    with_key(rabbitmq, "alerts_exchange", [&](const auto& n) {
        c.rabbitmq.alerts_exchange = read_string(n, "rabbitmq.alerts_exchange");
    });
    with_key(rabbitmq, "prefetch_count", [&](const auto& n) {
        c.rabbitmq.prefetch_count = read_unsigned<std::uint16_t>(n, "rabbitmq.prefetch_count",
                                                                 "an integer from 0 to 65535");
    });
    with_key(rabbitmq, "heartbeat_seconds", [&](const auto& n) {
        c.rabbitmq.heartbeat_seconds = read_liveness_seconds(n, "rabbitmq.heartbeat_seconds");
    });
    with_key(rabbitmq, "queue_expires_ms", [&](const auto& n) {
        auto& ms = c.rabbitmq.queue_expires_ms;
        ms = read_unsigned<std::uint64_t>(n, "rabbitmq.queue_expires_ms", "a non-negative integer");
        if (ms < MIN_QUEUE_EXPIRES_MS || ms > MAX_QUEUE_EXPIRES_MS)
            throw MappingError{fmt::format(
                "invalid value: integer `{}`, expected a time from {} (one second) to {} "
                "(30 days) ms for key `rabbitmq.queue_expires_ms` at {}",
                ms, MIN_QUEUE_EXPIRES_MS, MAX_QUEUE_EXPIRES_MS, position(n))};
    });
    // Checked once the exchange, which bounds its length, is known.
    with_key(rabbitmq, "consumer_name", [&](const auto& n) {
        c.rabbitmq.consumer_name = read_string(n, "rabbitmq.consumer_name");
        if (auto checked =
                check_consumer_name(c.rabbitmq.consumer_name, c.rabbitmq.alerts_exchange);
            !checked)
            throw MappingError{
                fmt::format("invalid value for key `rabbitmq.consumer_name` at {}: {}", position(n),
                            checked.error().message())};
    });

    with_key(rabbitmq, "mode", [&](const auto& n) {
        c.rabbitmq.mode = read_choice(n, "rabbitmq.mode", SOURCE_MODES);
    });
    with_key(rabbitmq, "stream", [&](const auto& n) {
        c.rabbitmq.stream = read_string(n, "rabbitmq.stream");
        // Empty: the default name.
        if (c.rabbitmq.stream.size() > 255)
            throw MappingError{fmt::format("invalid value for key `rabbitmq.stream` at {}: a "
                                           "queue name has at most 255 bytes",
                                           position(n))};
    });
    with_key(rabbitmq, "stream_max_age", [&](const auto& n) {
        const std::string text = read_string(n, "rabbitmq.stream_max_age");
        const auto seconds = duration_seconds(text);
        if (!seconds || *seconds > MAX_STREAM_MAX_AGE_SECONDS)
            throw MappingError{fmt::format(
                "invalid value: string \"{}\", expected a duration such as \"12h\" or \"7d\" "
                "(s, m, h or d; at most 3660d) for key `rabbitmq.stream_max_age` at {}",
                text, position(n))};
        c.rabbitmq.stream_max_age_seconds = *seconds;
    });
    with_key(rabbitmq, "stream_max_length_bytes", [&](const auto& n) {
        c.rabbitmq.stream_max_length_bytes = read_unsigned<std::uint64_t>(
            n, "rabbitmq.stream_max_length_bytes", "a non-negative integer");
    });
    with_key(rabbitmq, "stream_initial_cluster_size", [&](const auto& n) {
        c.rabbitmq.stream_initial_cluster_size = read_unsigned<std::uint32_t>(
            n, "rabbitmq.stream_initial_cluster_size", "a non-negative integer");
    });
    with_key(rabbitmq, "since", [&](const auto& n) {
        c.rabbitmq.since = read_string(n, "rabbitmq.since");
        // Empty: no back-fill, the next alert first.
        if (c.rabbitmq.since.empty())
            return;
        if (auto parsed = Since::parse(c.rabbitmq.since); !parsed)
            throw MappingError{fmt::format("invalid value for key `rabbitmq.since` at {}: {}",
                                           position(n), parsed.error().message())};
    });
    auto& d = c.display;
    with_key(display, "max_alerts", [&](const auto& n) {
        d.max_alerts =
            read_unsigned<std::size_t>(n, "display.max_alerts", "a non-negative integer");
    });
    with_key(display, "min_tier",
             [&](const auto& n) { d.min_tier = read_string(n, "display.min_tier"); });
    with_key(display, "audio_alerts",
             [&](const auto& n) { d.audio_alerts = read_bool(n, "display.audio_alerts"); });
    with_key(display, "update_interval_ms", [&](const auto& n) {
        d.update_interval_ms =
            read_unsigned<std::uint64_t>(n, "display.update_interval_ms", "a non-negative integer");
        if (d.update_interval_ms == 0 || d.update_interval_ms > MAX_UPDATE_INTERVAL_MS)
            throw MappingError{fmt::format("invalid value: integer `{}`, expected a period from 1 "
                                           "to {} ms (one day) for key "
                                           "`display.update_interval_ms` at {}",
                                           d.update_interval_ms, MAX_UPDATE_INTERVAL_MS,
                                           position(n))};
    });
    with_key(display, "display_lines", [&](const auto& n) {
        d.display_lines =
            read_unsigned<std::size_t>(n, "display.display_lines", "a non-negative integer");
        if (d.display_lines > MAX_DISPLAY_LINES)
            throw MappingError{fmt::format("invalid value: integer `{}`, expected at most {} (the "
                                           "most alerts the box draws) for key "
                                           "`display.display_lines` at {}",
                                           d.display_lines, MAX_DISPLAY_LINES, position(n))};
    });
    with_key(display, "display_mode", [&](const auto& n) {
        d.display_mode = read_choice(n, "display.display_mode", DISPLAY_MODES);
    });
    with_key(display, "theme",
             [&](const auto& n) { d.theme = read_choice(n, "display.theme", THEMES); });
    with_key(display, "always_on_top",
             [&](const auto& n) { d.always_on_top = read_bool(n, "display.always_on_top"); });
    with_key(display, "journal",
             [&](const auto& n) { d.journal = read_string(n, "display.journal"); });
    with_key(display, "notify", [&](const auto& n) { d.notify = read_bool(n, "display.notify"); });
    with_key(display, "notify_style", [&](const auto& n) {
        d.notify_style = read_choice(n, "display.notify_style", NOTIFY_STYLES);
    });
    with_key(display, "notify_min_tier", [&](const auto& n) {
        d.notify_watchlist = is_watchlist(n);
        if (!d.notify_watchlist)
            d.notify_min_tier = read_tier(n, "display.notify_min_tier");
    });
    with_key(display, "on_alert",
             [&](const auto& n) { d.on_alert = read_argv(n, "display.on_alert"); });
    with_key(display, "on_alert_min_tier", [&](const auto& n) {
        d.on_alert_watchlist = is_watchlist(n);
        if (!d.on_alert_watchlist)
            d.on_alert_min_tier = read_tier(n, "display.on_alert_min_tier");
    });
    with_key(display, "watchlist", [&](const auto& n) {
        d.watchlist = read_strings(n, "display.watchlist", "a symbol");
    });
    with_key(display, "kinds", [&](const auto& n) {
        const auto letters = read_strings(n, "display.kinds", "a kind letter");
        if (auto checked = check_kinds(letters); !checked)
            throw MappingError{fmt::format("invalid value for key `display.kinds` at {}: {}",
                                           position(n), checked.error().message())};
        d.kinds = kinds_mask(letters);
    });
    return c;
}

} // namespace

std::span<const ConfigKey> known_config_keys() {
    static constexpr ConfigKey KEYS[] = {
        {"agent", "id"},
        {"agent", "log_level"},
        {"connection", "websocket_url"},
        {"connection", "api_key"},
        {"rabbitmq", "url"},
        {"rabbitmq", "alerts_exchange"},
        {"rabbitmq", "prefetch_count"},
        {"rabbitmq", "queue_expires_ms"},
        {"rabbitmq", "consumer_name"},
        {"rabbitmq", "mode"},
        {"rabbitmq", "stream"},
        {"rabbitmq", "stream_max_age"},
        {"rabbitmq", "stream_max_length_bytes"},
        {"rabbitmq", "stream_initial_cluster_size"},
        {"rabbitmq", "since"},
        {"display", "max_alerts"},
        {"display", "min_tier"},
        {"display", "audio_alerts"},
        {"display", "update_interval_ms"},
        {"display", "display_lines"},
        {"display", "display_mode"},
        {"display", "theme"},
        {"display", "always_on_top"},
        {"display", "journal"},
        {"display", "notify"},
        {"display", "notify_style"},
        {"display", "notify_min_tier"},
        {"display", "on_alert"},
        {"display", "on_alert_min_tier"},
        {"display", "watchlist"},
        {"display", "kinds"},
    };
    return KEYS;
}

Result<Config> Config::from_file(const std::string& path) {
    const auto read_error = [&](std::string cause) {
        return ErrorChain::from_messages(
            {fmt::format("Failed to read config: {}", path), std::move(cause)});
    };
    // Read with the system calls themselves: a stream reads a directory as an empty file, and
    // the error would then be a parse error of nothing instead of the system's "Is a directory".
    const auto os_error = [&](int err) {
        return read_error(fmt::format("{} (os error {})", std::strerror(err), err));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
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
    }
    ::close(fd);
    if (!larkspire::types::utf8::is_valid(text))
        return read_error("stream did not contain valid UTF-8");

    const auto parse_error = [&](std::string cause) {
        return ErrorChain::from_messages(
            {fmt::format("Failed to parse config: {}", path), std::move(cause)});
    };
    try {
        const toml::table root = toml::parse(text, path);
        return map_config(root);
    } catch (const toml::parse_error& e) {
        return parse_error(fmt::format("{} at line {}, column {}", e.description(),
                                       e.source().begin.line, e.source().begin.column));
    } catch (const MappingError& e) {
        return parse_error(e.message);
    }
}

Outcome check_consumer_name(std::string_view name, std::string_view exchange) {
    if (name.empty())
        return ErrorChain("it is empty");
    // The broker takes names as UTF-8 only, and the name is shown in the banner: no controls
    // (C0, DEL, C1), and no bidirectional controls, which would reorder what the banner shows.
    for (std::size_t i = 0; i < name.size();) {
        const auto d = larkspire::types::utf8::decode(name.substr(i));
        if (d.status != larkspire::types::utf8::Status::Scalar)
            return ErrorChain(fmt::format("it is not valid UTF-8 at byte {}", i + 1));
        const char32_t c = d.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return ErrorChain(fmt::format("it holds a control character at byte {}", i + 1));
        if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return ErrorChain(
                fmt::format("it holds a bidirectional control character (U+{:04X}) at byte {}",
                            static_cast<std::uint32_t>(c), i + 1));
        i += d.length;
    }
    constexpr std::size_t MAX_QUEUE_NAME = 255; // bytes, the broker's limit
    const std::size_t longest_suffix = fmt::format("-{}", QUEUE_NAMES_PER_CONSUMER_NAME - 1).size();
    const std::size_t fixed = exchange.size() + std::string_view(".vantorel-").size() +
                              longest_suffix + std::string_view(".dlq").size();
    const std::size_t longest = fixed < MAX_QUEUE_NAME ? MAX_QUEUE_NAME - fixed : 0;
    if (name.size() > longest)
        return ErrorChain(fmt::format("it is {} bytes long, and with the exchange `{}` at most {} "
                                      "keep its queue names within the broker's {} bytes",
                                      name.size(), exchange, longest, MAX_QUEUE_NAME));
    return {};
}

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

} // namespace vantorel::core

namespace vantorel::core {

std::optional<std::uint64_t> duration_seconds(std::string_view text) {
    if (text.size() < 2)
        return std::nullopt;
    std::uint64_t unit = 0;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86'400;
        break;
    default:
        return std::nullopt;
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    std::uint64_t value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (value > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::nullopt;
    return value * unit;
}

namespace {

// "HH:MM" or "HH:MM:SS", two digits each, within the day.
std::optional<Since::TimeOfDay> time_of_day(std::string_view text) {
    if (text.size() != 5 && text.size() != 8)
        return std::nullopt;
    const auto two = [&](std::size_t at) -> int {
        const char a = text[at], b = text[at + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9')
            return -1;
        return (a - '0') * 10 + (b - '0');
    };
    if (text[2] != ':' || (text.size() == 8 && text[5] != ':'))
        return std::nullopt;
    Since::TimeOfDay t{two(0), two(3), text.size() == 8 ? two(6) : 0};
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
        return std::nullopt;
    return t;
}

} // namespace

Result<Since> Since::parse(std::string_view text) {
    if (const auto seconds = duration_seconds(text))
        return Since{Ago{*seconds}};
    if (const auto t = time_of_day(text))
        return Since{*t};
    if (auto at = larkspire::types::parse_rfc3339(text)) {
        // The clock counts 64-bit nanoseconds: from 1677 to 2262.
        const larkspire::types::WideCount ns = at->time_since_epoch().count();
        if (ns < std::numeric_limits<std::int64_t>::min() ||
            ns > std::numeric_limits<std::int64_t>::max())
            return ErrorChain(fmt::format("\"{}\" is outside the years 1678 to 2261", text));
        return Since{At{std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(static_cast<std::int64_t>(ns))))}};
    }
    return ErrorChain(
        fmt::format("\"{}\" is not a start: give a duration before now (30s, 30m, 2h, 1d), a "
                    "time of today (09:30 or 09:30:15) or an RFC 3339 time "
                    "(2025-03-14T09:30:00Z)",
                    text));
}

Result<std::chrono::system_clock::time_point>
Since::instant(std::chrono::system_clock::time_point now) const {
    std::chrono::system_clock::time_point at;
    if (const auto* ago = std::get_if<Ago>(&start)) {
        at = now - std::chrono::seconds(ago->seconds);
    } else if (const auto* t = std::get_if<TimeOfDay>(&start)) {
        // Today in the local time zone, as the trader's clock shows it.
        const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        ::localtime_r(&now_t, &local);
        local.tm_hour = t->hour;
        local.tm_min = t->minute;
        local.tm_sec = t->second;
        local.tm_isdst = -1;
        at = std::chrono::system_clock::from_time_t(std::mktime(&local));
        if (at > now)
            return ErrorChain(
                fmt::format("{:02}:{:02}:{:02} is later than now", t->hour, t->minute, t->second));
    } else {
        at = std::get<At>(start).instant;
        if (at > now)
            return ErrorChain("that time is later than now");
    }
    return at;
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

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (!item.empty())
            out.emplace_back(item);
    }
    return out;
}

namespace {

// The AlertType of a kind letter (either case), if it is one.
std::optional<std::size_t> kind_of_letter(std::string_view letter) {
    if (letter.size() != 1)
        return std::nullopt;
    const char upper = ascii_upper(letter[0]);
    for (const auto& kind : ALERT_KINDS)
        if (kind.letter == upper)
            return static_cast<std::size_t>(kind.type);
    return std::nullopt;
}

} // namespace

Outcome check_kinds(const std::vector<std::string>& letters) {
    if (letters.empty())
        return ErrorChain("no kind given: name at least one of H, L, V, T, B, S, M");
    for (const auto& l : letters)
        if (!kind_of_letter(l))
            return ErrorChain(
                fmt::format("\"{}\" is not a kind letter: H, L, V, T, B, S or M", l.substr(0, 16)));
    return {};
}

std::uint8_t kinds_mask(const std::vector<std::string>& letters) {
    std::uint8_t mask = 0;
    for (const auto& l : letters)
        if (const auto kind = kind_of_letter(l))
            mask = static_cast<std::uint8_t>(mask | (1u << *kind));
    return mask;
}

} // namespace vantorel::core
