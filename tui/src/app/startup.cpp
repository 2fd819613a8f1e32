#include <larkspire/common/redact.hpp>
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
    if (args.since)
        config.rabbitmq.since = *args.since;
    if (args.theme)
        config.display.theme = *args.theme;
    if (args.watch)
        config.display.watchlist = *args.watch;
    if (args.kinds)
        config.display.kinds = *args.kinds;
}

core::Outcome check_overrides(const core::Config& config, const Args& args) {
    // The file's consumer name was checked when it was read.
    if (args.consumer_name) {
        if (auto checked =
                core::check_consumer_name(*args.consumer_name, config.rabbitmq.alerts_exchange);
            !checked)
            return std::move(checked.error())
                .context("Invalid consumer name (--consumer-name or VANTOREL_CONSUMER_NAME)");
    }
    // The WebSocket source has no broker settings to disagree.
    if (args.websocket_url || config.connection.websocket_url)
        return {};
    if (auto checked = core::check_rabbitmq_settings(config.rabbitmq); !checked)
        return std::move(checked.error()).context("Invalid broker settings");
    if (!config.rabbitmq.since.empty()) {
        // The file's text was read when the file was; --since's is read here.
        auto parsed = core::Since::parse(config.rabbitmq.since);
        if (!parsed)
            return std::move(parsed.error())
                .context("Invalid back-fill start (--since or rabbitmq.since)");
        if (auto at = parsed->instant(std::chrono::system_clock::now()); !at)
            return core::ErrorChain(
                       fmt::format("{}: {}", config.rabbitmq.since, at.error().message()))
                .context("Invalid back-fill start (--since or rabbitmq.since)");
    }
    return {};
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
    out += fmt::format("Config: {}\n", args.config);
    if (!source.websocket_url) {
        out += fmt::format("Connection: RabbitMQ ({})\n",
                           larkspire::common::mask_url_password(config.rabbitmq.url));
        if (config.rabbitmq.consumer_name != core::default_consumer_name())
            out += fmt::format("Consumer name: {}\n", config.rabbitmq.consumer_name);
    } else if (source.api_key) {
        out += fmt::format("Connection: WebSocket ({} (with auth))\n",
                           larkspire::common::mask_url_without_query(*source.websocket_url));
    } else {
        // Without a key of ours the query is still the user's own, and may carry a key or a
        // token of another name: that it is there is shown, never what it holds. A URL may
        // carry a password in its user information too.
        const std::string shown = larkspire::common::mask_url_without_query(*source.websocket_url);
        const std::string whole = larkspire::common::mask_url_password(*source.websocket_url);
        const bool has_query = whole.size() > shown.size() && whole[shown.size()] == '?';
        out += fmt::format("Connection: WebSocket ({}{})\n", shown, has_query ? "?***" : "");
    }
    out += "\n";
    return out;
}

} // namespace vantorel::tui
