#include "term/text.hpp"

#include <larkspire/common/rabbitmq.hpp>
#include <larkspire/common/redact.hpp>
#include <vantorel/core/consumer.hpp>
#include <vantorel/core/ws_consumer.hpp>
#include <vantorel/tui/app/startup.hpp>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace vantorel::tui {

void apply_overrides(core::Config& config, const Args& args) {
    if (args.rabbitmq_url)
        config.rabbitmq.url = *args.rabbitmq_url;
    if (args.tier)
        config.display.min_tier = *args.tier;
    if (args.lines)
        config.display.display_lines = *args.lines;
    if (args.standard)
        config.display.display_mode = core::DisplayMode::Standard;
    if (args.journal)
        config.display.journal = *args.journal;
    if (args.consumer_name)
        config.rabbitmq.consumer_name = *args.consumer_name;
    if (args.notify)
        config.display.notify = true;
    if (args.stream)
        config.rabbitmq.mode = core::SourceMode::Stream;
    if (args.address_order)
        config.rabbitmq.address_order = *args.address_order;
    if (args.address_seed)
        config.rabbitmq.address_seed = *args.address_seed;
    if (args.since)
        config.rabbitmq.since = *args.since;
    if (args.theme)
        config.display.theme = *args.theme;
    if (args.mouse)
        config.display.mouse = true;
    if (args.watch)
        config.display.watchlist = *args.watch;
    if (args.kinds)
        config.display.kinds = *args.kinds;
}

namespace {

// A refusal of what `from_option` says came from an option (BAD_OPTION_STATUS) or else from the
// file (FAILED_START_STATUS).
boost::system::result<StartChecks, Refusal> refused(core::ErrorChain error, bool from_option) {
    return Refusal{std::move(error), from_option ? BAD_OPTION_STATUS : FAILED_START_STATUS};
}

} // namespace

boost::system::result<StartChecks, Refusal> check_overrides(
    const core::Config& config, const Args& args, std::chrono::system_clock::time_point now) {
    // The file's consumer name was checked when it was read.
    if (args.consumer_name) {
        if (auto checked =
                core::check_consumer_name(*args.consumer_name, config.rabbitmq.alerts_exchange);
            !checked)
            return refused(
                std::move(checked.error())
                    .context("Invalid consumer name (--consumer-name or VANTOREL_CONSUMER_NAME)"),
                true);
    }
    const ResolvedSource source = resolve_source(args, config);
    if (source.websocket_url) {
        // The WebSocket source has no broker settings to disagree, but its address must read:
        // a URL that does not would only be failed attempts, retried for ever. The key goes
        // into the URL's query, which it may break.
        const std::string& url =
            args.websocket_url ? *args.websocket_url : *config.connection.websocket_url;
        if (auto checked = core::WebSocketConsumer::check_url(url); !checked)
            return refused(std::move(checked.error())
                               .context(args.websocket_url
                                            ? "Invalid WebSocket URL (--websocket-url or "
                                              "WEBSOCKET_URL)"
                                            : "Invalid WebSocket URL (connection.websocket_url)"),
                           args.websocket_url.has_value());
        if (auto checked = core::WebSocketConsumer::check_url(*source.websocket_url); !checked)
            return refused(std::move(checked.error())
                               .context(args.api_key ? "The API key (--api-key or API_KEY) "
                                                       "cannot go into the WebSocket URL"
                                                     : "The API key (connection.api_key) cannot "
                                                       "go into the WebSocket URL"),
                           args.api_key.has_value());
        return StartChecks{};
    }
    if (auto addresses = larkspire::common::broker_addresses(config.rabbitmq.url); !addresses)
        return refused(core::to_chain(addresses.error())
                           .context(args.rabbitmq_url
                                        ? "Invalid broker address (--rabbitmq-url or RABBITMQ_URL)"
                                        : "Invalid broker address (rabbitmq.url)"),
                       args.rabbitmq_url.has_value());
    if (auto checked = core::check_rabbitmq_settings(config.rabbitmq); !checked) {
        // A back-fill without the stream is the option's fault when the option asked for it;
        // a stream without a prefetch limit is the file's.
        const bool from_option =
            args.since.has_value() && config.rabbitmq.mode == core::SourceMode::Queue;
        return refused(std::move(checked.error()).context("Invalid broker settings"), from_option);
    }
    StartChecks checks;
    if (!config.rabbitmq.since.empty()) {
        // The file's text was read when the file was; --since's is read here.
        const char* context = "Invalid back-fill start (--since or rabbitmq.since)";
        auto parsed = core::Since::parse(config.rabbitmq.since);
        if (!parsed)
            return refused(std::move(parsed.error()).context(context), args.since.has_value());
        auto at = parsed->instant(now);
        if (!at)
            return refused(
                core::ErrorChain(fmt::format("{}: {}", config.rabbitmq.since, at.error().message()))
                    .context(context),
                args.since.has_value());
        checks.since = at->at;
        checks.since_note = std::move(at->note);
    }
    return checks;
}

ResolvedSource resolve_source(const Args& args, const core::Config& config) {
    ResolvedSource r;
    r.api_key = args.api_key ? args.api_key : config.connection.api_key;
    const auto& url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
    if (!url)
        return r;
    std::string connection = *url;
    if (r.api_key && !r.api_key->empty()) {
        connection += connection.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
        connection += *r.api_key;
    }
    r.websocket_url = std::move(connection);
    return r;
}

std::string monitored_name(const core::Config& config, const ResolvedSource& source) {
    if (!source.websocket_url)
        return config.rabbitmq.alerts_exchange;
    const auto parsed = boost::urls::parse_uri(*source.websocket_url);
    if (!parsed || !parsed->has_authority())
        return "a WebSocket server";
    return fmt::format("{}://{}{}", std::string_view(parsed->scheme()),
                       std::string_view(parsed->encoded_host_and_port()),
                       std::string_view(parsed->encoded_path()));
}

std::string banner(const Args& args, const core::Config& config, const ResolvedSource& source) {
    std::string out = "Starting Vantorel\n";
    // Each value as rows show outside text: a control character in a path, a URL or a name
    // (an ESC [2J in RABBITMQ_URL would clear the screen) is shown as U+FFFD.
    const auto shown = [](std::string_view text) { return sanitize_for_terminal(text); };
    out += fmt::format("Config: {}\n", shown(args.config));
    if (!source.websocket_url) {
        out += fmt::format("Connection: RabbitMQ ({})\n",
                           shown(larkspire::common::mask_url_password(config.rabbitmq.url)));
        if (config.rabbitmq.consumer_name != core::default_consumer_name())
            out += fmt::format("Consumer name: {}\n", shown(config.rabbitmq.consumer_name));
    } else if (source.api_key) {
        out += fmt::format("Connection: WebSocket ({} (with auth))\n",
                           shown(larkspire::common::mask_url_without_query(*source.websocket_url)));
    } else {
        // Without a key of ours the query is still the user's own, and may carry a key or a
        // token of another name: that it is there is shown, never what it holds. A URL may
        // carry a password in its user information too.
        const std::string bare = larkspire::common::mask_url_without_query(*source.websocket_url);
        const std::string whole = larkspire::common::mask_url_password(*source.websocket_url);
        const bool has_query = whole.size() > bare.size() && whole[bare.size()] == '?';
        out += fmt::format("Connection: WebSocket ({}{})\n", shown(bare), has_query ? "?***" : "");
    }
    out += "\n";
    return out;
}

core::DisplayTheme theme_for_background(const TerminalAbilities& abilities, const char* colorfgbg) {
    const std::optional<bool> light =
        abilities.light_background ? abilities.light_background : light_from_colorfgbg(colorfgbg);
    return light.value_or(false) ? core::DisplayTheme::Light : core::DisplayTheme::Dark;
}

std::string describe(const TerminalAbilities& a) {
    if (!a.answered)
        return "no answer to the start's queries";
    return fmt::format("synchronized output {}, background {}, scheme reports {}",
                       a.synchronized_output ? "yes" : "no",
                       !a.light_background   ? "not told"
                       : *a.light_background ? "light"
                                             : "dark",
                       a.scheme_reports ? "yes" : "no");
}

bool links_wanted(core::Toggle mode, const EnvLookup& env) {
    if (mode != core::Toggle::Auto)
        return mode == core::Toggle::On;
    const auto term = env("TERM");
    if (term && (*term == "dumb" || *term == "linux"))
        return false;
    return !env("STY") && !env("NO_HYPERLINKS");
}

} // namespace vantorel::tui
