/*
 * Turns the command line into an Args value, or into a ParseExit with the exit code when the
 * program should stop at once. parse_args declares the options, sends the raw arguments through
 * split_equals_forms, lets CLI11 read most values into local strings, and then copies into Args
 * those that were given, so an option left out can be told from an empty one. Checks run inside
 * the parse, so the conversions after it work on text already accepted. Help and version text go
 * to out and complaints to err; the parser's own complaints pass through masked_error and the
 * terminal sanitizer on the way.
 */
#include "term/text.hpp"

#include <larkspire/common/redact.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/app/cli.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace vantorel::tui {

namespace {

// Read by parse_args itself and tied to no option, so the help text does not list it.
constexpr const char* ADDRESS_SEED_ENV = "VANTOREL_ADDRESS_SEED";
constexpr const char* ABOUT = "Vantorel - Real-time terminal display of trading alerts";
// Shown by --help only; -h prints the shorter ABOUT.
constexpr const char* LONG_ABOUT =
    "Vantorel - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// Only plain unsigned decimal numbers that fit a machine word.
std::optional<std::size_t> parse_count(const std::string& text) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit and reports overflow through ec, so
    // both must be tested. For "12x" it reads 12 and stops at the x, ptr differs from end, and the
    // whole text is refused rather than cut to 12.
    if (ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

// The "=" forms CLI11 reads otherwise than users mean them, spelled as two arguments: "-t=A"
// (CLI11 would take "=A") becomes "-t" "A", and "--api-key=" (CLI11 would take the next
// argument) becomes "--api-key" "" as if the empty text had been quoted. Only options that take
// a value are split, and nothing after "--".
std::vector<std::string>
split_equals_forms(const CLI::App& app, int argc, const char* const* argv) {
    std::vector<std::string> out;
    // Each split adds one argument, so this is room for one; further splits only make the vector
    // grow.
    out.reserve(static_cast<std::size_t>(argc) + 1);
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        // The "=" at index 2 means a dash and a single letter before it, as in "-t=A". The test on
        // the second character keeps "--=x" out.
        const bool short_form = eq == 2 && arg[0] == '-' && arg[1] != '-';
        // A long option counts only when the "=" is its last character: in "--api-key=" it is at
        // index 9 of 10 characters. "--tier=A" stays whole.
        const bool empty_long_form =
            eq != std::string::npos && eq + 1 == arg.size() && eq > 2 && arg.rfind("--", 0) == 0;
        // The program name at index 0 is never looked up. A name the parser does not know gives
        // null, so such an argument goes on unchanged and CLI11 reports it as typed.
        const CLI::Option* option = i == 0 || options_end || !(short_form || empty_long_form)
                                        ? nullptr
                                        : app.get_option_no_throw(arg.substr(0, eq));
        if (arg == "--")
            options_end = true;
        // A type size of 0 marks a flag. It takes no value, so the split would leave a stray
        // argument behind it.
        if (option == nullptr || option->get_type_size() == 0) {
            out.push_back(arg);
            continue;
        }
        // The first "=" is the one that splits: "-t=A=B" becomes "-t" and "A=B".
        out.push_back(arg.substr(0, eq));
        out.push_back(arg.substr(eq + 1));
    }
    return out;
}

// The parser's error as the user may see it: an argument it names (one it did not expect, or
// whose value it refused) may be a broker URL with its password, typed with a space where a
// comma belongs.
std::string masked_error(std::string message, const std::vector<std::string>& args) {
    // These are views into args, so args must stay unchanged while the message is being masked.
    std::vector<std::string_view> secret;
    // An argument that masking would change is one that holds a password. The program name at
    // index 0 is skipped.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (larkspire::common::mask_url_password(args[i]) != args[i])
            secret.push_back(args[i]);
    // The longest first: an argument may hold another.
    std::sort(secret.begin(), secret.end(),
              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (const auto arg : secret) {
        const std::string masked = larkspire::common::mask_url_password(arg);
        // The search goes on behind the text just put in. Started again from the same place, it
        // could find the argument inside its own replacement and never end.
        for (auto at = message.find(arg); at != std::string::npos;
             at = message.find(arg, at + masked.size()))
            message.replace(at, arg.size(), masked);
    }
    return message;
}

} // namespace

// Gives the Args to run with, or a ParseExit: code 0 after help or version, code 2 when an
// argument or the address seed is refused.
std::variant<Args, ParseExit>
parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Args args;
    // An option left out leaves its string empty, just as an explicit empty value does. The
    // strings alone cannot tell the two apart, so app.count is asked after the parse.
    std::string rabbitmq_url, websocket_url, api_key, tier, lines_text, journal, consumer_name,
        since;
    bool long_help = false;

    CLI::App app{ABOUT, "vantorel"};
    // Naming only "-h" replaces CLI11's built-in help flag and frees "--help" for the flag below;
    // declaring the same name twice would throw.
    app.set_help_flag("-h", "Print help (see more with '--help')");
    // An ordinary flag that does not stop the parse, so the long description can be set
    // afterwards. A refused argument beside --help therefore still ends in the error and code 2.
    app.add_flag("--help", long_help, "Print help");
    app.set_version_flag("-V,--version", std::string("vantorel ") + VERSION, "Print version");
    // The default named in the option text is help text only and sets nothing; without the option
    // or its variable, args.config keeps the value it was constructed with.
    app.add_option("-c,--config", args.config, "Path to configuration file")
        ->option_text("CONFIG [env: LARKSPIRE_CONFIG] [default: vantorel.toml]")
        ->envname("LARKSPIRE_CONFIG");
    app.add_option("--rabbitmq-url", rabbitmq_url, "RabbitMQ URL (overrides config file)")
        ->option_text("RABBITMQ_URL [env: RABBITMQ_URL]")
        ->envname("RABBITMQ_URL");
    app.add_option("--websocket-url", websocket_url,
                   "WebSocket URL (overrides RabbitMQ connection) e.g., "
                   "ws://localhost:8080/api/ws/alerts")
        ->option_text("WEBSOCKET_URL [env: WEBSOCKET_URL]")
        ->envname("WEBSOCKET_URL");
    app.add_option("--api-key", api_key, "API key for WebSocket authentication")
        ->option_text("API_KEY [env: API_KEY]")
        ->envname("API_KEY");
    app.add_option("-t,--tier", tier, "Minimum quality tier to display (A, B, or C)")
        ->option_text("TIER")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // The tier is read here only to refuse bad text; Args receives the text itself.
                if (auto read = core::parse_tier(text); !read)
                    return read.error().message();
                return {};
            },
            "TIER", "tier"));
    app.add_option("-n,--lines", lines_text, "Number of alert lines to display")
        ->option_text("LINES")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                const auto lines = parse_count(text);
                if (!lines)
                    return "invalid digit found in string: '" + text + "'";
                // The limit itself is still accepted; only a larger number is refused.
                if (*lines > core::MAX_DISPLAY_LINES)
                    return fmt::format("{} is more than {}, the most alerts the box draws", text,
                                       core::MAX_DISPLAY_LINES);
                return {};
            },
            "LINES", "unsigned"));
    app.add_flag("--standard", args.standard,
                 "Use standard display mode (2 lines per alert with company info)");
    app.add_flag("--notify", args.notify,
                 "Raise a desktop notice through the terminal for each alert at or above "
                 "display.notify_min_tier (turns display.notify on)");
    app.add_option("--journal", journal,
                   "Append every alert taken (shown or not) to this file, one JSON line each; "
                   "replay it with vantorel-feed (overrides display.journal; empty: none)")
        ->option_text("FILE [env: VANTOREL_JOURNAL]")
        ->envname("VANTOREL_JOURNAL");
    app.add_option(
           "--consumer-name", consumer_name,
           "Name of this monitor's queue on the broker, {exchange}.vantorel-{name}; monitors "
           "of one name share at most ten queues (overrides rabbitmq.consumer_name) "
           "[default: terminal]")
        ->option_text("NAME [env: VANTOREL_CONSUMER_NAME]")
        ->envname("VANTOREL_CONSUMER_NAME");
    app.add_flag("--stream", args.stream,
                 "Read the desk's replicated stream {exchange}.stream instead of a queue of this "
                 "monitor's own (rabbitmq.mode = \"stream\")");
    std::string address_order;
    // IsMember compares the text exactly, so after the parse one comparison is enough to tell the
    // two orders apart.
    app.add_option("--address-order", address_order,
                   "Order in which the addresses of a cluster's nodes are tried: listed (the "
                   "first that answers) or shuffled (a random order for each monitor, which "
                   "spreads a desk over the nodes) (overrides rabbitmq.address_order)")
        ->option_text("ORDER")
        ->check(CLI::IsMember({"listed", "shuffled"}));
    app.add_option("--since", since,
                   "With --stream: start with the alerts since then: 30s, 30m, 2h, 1d (before "
                   "now), 09:30 (today, local time) or an RFC 3339 time (overrides "
                   "rabbitmq.since)")
        ->option_text("WHEN");
    std::string theme, watch, kinds;
    app.add_option("--theme", theme,
                   "Colours for a dark background (dark), a light one (light), or as the "
                   "terminal's background is (auto) (overrides display.theme)")
        ->option_text("THEME")
        ->check(CLI::IsMember({"dark", "light", "auto"}));
    app.add_flag("--mouse", args.mouse,
                 "Clicks select a row, a double click opens its chart, the wheel moves the "
                 "selection (display.mouse = true)");
    app.add_option("--watch", watch,
                   "Symbols to follow, comma-separated: their rows stand out (overrides "
                   "display.watchlist)")
        ->option_text("SYMBOLS");
    app.add_option("--kinds", kinds,
                   "Alert kinds shown, by their letters: H,L,V,T,B,S,M (overrides display.kinds)")
        ->option_text("KINDS")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // The same split of the same text is turned into the mask after the parse, so what
                // passes here is what kinds_mask receives.
                if (auto checked = core::check_kinds(core::split_list(text)); !checked)
                    return checked.error().message();
                return {};
            },
            "KINDS", "kinds"));

    // Must follow the last option declared, since the split looks names up in app and would leave
    // an undeclared option whole.
    const auto args_text = split_equals_forms(app, argc, argv);
    // CallForHelp and CallForVersion derive from ParseError, so their handlers stand before the
    // general one; behind it, asking for help would be reported as an error with code 2.
    try {
        // The pointers lead into the strings of args_text, which outlives the parse and is not
        // changed during it.
        std::vector<const char*> args_view;
        for (const auto& a : args_text)
            args_view.push_back(a.c_str());
        app.parse(static_cast<int>(args_view.size()), args_view.data());
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return ParseExit{0};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return ParseExit{0};
    } catch (const CLI::ParseError& e) {
        // The message quotes what was typed, which may hold control characters.
        err << "error: " << sanitize_for_terminal(masked_error(e.what(), args_text)) << "\n\n"
            << "Usage: vantorel [OPTIONS]\n\n"
            << "For more information, try '--help'.\n";
        return ParseExit{2};
    }
    if (long_help) {
        app.description(LONG_ABOUT);
        out << app.help();
        return ParseExit{0};
    }
    // Fills the optional only when the option had a value, from the command line or from its
    // environment variable. With "--api-key=" the result is an empty string, not an unset one, so
    // it can still override the config file. The value is moved out, so each string is handed over
    // once.
    const auto given = [&](const char* name, std::string& value, std::optional<std::string>& into) {
        if (app.count(name) > 0)
            into = std::move(value);
    };
    given("--rabbitmq-url", rabbitmq_url, args.rabbitmq_url);
    given("--websocket-url", websocket_url, args.websocket_url);
    given("--api-key", api_key, args.api_key);
    given("--tier", tier, args.tier);
    given("--journal", journal, args.journal);
    given("--consumer-name", consumer_name, args.consumer_name);
    given("--since", since, args.since);
    // The check on --theme lets three words through, so whatever is neither "light" nor "auto"
    // here is "dark".
    if (app.count("--theme") > 0)
        args.theme = theme == "light"  ? core::DisplayTheme::Light
                     : theme == "auto" ? core::DisplayTheme::Auto
                                       : core::DisplayTheme::Dark;
    if (app.count("--address-order") > 0)
        args.address_order =
            address_order == "shuffled" ? core::AddressOrder::Shuffled : core::AddressOrder::Listed;
    if (app.count("--watch") > 0)
        args.watch = core::split_list(watch);
    if (app.count("--kinds") > 0)
        args.kinds = core::kinds_mask(core::split_list(kinds));
    // The validator ran parse_count on this same text, so a given value does not come back empty
    // here.
    if (app.count("--lines") > 0)
        args.lines = parse_count(lines_text);
    // A known shuffled order for tests that check how monitors spread over a cluster.
    if (const char* seed = std::getenv(ADDRESS_SEED_ENV); seed != nullptr && *seed != '\0') {
        // An empty variable counts as unset. Otherwise "42" is taken as 42, while "-1" or "4x"
        // ends the program with code 2.
        const auto value = parse_count(seed);
        if (!value) {
            err << "error: " << ADDRESS_SEED_ENV << " must be a whole number, not '" << seed
                << "'\n";
            return ParseExit{2};
        }
        args.address_seed = *value;
    }
    return args;
}

} // namespace vantorel::tui
