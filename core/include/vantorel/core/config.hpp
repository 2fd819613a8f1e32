// The monitor's configuration: one TOML file read once at start, with a default for every key.
// The readers of the texts that the file and the command line share are in setting_text.hpp.
#pragma once

#include <larkspire/types/enums.hpp>
#include <vantorel/core/error_chain.hpp>
#include <vantorel/core/setting_text.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

std::string default_agent_id();        // "vantorel-1"
std::string default_log_level();       // "info"
std::string default_alerts_exchange(); // "larkspire.alerts.evaluated"
std::string default_consumer_name();   // "terminal"
std::string default_min_tier();        // "C"

// The most alerts the box draws (`display.display_lines`, `--lines`): the box is two terminal
// lines per alert in standard mode, and a frame is built whole in memory on every redraw.
inline constexpr std::size_t MAX_DISPLAY_LINES = 1000;
// The longest redraw period (`display.update_interval_ms`): one day. The timer counts in
// nanoseconds, which a period near the top of 64 bits would overflow.
inline constexpr std::uint64_t MAX_UPDATE_INTERVAL_MS = 86'400'000;

// The bounds of `rabbitmq.queue_expires_ms`, the time after which the broker deletes a queue
// pair that no monitor uses. The running monitor renews its dead-letter queue's lease four
// times per period, so a period of a second still leaves it a quarter second between renewals.
inline constexpr std::uint64_t MIN_QUEUE_EXPIRES_MS = 1000;
inline constexpr std::uint64_t MAX_QUEUE_EXPIRES_MS = 30ull * 86'400'000;
inline constexpr std::uint64_t DEFAULT_QUEUE_EXPIRES_MS = 86'400'000; // one day

// The bounds of `rabbitmq.heartbeat_seconds` and `connection.websocket_ping_seconds`: a peer
// silent for twice the interval counts as lost. 10 s by default, so that a dead broker or server
// is noticed within 20 s.
inline constexpr std::uint32_t MIN_LIVENESS_SECONDS = 5;
inline constexpr std::uint32_t MAX_LIVENESS_SECONDS = 60;
inline constexpr std::uint32_t DEFAULT_LIVENESS_SECONDS = 10;

// How a broker monitor reads the alerts exchange: a queue pair of its own (the default), or the
// desk's one replicated stream, which every monitor reads from an offset it remembers.
enum class SourceMode : std::uint8_t { Queue = 0, Stream = 1 };

// In which order a monitor given the addresses of a cluster's nodes tries them: as listed (every
// monitor starts at the first), or shuffled once per monitor, which spreads a desk over the nodes.
enum class AddressOrder : std::uint8_t { Listed = 0, Shuffled = 1 };

// `rabbitmq.stream_max_age` by default: one day.
inline constexpr std::uint64_t DEFAULT_STREAM_MAX_AGE_SECONDS = 86'400;
// The longest age a monitor declares a stream with: ten years (in seconds).
inline constexpr std::uint64_t MAX_STREAM_MAX_AGE_SECONDS = 10ull * 366 * 86'400;

// One line per alert, or two (the second with company data or the news headline).
enum class DisplayMode : std::uint8_t { Compact = 0, Standard = 1 };

// The colours of the box: for a dark background (the default) or a light one.
// Auto: light on a light background (as the terminal tells it, else COLORFGBG), else dark.
enum class DisplayTheme : std::uint8_t { Dark = 0, Light = 1, Auto = 2 };
// A setting that is on, off, or as the terminal allows (auto).
enum class Toggle : std::uint8_t { Auto, On, Off };
// When desktop notices are raised: always, or only while the window does not have the focus.
enum class NotifyWhen : std::uint8_t { Always, Unfocused };

// Which escape sequence raises a desktop notice through the terminal: chosen from the
// environment (Auto), or forced.
enum class NotifyStyle : std::uint8_t { Auto = 0, Osc9 = 1, Osc777 = 2, Osc99 = 3 };

struct AgentConfig {
    std::string id = default_agent_id();
    std::string log_level = default_log_level(); // kept; the log level is fixed at INFO
};

struct ConnectionConfig {
    std::optional<std::string> websocket_url; // when set, alerts come from this WebSocket server
    std::optional<std::string> api_key;       // appended to the WebSocket URL's query
    // A ping frame goes to the WebSocket server this often (seconds); nothing at all from it
    // for twice as long and the connection counts as lost.
    std::uint32_t websocket_ping_seconds = DEFAULT_LIVENESS_SECONDS;
};

struct RabbitMQConfig {
    // AMQP URI of the broker, or of the nodes of a cluster separated by commas (an array in the
    // file).
    std::string url;
    std::string alerts_exchange = default_alerts_exchange();
    std::uint16_t prefetch_count = 10; // 0 means no limit on unacknowledged deliveries
    // The heartbeat interval offered to the broker (seconds): a broker silent for twice the
    // interval agreed counts as lost.
    std::uint32_t heartbeat_seconds = DEFAULT_LIVENESS_SECONDS;
    // Names this monitor's queue "{alerts_exchange}.vantorel-{consumer_name}" (or "-1" to "-9"
    // when monitors of the same name hold it) and its consumer tag.
    std::string consumer_name = default_consumer_name();
    // The broker deletes this monitor's queue and its dead-letter queue once no monitor has
    // used them for this long (ms), so that the durable queues of monitors that are gone do not
    // pile up; MIN_QUEUE_EXPIRES_MS to MAX_QUEUE_EXPIRES_MS.
    std::uint64_t queue_expires_ms = DEFAULT_QUEUE_EXPIRES_MS;
    // Queue pair or stream (`rabbitmq.mode`, `--stream`).
    SourceMode mode = SourceMode::Queue;
    // The order of the addresses of a cluster (`rabbitmq.address_order`, `--address-order`).
    AddressOrder address_order = AddressOrder::Listed;
    // The seed of the shuffled order (a test aid, VANTOREL_ADDRESS_SEED; not read from the
    // file); none: a fresh random one.
    std::optional<std::uint64_t> address_seed = std::nullopt;
    // The stream's name; empty: "{alerts_exchange}.stream" (see stream_name).
    std::string stream;
    // The retention a monitor that finds the stream missing declares it with: "x-max-age"
    // (seconds; 0: no age limit), "x-max-length-bytes" (0: no size limit) and
    // "x-initial-cluster-size" (0: the broker's default, a member on every node).
    std::uint64_t stream_max_age_seconds = DEFAULT_STREAM_MAX_AGE_SECONDS;
    std::uint64_t stream_max_length_bytes = 0;
    std::uint32_t stream_initial_cluster_size = 0;
    // Where a stream monitor starts reading (`rabbitmq.since`, `--since`, see Since); empty:
    // at the next alert published.
    std::string since;

    [[nodiscard]] std::string stream_name() const {
        return stream.empty() ? alerts_exchange + ".stream" : stream;
    }
};

// Success when the broker settings can be used together; else the error says why not: a
// stream needs a prefetch limit above 0 (the broker refuses a consumer without one), and a
// back-fill start only applies to a stream.
[[nodiscard]] Outcome check_rabbitmq_settings(const RabbitMQConfig& config);

// The longest repeat window (`display.repeat_seconds`) and snooze (`display.snooze_minutes`):
// a day.
inline constexpr std::uint32_t MAX_REPEAT_SECONDS = 86'400;
inline constexpr std::uint32_t MAX_SNOOZE_MINUTES = 1'440;

struct DisplayConfig {
    std::size_t max_alerts = 1000; // rows kept in memory
    // "A", "B" or "C", as the file and --tier are checked to give; read through
    // Config::min_quality_tier.
    std::string min_tier = default_min_tier();
    bool audio_alerts = true;               // bell for tier A rows
    std::uint64_t update_interval_ms = 500; // redraw period; 1 to MAX_UPDATE_INTERVAL_MS
    std::size_t display_lines = 3;          // alerts drawn in the box; at most MAX_DISPLAY_LINES
    DisplayMode display_mode = DisplayMode::Standard;
    DisplayTheme theme = DisplayTheme::Auto;
    // Symbols the trader follows: their rows stand out; the tiers of notices and of the alert
    // program may be "watchlist" (notify_watchlist, on_alert_watchlist).
    std::vector<std::string> watchlist;
    // The alert kinds the box shows, one bit per AlertType (all by default).
    std::uint8_t kinds = ALL_KINDS;
    bool always_on_top = false; // kept; not used by a terminal program
    std::string journal;        // file that every alert taken is appended to; empty: none
    // A desktop notice through the terminal for each alert at or above notify_min_tier.
    bool notify = false;
    NotifyStyle notify_style = NotifyStyle::Auto;
    larkspire::types::QualityTier notify_min_tier = larkspire::types::QualityTier::A;
    bool notify_watchlist = false; // notify_min_tier = "watchlist": the watched symbols only
    // The trader's program, started for each alert at or above on_alert_min_tier: the program
    // and its arguments, never a shell line. Empty: none.
    std::vector<std::string> on_alert;
    larkspire::types::QualityTier on_alert_min_tier = larkspire::types::QualityTier::A;
    bool on_alert_watchlist = false; // on_alert_min_tier = "watchlist": the watched symbols only
    // An alert of the same symbol and kind as one within this many seconds counts as a repeat:
    // its row shows how many times they fired today. 0: no counting.
    std::uint32_t repeat_seconds = 300;
    // The chart of a symbol: an http or https address with "{symbol}", which becomes the symbol
    // percent-encoded. Empty: none (no links, nothing to open).
    std::string chart_url;
    // The program that opens a chart's address, given it as its one argument; none given: the
    // desktop's opener where there is a desktop session and it is installed. Empty: none (the
    // footer shows the address to click).
    std::optional<std::vector<std::string>> open_command;
    // Whether symbols link to their chart: auto goes by the terminal (not TERM=dumb or linux,
    // not under GNU screen, not with NO_HYPERLINKS set).
    Toggle links = Toggle::Auto;
    // Each frame drawn at once (DEC mode 2026): auto where the terminal says it has it; on for
    // one that has it without saying so.
    Toggle synchronized_output = Toggle::Auto;
    // The program that takes a copied symbol on its standard input; empty: the terminal's
    // clipboard (OSC 52).
    std::vector<std::string> copy_command;
    // Clicks select a row, a double click opens its chart, the wheel moves the selection.
    bool mouse = false;
    NotifyWhen notify_when = NotifyWhen::Always;
    // Only the newest alert of each run of repeats is shown (key r switches it while running).
    bool collapse_repeats = false;
    // How long x hides a symbol and silences its bell, notices and program.
    std::uint32_t snooze_minutes = 15;
};

// A key of the configuration file: the table it sits in and its name.
struct ConfigKey {
    std::string_view table;
    std::string_view name;
};

// Every key the file may hold, table by table, as Config::from_file reads them.
[[nodiscard]] std::span<const ConfigKey> known_config_keys();

// A key or a table of the file that the reader does not know. It is skipped; the user is told,
// since a misspelt key would otherwise silently leave its setting at the default.
struct UnknownKey {
    // As written from its table's level: "display_line" for a key of [display], "bogus" for a
    // table or a key at the top, "display.colours" for a table inside a known one.
    std::string name;
    bool is_table = false;
    std::uint32_t line = 0;
    // The nearest known key ("display_lines", or "display.theme" from another table) or table,
    // when one is near; else empty.
    std::string suggestion;

    // "display_line: unknown key; did you mean display_lines?", "[bogus]: unknown table".
    [[nodiscard]] std::string message() const;
};

struct LoadedConfig;

struct Config {
    AgentConfig agent;
    ConnectionConfig connection;
    RabbitMQConfig rabbitmq;
    DisplayConfig display;

    // Reads and maps the file. Errors: "Failed to read config: {path}" caused by the operating
    // system's error (also for text that is not UTF-8), by a path that is not a regular file (a
    // FIFO or a device is never read) or by a file of more than 1 MiB; or "Failed to parse
    // config: {path}" caused by the reader's message, which names the key, the line and the
    // column. The tables `agent` and `display` are required; a missing key takes its default, an
    // absent `connection` or `rabbitmq` table its defaults; unknown keys and tables are skipped
    // and listed in the result. `display.display_lines` above MAX_DISPLAY_LINES and
    // `display.update_interval_ms` of 0 or above MAX_UPDATE_INTERVAL_MS, and
    // `rabbitmq.queue_expires_ms` outside its bounds, are refused, naming the value and the
    // bound, and so is a `rabbitmq.consumer_name` that check_consumer_name refuses.
    // `display.min_tier`, `display.notify_min_tier` and `display.on_alert_min_tier` must be
    // "A", "B" or "C" (either case; the latter two may be "watchlist"), `display.notify_style`
    // one of "auto", "osc9", "osc777", "osc99", and `display.on_alert` an array of strings
    // whose first names the program (none empty or holding a NUL).
    [[nodiscard]] static Result<LoadedConfig> from_file(const std::string& path);

    // "A"/"a" give tier A, "B"/"b" tier B, every other text tier C.
    [[nodiscard]] larkspire::types::QualityTier min_quality_tier() const;
};

// What reading the file gave: the configuration, and the keys it skipped, in the file's order.
struct LoadedConfig {
    Config config;
    std::vector<UnknownKey> unknown_keys;
};

} // namespace vantorel::core
