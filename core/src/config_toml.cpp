/*
 * Turns a parsed TOML document into a Config and finds the keys in it that no setting uses. Two
 * constant lists drive both jobs: TABLES names the tables, and KEYS pairs a key with the function
 * that reads its value. map_config checks the tables first, then walks KEYS in order; a row's
 * function reads through the read_ helpers and writes into the Config, so a later row can use what
 * an earlier one stored. The first failure ends the mapping and discards the partial Config.
 * unknown_keys walks the document instead, suggesting near names through Nearest and
 * edit_distance.
 */
#include "config_toml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace vantorel::core::detail {

namespace {

// For an element of an array this is where that element begins, so a bad entry in a long list is
// pointed at directly.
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
    // Also catches a node type outside the cases above, so that a message still has a word to
    // print.
    default:
        return "value";
    }
}

// The kind of a value with the value itself, when it is a scalar.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        // The switch has already settled the type, so as_string() cannot be null here; the same
        // goes for the typed accessors in the next three cases.
        return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
        return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get());
    // Tables, arrays, dates and times are named without their contents: an array given for a
    // string setting reads "invalid type: array, expected a string ...".
    default:
        return std::string(kind(node));
    }
}

// A text read: a string converts to the error as well as to the value, so it is named the value.
Result<std::string> text_value(std::string text) {
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

ErrorChain invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
    return ErrorChain(fmt::format("invalid type: {}, expected {} for key `{}` at {}",
                                  describe(node), expected, key, position(node)));
}

// "invalid value for key `{key}` at {position}: {why}", for a value that a reader of setting
// texts refused.
ErrorChain invalid_value(const toml::node& node, std::string_view key, std::string_view why) {
    return ErrorChain(
        fmt::format("invalid value for key `{}` at {}: {}", key, position(node), why));
}

// The text of a setting that holds a secret: refused by its kind alone, so that the error
// never shows the value.
Result<std::string> read_secret(const toml::node& node, std::string_view key) {
    // This builds its own message with kind because invalid_type would print the value: `api_key =
    // 12345` is reported as "invalid type: integer", without the digits.
    if (!node.is_string())
        return ErrorChain(fmt::format("invalid type: {}, expected a string for key `{}` at {}",
                                      kind(node), key, position(node)));
    return text_value(node.as_string()->get());
}

// An empty string is accepted here; callers that need some text test for that themselves.
Result<std::string> read_string(const toml::node& node, std::string_view key) {
    if (!node.is_string())
        return invalid_type(node, key, "a string");
    return text_value(node.as_string()->get());
}

// The broker URL setting: one URL, or an array of the URLs of a cluster's nodes, kept as the
// comma-separated list that --rabbitmq-url and RABBITMQ_URL take too.
Result<std::string> read_url_list(const toml::node& node, std::string_view key) {
    // A single string is kept as it stands, so it may already be a comma-separated list.
    if (node.is_string())
        return text_value(node.as_string()->get());
    const auto* array = node.as_array();
    if (array == nullptr)
        return invalid_type(node, key, "a string or an array of strings");
    // Without this check an empty array would join to an empty string and be stored as if it were
    // a URL setting.
    if (array->empty())
        return ErrorChain(
            fmt::format("invalid value: empty array, expected at least one URL for key `{}` at {}",
                        key, position(node)));
    // The entries are joined in file order with a comma between them: ["u1", "u2"] becomes
    // "u1,u2", and a lone entry gets no comma.
    std::string list;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        // The error names the element, counted from 0, and takes its position: a number in second
        // place is reported for key `rabbitmq.url[1]`.
        if (!item.is_string())
            return invalid_type(item, fmt::format("{}[{}]", key, i), "a string");
        if (i > 0)
            list += ',';
        list += item.as_string()->get();
    }
    return text_value(std::move(list));
}

// Takes TOML's own booleans and nothing that resembles one: `1` and "true" are both refused as the
// wrong type.
Result<bool> read_bool(const toml::node& node, std::string_view key) {
    if (!node.is_boolean())
        return invalid_type(node, key, "a boolean");
    return node.as_boolean()->get();
}

template <class T>
Result<T> read_unsigned(const toml::node& node, std::string_view key, std::string_view expected) {
    // A floating point value is refused even when it is whole, so `5.0` is an error rather than
    // being converted to 5.
    if (!node.is_integer())
        return invalid_type(node, key, expected);
    const std::int64_t v = node.as_integer()->get();
    // The sign is tested before the cast, since -1 cast to 64 bits is 18446744073709551615 and
    // would pass for a 64-bit T. For a 16-bit T, 65535 is accepted and 65536 refused. After both
    // tests the narrowing cast below cannot change the value.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return ErrorChain(fmt::format("invalid value: integer `{}`, expected {} for key `{}` at {}",
                                      v, expected, key, position(node)));
    return static_cast<T>(v);
}

// A tier: only its letter, since any other text would silently mean one tier or another.
Result<larkspire::types::QualityTier> read_tier(const toml::node& node, std::string_view key) {
    // Reading through read_string first gives a non-string the usual type error; the message at
    // the end is left for strings that parse_tier does not take.
    auto text = read_string(node, key);
    if (!text)
        return text.error();
    if (auto tier = parse_tier(*text))
        return *tier;
    return ErrorChain(fmt::format(
        "invalid value: string \"{}\", expected a tier `A`, `B` or `C` for key `{}` at {}", *text,
        key, position(node)));
}

// A tier setting that may name the watchlist instead of a tier.
bool is_watchlist(const toml::node& node) {
    // The match is exact. Any other spelling, "Watchlist" included, goes on to read_tier when
    // called from store_threshold.
    return node.is_string() && node.as_string()->get() == "watchlist";
}

// An array of non-empty strings (what each holds, `what`, for the message).
Result<std::vector<std::string>>
read_strings(const toml::node& node, std::string_view key, std::string_view what) {
    const auto* array = node.as_array();
    if (array == nullptr)
        return invalid_type(node, key, "an array of strings");
    // An empty array passes and gives an empty list; it is the entries that must not be empty.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        // Both errors for an element use this name, so the third entry of the watchlist is
        // reported as `display.watchlist[2]`.
        const std::string item_key = fmt::format("{}[{}]", key, i);
        auto text = read_string(item, item_key);
        if (!text)
            return text.error();
        if (text->empty())
            return ErrorChain(fmt::format("invalid value: empty string, expected {} for key "
                                          "`{}` at {}",
                                          what, item_key, position(item)));
        out.push_back(std::move(*text));
    }
    return out;
}

// A setting that names one of a few choices, spelt exactly. A text that names none is refused
// with the list: "expected `a` or `b`" for two choices, "expected one of `a`, `b`, `c`" for more.
template <class E, std::size_t N>
Result<E> read_choice(const toml::node& node,
                      std::string_view key,
                      const std::array<std::pair<std::string_view, E>, N>& choices) {
    auto text = read_string(node, key);
    if (!text)
        return text.error();
    // Names are compared byte for byte, so "Dark" does not match "dark".
    for (const auto& [name, value] : choices)
        if (*text == name)
            return value;
    // Builds the list for the message from the table itself, so it cannot drift from what is
    // accepted. With N of 2 the start is empty and the separator " or ", giving "`queue` or
    // `stream`"; with three themes it gives "one of `dark`, `light`, `auto`".
    std::string expected = N == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < N; ++i)
        expected += fmt::format("{}`{}`", i == 0 ? "" : N == 2 ? " or " : ", ", choices[i].first);
    return ErrorChain(fmt::format("unknown variant `{}`, expected {} for key `{}` at {}", *text,
                                  expected, key, position(node)));
}

// The count in the type is the N of read_choice and has to grow with the list. Too small a count
// does not compile, but too large a one leaves an extra entry with an empty name, which an empty
// string in the file would then match.
constexpr std::array<std::pair<std::string_view, SourceMode>, 2> SOURCE_MODES{
    {{"queue", SourceMode::Queue}, {"stream", SourceMode::Stream}}};
constexpr std::array<std::pair<std::string_view, AddressOrder>, 2> ADDRESS_ORDERS{
    {{"listed", AddressOrder::Listed}, {"shuffled", AddressOrder::Shuffled}}};
constexpr std::array<std::pair<std::string_view, DisplayMode>, 2> DISPLAY_MODES{
    {{"compact", DisplayMode::Compact}, {"standard", DisplayMode::Standard}}};
constexpr std::array<std::pair<std::string_view, DisplayTheme>, 3> THEMES{
    {{"dark", DisplayTheme::Dark}, {"light", DisplayTheme::Light}, {"auto", DisplayTheme::Auto}}};
// Shared by the settings that have an automatic state besides on and off. They are read as
// strings, so a TOML `true` or `false` is a type error for them.
constexpr std::array<std::pair<std::string_view, Toggle>, 3> TOGGLES{
    {{"auto", Toggle::Auto}, {"on", Toggle::On}, {"off", Toggle::Off}}};
constexpr std::array<std::pair<std::string_view, NotifyWhen>, 2> NOTIFY_WHEN{
    {{"always", NotifyWhen::Always}, {"unfocused", NotifyWhen::Unfocused}}};
constexpr std::array<std::pair<std::string_view, NotifyStyle>, 4> NOTIFY_STYLES{
    {{"auto", NotifyStyle::Auto},
     {"osc9", NotifyStyle::Osc9},
     {"osc777", NotifyStyle::Osc777},
     {"osc99", NotifyStyle::Osc99}}};

// The program to start and its arguments, each passed to it as it stands: no shell reads them.
// A single string is refused rather than split, since splitting would need a shell's rules.
Result<std::vector<std::string>> read_argv(const toml::node& node, std::string_view key) {
    const auto* array = node.as_array();
    if (array == nullptr)
        return invalid_type(
            node, key,
            "an array of the program and its arguments, such as [\"notify-send\", \"Vantorel\"]");
    // An empty array skips the loop and is accepted, leaving an empty argv: the test for a missing
    // program looks at the first element and applies when there is one.
    std::vector<std::string> argv;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        const std::string item_key = fmt::format("{}[{}]", key, i);
        auto arg = read_string(item, item_key);
        if (!arg)
            return arg.error();
        // A TOML string can hold this character through an escape, but an argument handed to a
        // program ends at its first NUL, so the rest of the text would be lost.
        if (arg->find('\0') != std::string::npos)
            return ErrorChain(fmt::format(
                "invalid value: a NUL character, which no argument can hold, for key `{}` at {}",
                item_key, position(item)));
        // Only the first element names the program. Later elements may be empty, since an empty
        // argument is one a program can be given.
        if (i == 0 && arg->empty())
            return ErrorChain(fmt::format(
                "invalid value: empty string, expected the program to start for key `{}` at {}",
                item_key, position(item)));
        argv.push_back(std::move(*arg));
    }
    return argv;
}

// The interval of a liveness check (the broker's heartbeat, the WebSocket's ping): a whole
// number of seconds from MIN_LIVENESS_SECONDS to MAX_LIVENESS_SECONDS. 0, which would switch the
// check off and leave a dead peer unnoticed, is refused with the rest.
Outcome store_liveness_seconds(const toml::node& node, std::string_view key, std::uint32_t& into) {
    // The 32-bit read refuses negative and oversized numbers first, so the range check below deals
    // with values that fit.
    auto seconds = read_unsigned<std::uint32_t>(node, key, "a whole number of seconds");
    if (!seconds)
        return Outcome(seconds.error());
    // Both limits are themselves accepted. They are printed from the constants, so the message
    // follows when a limit changes.
    if (*seconds < MIN_LIVENESS_SECONDS || *seconds > MAX_LIVENESS_SECONDS)
        return Outcome(ErrorChain(fmt::format(
            "invalid value: integer `{}`, expected {} to {} seconds for key `{}` at {}", *seconds,
            MIN_LIVENESS_SECONDS, MAX_LIVENESS_SECONDS, key, position(node))));
    // Written after the checks have passed, so a refused value leaves the field as it was.
    into = *seconds;
    return Outcome{};
}

// Keeps what a reader gave in `into` (a member of its type, or an optional one), or hands on
// why it gave nothing.
template <class T, class Into> Outcome store(Result<T> read, Into& into) {
    // On failure `into` is not touched. On success the value is moved, so a long string or list is
    // not copied into the Config.
    if (!read)
        return read.error();
    into = std::move(*read);
    return {};
}

// A tier threshold that may name the watchlist instead: the tier, or the watchlist flag.
Outcome store_threshold(const toml::node& node,
                        std::string_view key,
                        larkspire::types::QualityTier& tier,
                        bool& watchlist) {
    // The flag is written in both cases. "watchlist" sets it and leaves `tier` at its earlier
    // value; "B" clears it and stores tier B. Code that uses the pair therefore has to look at the
    // flag before the tier.
    watchlist = is_watchlist(node);
    return watchlist ? Outcome{} : store(read_tier(node, key), tier);
}

// The tables of the file, in the order they are looked for: the first missing required one, or
// the first that is not a table, is the error.
struct TableMapping {
    std::string_view name;
    // When false, a missing table is skipped and the fields its keys would fill keep the values a
    // fresh Config has.
    bool required;
    std::string_view record; // the record it fills, as a type error names it
};
// map_config keeps its table pointers by index into this list, and unknown_keys takes a top-level
// name that is not here for unknown.
constexpr std::array<TableMapping, 4> TABLES{{
    {"agent", true, "AgentConfig"},
    {"connection", false, "ConnectionConfig"},
    {"rabbitmq", false, "RabbitMQConfig"},
    {"display", true, "DisplayConfig"},
}};

// A key of the file and how its value is read into the configuration: `name` is the key as
// messages name it ("display.theme"). A new setting is one more row.
struct KeyMapping {
    // The table and the key's bare name within it; the dotted form used in messages is put
    // together from the two.
    ConfigKey key;
    // A plain function pointer, so a row's lambda cannot capture anything and works from its
    // arguments alone; this also lets KEYS be a compile-time constant. The function stores the
    // value and returns success, or returns the error. `name` is a view of a string the caller
    // holds for the length of the call.
    Outcome (*read)(const toml::node& node, std::string_view name, Config& c);
};

// Read in this order: a key whose check depends on another comes after it (the consumer name's
// length is bounded by the exchange's).
constexpr KeyMapping KEYS[] = {
    {{"agent", "id"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_string(n, k), c.agent.id);
     }},
    {{"agent", "log_level"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_string(n, k), c.agent.log_level);
     }},

    {{"connection", "websocket_url"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_string(n, k), c.connection.websocket_url);
     }},
    {{"connection", "api_key"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_secret(n, k), c.connection.api_key);
     }},

    {{"connection", "websocket_ping_seconds"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store_liveness_seconds(n, k, c.connection.websocket_ping_seconds);
     }},

    {{"rabbitmq", "url"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_url_list(n, k), c.rabbitmq.url);
     }},
    {{"rabbitmq", "alerts_exchange"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_string(n, k), c.rabbitmq.alerts_exchange);
     }},
    {{"rabbitmq", "prefetch_count"},
     [](const toml::node& n, std::string_view k, Config& c) {
         // The type sets the limit and the text states it, so a change to one needs the other
         // changed too.
         return store(read_unsigned<std::uint16_t>(n, k, "an integer from 0 to 65535"),
                      c.rabbitmq.prefetch_count);
     }},
    {{"rabbitmq", "heartbeat_seconds"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store_liveness_seconds(n, k, c.rabbitmq.heartbeat_seconds);
     }},
    {{"rabbitmq", "queue_expires_ms"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto ms = read_unsigned<std::uint64_t>(n, k, "a non-negative integer");
         if (!ms)
             return Outcome(ms.error());
         // Both ends are accepted. The numbers in the message come from the constants, but "one
         // second" and "30 days" are written out, so new limits need new words.
         if (*ms < MIN_QUEUE_EXPIRES_MS || *ms > MAX_QUEUE_EXPIRES_MS)
             return Outcome(ErrorChain(fmt::format(
                 "invalid value: integer `{}`, expected a time from {} (one second) to {} "
                 "(30 days) ms for key `{}` at {}",
                 *ms, MIN_QUEUE_EXPIRES_MS, MAX_QUEUE_EXPIRES_MS, k, position(n))));
         c.rabbitmq.queue_expires_ms = *ms;
         return Outcome{};
     }},
    {{"rabbitmq", "consumer_name"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto name = read_string(n, k);
         if (!name)
             return Outcome(name.error());
         // The exchange is taken from `c`, where the alerts_exchange row above has already stored
         // the file's name, or where the default still stands if the file gives none. With the
         // rows swapped, the check would always run against the default.
         if (auto checked = check_consumer_name(*name, c.rabbitmq.alerts_exchange); !checked)
             return Outcome(invalid_value(n, k, checked.error().message()));
         c.rabbitmq.consumer_name = std::move(*name);
         return Outcome{};
     }},
    {{"rabbitmq", "mode"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, SOURCE_MODES), c.rabbitmq.mode);
     }},
    {{"rabbitmq", "address_order"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, ADDRESS_ORDERS), c.rabbitmq.address_order);
     }},
    {{"rabbitmq", "stream"},
     [](const toml::node& n, std::string_view k, Config& c) {
         // The limit below counts bytes, not characters: `é` takes two bytes in UTF-8, so 127 of
         // them fit and 128, being 256 bytes, are refused.
         auto stream = read_string(n, k);
         if (!stream)
             return Outcome(stream.error());
         // Empty: the default name.
         if (stream->size() > 255)
             return Outcome(invalid_value(n, k, "a queue name has at most 255 bytes"));
         c.rabbitmq.stream = std::move(*stream);
         return Outcome{};
     }},
    {{"rabbitmq", "stream_max_age"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto text = read_string(n, k);
         if (!text)
             return Outcome(text.error());
         // A text that is no duration and one that is too long share a single message. The "3660d"
         // in it is written out rather than taken from the constant, so the two have to be changed
         // together.
         const auto seconds = duration_seconds(*text);
         if (!seconds || *seconds > MAX_STREAM_MAX_AGE_SECONDS)
             return Outcome(ErrorChain(fmt::format(
                 "invalid value: string \"{}\", expected a duration such as \"12h\" or \"7d\" "
                 "(s, m, h or d; at most 3660d) for key `{}` at {}",
                 *text, k, position(n))));
         // What is kept is the number of seconds, not the text the file gave.
         c.rabbitmq.stream_max_age_seconds = *seconds;
         return Outcome{};
     }},
    {{"rabbitmq", "stream_max_length_bytes"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_unsigned<std::uint64_t>(n, k, "a non-negative integer"),
                      c.rabbitmq.stream_max_length_bytes);
     }},
    {{"rabbitmq", "stream_initial_cluster_size"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_unsigned<std::uint32_t>(n, k, "a non-negative integer"),
                      c.rabbitmq.stream_initial_cluster_size);
     }},
    {{"rabbitmq", "since"},
     [](const toml::node& n, std::string_view k, Config& c) {
         // Since::parse is run here to refuse a bad text while its place in the file is still
         // known. The parsed result is dropped and the text itself is stored, so code that needs
         // the parsed form has to parse it again.
         auto since = read_string(n, k);
         if (!since)
             return Outcome(since.error());
         // Empty: no back-fill, the next alert first.
         if (!since->empty())
             if (auto parsed = Since::parse(*since); !parsed)
                 return Outcome(invalid_value(n, k, parsed.error().message()));
         c.rabbitmq.since = std::move(*since);
         return Outcome{};
     }},

    {{"display", "max_alerts"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_unsigned<std::size_t>(n, k, "a non-negative integer"),
                      c.display.max_alerts);
     }},
    {{"display", "min_tier"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto tier = read_tier(n, k);
         if (!tier)
             return Outcome(tier.error());
         // This field holds the tier as text, unlike notify_min_tier and on_alert_min_tier, which
         // hold a tier value; the text comes from to_string, not from the file.
         c.display.min_tier = larkspire::types::to_string(*tier);
         return Outcome{};
     }},
    {{"display", "audio_alerts"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_bool(n, k), c.display.audio_alerts);
     }},
    {{"display", "update_interval_ms"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto ms = read_unsigned<std::uint64_t>(n, k, "a non-negative integer");
         if (!ms)
             return Outcome(ms.error());
         // Zero has a test of its own because read_unsigned accepts it, and a period of 0 ms is
         // not a usable interval.
         if (*ms == 0 || *ms > MAX_UPDATE_INTERVAL_MS)
             return Outcome(ErrorChain(fmt::format("invalid value: integer `{}`, expected a "
                                                   "period from 1 to {} ms (one day) for key "
                                                   "`{}` at {}",
                                                   *ms, MAX_UPDATE_INTERVAL_MS, k, position(n))));
         c.display.update_interval_ms = *ms;
         return Outcome{};
     }},
    {{"display", "display_lines"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto lines = read_unsigned<std::size_t>(n, k, "a non-negative integer");
         if (!lines)
             return Outcome(lines.error());
         // There is an upper limit but no lower one, so 0 is accepted and stored.
         if (*lines > MAX_DISPLAY_LINES)
             return Outcome(ErrorChain(fmt::format("invalid value: integer `{}`, expected at "
                                                   "most {} (the most alerts the box draws) for "
                                                   "key `{}` at {}",
                                                   *lines, MAX_DISPLAY_LINES, k, position(n))));
         c.display.display_lines = *lines;
         return Outcome{};
     }},
    {{"display", "display_mode"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, DISPLAY_MODES), c.display.display_mode);
     }},
    {{"display", "theme"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, THEMES), c.display.theme);
     }},
    {{"display", "always_on_top"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_bool(n, k), c.display.always_on_top);
     }},
    {{"display", "journal"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_string(n, k), c.display.journal);
     }},
    {{"display", "notify"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_bool(n, k), c.display.notify);
     }},
    {{"display", "notify_style"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, NOTIFY_STYLES), c.display.notify_style);
     }},
    {{"display", "notify_min_tier"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store_threshold(n, k, c.display.notify_min_tier, c.display.notify_watchlist);
     }},
    {{"display", "on_alert"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_argv(n, k), c.display.on_alert);
     }},
    {{"display", "on_alert_min_tier"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store_threshold(n, k, c.display.on_alert_min_tier, c.display.on_alert_watchlist);
     }},
    {{"display", "watchlist"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_strings(n, k, "a symbol"), c.display.watchlist);
     }},
    {{"display", "kinds"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto letters = read_strings(n, k, "a kind letter");
         if (!letters)
             return Outcome(letters.error());
         // The check comes before kinds_mask because the mask is stored directly, with no failure
         // tested. A refusal carries the position of the whole array, not of the letter at fault.
         if (auto checked = check_kinds(*letters); !checked)
             return Outcome(invalid_value(n, k, checked.error().message()));
         c.display.kinds = kinds_mask(*letters);
         return Outcome{};
     }},
    {{"display", "repeat_seconds"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto seconds = read_unsigned<std::uint32_t>(n, k, "a non-negative integer");
         if (!seconds)
             return Outcome(seconds.error());
         // 0 passes this check, in contrast to snooze_minutes further down, which starts at 1.
         if (*seconds > MAX_REPEAT_SECONDS)
             return Outcome(ErrorChain(fmt::format("invalid value: integer `{}`, expected at "
                                                   "most {} (a day) for key `{}` at {}",
                                                   *seconds, MAX_REPEAT_SECONDS, k, position(n))));
         c.display.repeat_seconds = *seconds;
         return Outcome{};
     }},
    {{"display", "chart_url"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto url = read_string(n, k);
         if (!url)
             return Outcome(url.error());
         // The checker supplies the reason, and invalid_value adds the key and position that it
         // has no knowledge of.
         if (auto checked = check_chart_url(*url); !checked)
             return Outcome(invalid_value(n, k, checked.error().message()));
         c.display.chart_url = std::move(*url);
         return Outcome{};
     }},
    {{"display", "open_command"},
     [](const toml::node& n, std::string_view k, Config& c) {
         // Read with read_strings rather than read_argv, so an empty entry is refused in any
         // place, whereas on_alert refuses an empty text only in first place.
         return store(read_strings(n, k, "a program or an argument"), c.display.open_command);
     }},
    {{"display", "links"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, TOGGLES), c.display.links);
     }},
    {{"display", "synchronized_output"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, TOGGLES), c.display.synchronized_output);
     }},
    {{"display", "copy_command"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_strings(n, k, "a program or an argument"), c.display.copy_command);
     }},
    {{"display", "mouse"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_bool(n, k), c.display.mouse);
     }},
    {{"display", "notify_when"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_choice(n, k, NOTIFY_WHEN), c.display.notify_when);
     }},
    {{"display", "collapse_repeats"},
     [](const toml::node& n, std::string_view k, Config& c) {
         return store(read_bool(n, k), c.display.collapse_repeats);
     }},
    {{"display", "snooze_minutes"},
     [](const toml::node& n, std::string_view k, Config& c) {
         auto minutes = read_unsigned<std::uint32_t>(n, k, "a non-negative integer");
         if (!minutes)
             return Outcome(minutes.error());
         // Both 0 and values above the limit are refused; the "a day" in the message is written
         // out and has to follow the constant.
         if (*minutes == 0 || *minutes > MAX_SNOOZE_MINUTES)
             return Outcome(ErrorChain(fmt::format("invalid value: integer `{}`, expected "
                                                   "from 1 to {} (a day) for key `{}` at {}",
                                                   *minutes, MAX_SNOOZE_MINUTES, k, position(n))));
         c.display.snooze_minutes = *minutes;
         return Outcome{};
     }},
};

// Compares each row's table name with TABLES at compile time, so that a misspelt table in a new
// row stops the build.
constexpr bool every_key_has_its_table() {
    for (const KeyMapping& mapping : KEYS) {
        bool found = false;
        for (const TableMapping& table : TABLES)
            found = found || table.name == mapping.key.table;
        if (!found)
            return false;
    }
    return true;
}
// map_config relies on this: its search for a key's table has no end test and would run past
// TABLES if a row named a table that is not listed.
static_assert(every_key_has_its_table(), "a key of a table that TABLES does not list");

// Copies the keys out of KEYS at compile time, in the same order and sized by the list, so a new
// row appears here without another edit. The array has static storage, which is what lets
// known_config_keys hand out a view of it.
constexpr auto KEY_NAMES = [] {
    std::array<ConfigKey, std::size(KEYS)> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = KEYS[i].key;
    return names;
}();

// The edits that turn one name into the other: insertions, deletions, substitutions and
// swaps of two neighbours ("jounral" is one from "journal").
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits between the first i bytes of `a` and the first j bytes of
    // `b`. The extra row and column stand for an empty prefix, so empty names need no special
    // case.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Reaching an empty prefix takes one deletion per byte, and the loop after this one does the
    // same for insertions.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Matching bytes cost nothing on the diagonal; differing ones cost one substitution.
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Handles a swap of neighbours, which would otherwise count as two edits. For
            // "jounral" and "journal" it applies at i = j = 5, where "nr" faces "rn": d[3][3] + 1
            // gives 1. The tests on i and j come first because the indexes reach two places back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Keeps the nearest of the names offered, when it is near enough to be what was meant: a
// third of the name's length in edits at most, and one for the shortest names.
class Nearest {
  public:
    // Holds a view, not a copy, so the name must outlive this object.
    explicit Nearest(std::string_view written) : written_(written) {}
    // `name` is offered as `shown`; of names equally near, the first offered wins.
    void offer(std::string_view name, std::string shown) {
        if (written_.size() > 64)
            return; // no key is that long: nothing is near
        // An exact match has distance 0 and is accepted, which is how a correct key placed in the
        // wrong table gets its suggestion.
        const std::size_t d = edit_distance(written_, name);
        // Names of up to 3 bytes may be 1 edit away, up to 6 bytes 2 edits, and longer ones 3.
        // "thme" has 4 bytes, so "theme", one insertion away, is near enough. The strict
        // comparison with best_ below is what keeps the first of two equal offers.
        const std::size_t limit = written_.size() <= 3 ? 1 : written_.size() <= 6 ? 2 : 3;
        if (d <= limit && d < best_) {
            best_ = d;
            shown_ = std::move(shown);
        }
    }
    // Empties the object, hence the call on an rvalue. The result is an empty string when no offer
    // was near enough.
    std::string take() && { return std::move(shown_); }

  private:
    std::string_view written_;
    // The largest value of the type, so the first offer within the limit beats it.
    std::size_t best_ = static_cast<std::size_t>(-1);
    std::string shown_;
};

// A table that the file writes as a table of its own ("[display.sub]", "[[bogus]]"), not as the
// value of a key ("sub = { a = 1 }").
bool written_as_table(const toml::node& node) {
    if (const auto* table = node.as_table())
        return !table->is_inline();
    // An array of inline tables, `x = [{ a = 1 }]`, also counts as an array of tables, so the
    // first element is asked how it was written. It can speak for the others, since TOML does not
    // let `[[x]]` extend an array given as a value. The emptiness test has to come before get(0)
    // is dereferenced.
    if (const auto* array = node.as_array())
        return array->is_array_of_tables() && !array->empty() &&
               !array->get(0)->as_table()->is_inline();
    return false;
}

std::uint32_t line_of(const toml::key& key) {
    return static_cast<std::uint32_t>(key.source().begin.line);
}

} // namespace

// Reports top-level names that are not in TABLES, and keys of the known tables that are not in
// KEYS. An unknown table is reported once and its contents are not searched.
std::vector<UnknownKey> unknown_keys(const toml::table& root) {
    std::vector<std::pair<toml::source_position, UnknownKey>> found;
    // Fills in the line from the key's own position, so the 0 that callers pass is only a
    // placeholder. The full position is kept beside the entry because sorting needs the column as
    // well.
    const auto add = [&](const toml::key& key, UnknownKey unknown) {
        unknown.line = line_of(key);
        found.emplace_back(key.source().begin, std::move(unknown));
    };
    for (auto&& [key, node] : root) {
        const std::string_view name = key.str();
        const TableMapping* table = nullptr;
        for (const auto& t : TABLES)
            if (t.name == name)
                table = &t;
        if (table == nullptr) {
            Nearest nearest(name);
            // The form decides what is offered. `[dispaly]` is compared with the table names and
            // suggests "display"; `theme = "dark"` above the first header is compared with the
            // keys of all tables and suggests "display.theme", showing the table it belongs in.
            const bool is_table = written_as_table(node);
            if (is_table) {
                for (const auto& t : TABLES)
                    nearest.offer(t.name, std::string(t.name));
            } else {
                for (const auto& k : KEYS)
                    nearest.offer(k.key.name, fmt::format("{}.{}", k.key.table, k.key.name));
            }
            add(key, {std::string(name), is_table, 0, std::move(nearest).take()});
            continue;
        }
        const auto* entries = node.as_table();
        if (entries == nullptr)
            continue; // a type error, which map_config reports
        for (auto&& [inner_key, inner] : *entries) {
            const std::string_view inner_name = inner_key.str();
            // Table and name must both match: `url` belongs to rabbitmq, so under connection it is
            // unknown and gets "rabbitmq.url" as its suggestion.
            bool known = false;
            for (const auto& k : KEYS)
                known = known || (k.key.table == table->name && k.key.name == inner_name);
            if (known)
                continue;
            // A table nested in a known one is reported by its dotted name and without a
            // suggestion. One written inline falls through and is treated as a key.
            if (written_as_table(inner)) {
                add(inner_key, {fmt::format("{}.{}", table->name, inner_name), true, 0, {}});
                continue;
            }
            // The keys of its own table first: of two names equally near, that one is meant.
            Nearest nearest(inner_name);
            // Names from this table are shown bare, those from others with their table in front. A
            // name from another table replaces one from here only when it is strictly nearer.
            for (const auto& k : KEYS)
                if (k.key.table == table->name)
                    nearest.offer(k.key.name, std::string(k.key.name));
            for (const auto& k : KEYS)
                if (k.key.table != table->name)
                    nearest.offer(k.key.name, fmt::format("{}.{}", k.key.table, k.key.name));
            add(inner_key, {std::string(inner_name), false, 0, std::move(nearest).take()});
        }
    }
    // The document's tables are ordered by name; the user reads the file from the top.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line
                                            : a.first.column < b.first.column;
    });
    // The positions have done their work once the list is sorted, so only the entries are handed
    // on.
    std::vector<UnknownKey> out;
    for (auto& [at, unknown] : found)
        out.push_back(std::move(unknown));
    return out;
}

// Unknown keys are passed over here without an error; reporting them is left to unknown_keys.
Result<Config> map_config(const toml::table& root) {
    // Runs parallel to TABLES. An entry stays null when an optional table is missing, and the loop
    // over KEYS depends on that.
    std::array<const toml::table*, TABLES.size()> tables{};
    for (std::size_t i = 0; i < TABLES.size(); ++i) {
        const TableMapping& t = TABLES[i];
        const toml::node* node = root.get(t.name);
        if (node == nullptr) {
            if (t.required)
                return ErrorChain(fmt::format("missing field `{}`", t.name));
            continue;
        }
        // `display = 3` fails here with "expected struct DisplayConfig". Since all tables are
        // checked before any key is read, such an error comes ahead of one about a bad value in an
        // earlier table.
        if (!node->is_table())
            return invalid_type(*node, t.name, fmt::format("struct {}", t.record));
        tables[i] = node->as_table();
    }
    // Starts from the defaults of Config; a key that the file leaves out keeps its default because
    // its row is skipped below.
    Config c;
    for (const KeyMapping& mapping : KEYS) {
        // The loop needs no bound because the static_assert on KEYS guarantees a match.
        std::size_t t = 0;
        while (TABLES[t].name != mapping.key.table)
            ++t;
        const toml::node* node = tables[t] == nullptr ? nullptr : tables[t]->get(mapping.key.name);
        if (node == nullptr)
            continue;
        // A named string, so that the view passed to the row's function stays valid throughout the
        // call.
        const std::string name = fmt::format("{}.{}", mapping.key.table, mapping.key.name);
        if (auto read = mapping.read(*node, name, c); !read)
            return read.error();
    }
    return c;
}

} // namespace vantorel::core::detail

namespace vantorel::core {

// The span refers to static storage and lists the keys in the order of KEYS, so callers may keep
// it and have nothing to free.
std::span<const ConfigKey> known_config_keys() { return detail::KEY_NAMES; }

} // namespace vantorel::core
