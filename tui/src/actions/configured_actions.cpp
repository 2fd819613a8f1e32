// The configured actions: notices and the alert program for each alert, and what the trader
// asks for by a key.
#include "actions/processes.hpp"

#include <vantorel/core/setting_text.hpp>
#include <vantorel/tui/actions/alert_program.hpp>
#include <vantorel/tui/actions/configured_actions.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstring>
#include <optional>

namespace vantorel::tui {

namespace {

// "tier A and above", or "the watchlist".
std::string threshold(larkspire::types::QualityTier tier, bool watchlist) {
    return watchlist ? std::string("the watchlist")
                     : fmt::format("tier {} and above", larkspire::types::to_string(tier));
}

// Whether `name` is an executable file in a folder of `path`.
bool on_path(std::string_view name, std::string_view path) {
    // Takes one entry a turn: "/usr/bin:/bin" gives "/usr/bin", then "/bin", where no colon is
    // left and the break ends the loop. An empty `path` gives false at once.
    while (!path.empty()) {
        const std::size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        // An empty entry, as in "/a::/b", is skipped: joined with the name it would make "/name"
        // and look in the root folder.
        if (!dir.empty()) {
            const std::string file = std::string(dir) + "/" + std::string(name);
            if (::access(file.c_str(), X_OK) == 0)
                return true;
        }
        if (colon == std::string_view::npos)
            break;
        // Drops the entry and its colon. After a trailing colon nothing is left, which ends the
        // loop.
        path.remove_prefix(colon + 1);
    }
    return false;
}

// Three bytes become four digits of six bits each, and a short end is padded with '=': "ABC" gives
// "QUJD", "AB" gives "QUI=", "A" gives "QQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Through unsigned char first: where char is signed, a byte from 0x80 up would widen to a
        // negative number and set the bits of its neighbours.
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += DIGITS[n >> 18 & 63];
        out += DIGITS[n >> 12 & 63];
        out += DIGITS[n >> 6 & 63];
        out += DIGITS[n & 63];
    }
    // One or two bytes are left over, and the bits of the missing ones stay zero.
    if (const std::size_t left = bytes.size() - i; left > 0) {
        unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2)
            n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += DIGITS[n >> 18 & 63];
        out += DIGITS[n >> 12 & 63];
        // With two bytes left, the third digit holds the low four bits of the second byte and two
        // zero bits; with one byte left it holds nothing, so it is padding.
        out += left == 2 ? DIGITS[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace

// A configured command wins even when it is an empty list, which turns the opener off. An empty
// result makes open_chart() show the address for a click instead of starting a program.
std::vector<std::string> open_command_for(const std::optional<std::vector<std::string>>& configured,
                                          const EnvLookup& env) {
    if (configured)
        return *configured;
    // With process_environment() as `env`, a variable set to nothing counts as absent, so
    // DISPLAY="" alone is no desktop.
    const bool desktop = env("DISPLAY").has_value() || env("WAYLAND_DISPLAY").has_value();
    const auto path = env("PATH");
    if (desktop && path && on_path("xdg-open", *path))
        return {"xdg-open"};
    return {};
}

// OSC 52, with "c" for the clipboard. Base64 has neither ESC nor control characters, so no `text`
// can end the sequence early: "AB" is sent as "QUI=" between the prefix and ST.
std::string clipboard_escape(std::string_view text) {
    return "\x1b]52;c;" + base64(text) + "\x1b\\";
}

struct ConfiguredActions::Impl {
    // Empty when notices are off or no style is known for the terminal; each use tests for it.
    std::optional<Notifier> notifier;
    std::optional<AlertProgram> program;
    // When set, alert() asks for a watched row, and the configured minimum tier no longer counts.
    bool notify_watchlist = false;
    bool program_watchlist = false;
    // Holds back alert(), backlog() and gap(), but not what a key asks for.
    bool muted = false;
    bool notify_unfocused_only = false;
    // Not known until the terminal reports it: notices go out as if it had not.
    std::optional<bool> focused;
    std::string chart;
    // Stays empty when there is no chart address, or when the chart is to be opened by a click.
    std::vector<std::string> open_command;
    // When empty, copy_symbol() goes through the terminal's clipboard sequence.
    std::vector<std::string> copy_command;
    // What a key asked the terminal to do, written before the next frame.
    std::string pending;
    // Openers and copiers: the alert program's limits, process group and environment.
    ProcessRunner helpers;

    Impl(const core::Config& config, const boost::asio::any_io_executor& ex)
        : helpers(ex,
                  ProcessLimits{},
                  ProcessEvents{
                      [] {},
                      [](int error) {
                          spdlog::error("Failed to start a program asked for by a key: {}",
                                        std::strerror(error));
                      },
                      [](const ProcessEnd& end) {
                          // `killed` is tested first: a program stopped at its time limit usually
                          // has signal 9 as its end too, and would otherwise be logged as "ended
                          // on signal 9".
                          if (!end.succeeded())
                              spdlog::warn("A program asked for by a key {}",
                                           end.killed ? std::string("was killed")
                                           : end.exited
                                               ? fmt::format("exited with status {}", end.value)
                                               : fmt::format("ended on signal {}", end.value));
                      }}) {
        const auto& d = config.display;
        if (d.notify) {
            const NoticeTarget target = notice_target(d.notify_style, process_environment());
            if (target.style) {
                // For the watchlist, every tier: the symbol decides.
                notifier.emplace(target, d.notify_watchlist ? larkspire::types::QualityTier::C
                                                            : d.notify_min_tier);
                spdlog::info("Desktop notices for {}, as {}{}{}",
                             threshold(d.notify_min_tier, d.notify_watchlist),
                             style_name(*target.style), target.tmux ? ", passed through tmux" : "",
                             d.notify_when == core::NotifyWhen::Unfocused
                                 ? ", while the window has not the focus"
                                 : "");
            } else {
                spdlog::warn("Desktop notices are on, but this terminal is not known to show them: "
                             "none are sent "
                             "(display.notify_style forces a style)");
            }
        }
        if (!d.on_alert.empty()) {
            program.emplace(ex, d.on_alert,
                            d.on_alert_watchlist ? larkspire::types::QualityTier::C
                                                 : d.on_alert_min_tier);
            spdlog::info("Alert program for {}: {}",
                         threshold(d.on_alert_min_tier, d.on_alert_watchlist),
                         fmt::join(d.on_alert, " "));
        }
        notify_watchlist = d.notify_watchlist;
        program_watchlist = d.on_alert_watchlist;
        notify_unfocused_only = d.notify_when == core::NotifyWhen::Unfocused;
        if ((notify_watchlist || program_watchlist) && d.watchlist.empty())
            spdlog::warn("Notices or the alert program are for the watchlist, which is empty: "
                         "they come for no alert (display.watchlist, --watch)");
        chart = d.chart_url;
        if (!chart.empty()) {
            // Chosen once, at the start: a later change of PATH or the display variables has no
            // effect on it.
            open_command = open_command_for(d.open_command, process_environment());
            spdlog::info("Charts at {}, opened {}", chart,
                         open_command.empty() ? std::string("by a click on the footer's address")
                                              : fmt::format("by {}", fmt::join(open_command, " ")));
        }
        copy_command = d.copy_command;
    }
};

ConfiguredActions::ConfiguredActions(const core::Config& config,
                                     const boost::asio::any_io_executor& ex)
    : impl_(std::make_unique<Impl>(config, ex)) {}

// Defaulted here, where Impl is complete, since unique_ptr needs the whole type to delete it.
ConfiguredActions::~ConfiguredActions() = default;

// Notice and program are judged apart, so one row may reach both, either or neither. A row that
// comes while muted is dropped, not kept for later.
void ConfiguredActions::alert(const core::AlertRow& row, std::string_view document) {
    Impl& i = *impl_;
    if (i.muted)
        return;
    // A focused window holds back the notice alone; the program below still gets the row.
    if (i.notifier && (!i.notify_watchlist || row.watched) &&
        !(i.notify_unfocused_only && i.focused.value_or(false)))
        i.notifier->alert(row);
    if (i.program && (!i.program_watchlist || row.watched))
        i.program->alert(row, document);
}

// Acts on what comes afterwards: notices gathered before the mute still leave through
// take_notice().
void ConfiguredActions::set_muted(bool muted) {
    impl_->muted = muted;
    spdlog::info(muted ? "Muted: no bell, notice or alert program until m is pressed again"
                       : "Unmuted");
}

void ConfiguredActions::set_focused(bool focused) { impl_->focused = focused; }

// Text asked for by a key counts even without a notifier, since it too leaves with a frame.
bool ConfiguredActions::wants_frame() const {
    return !impl_->pending.empty() || (impl_->notifier && impl_->notifier->pending());
}

// Empties what it hands over, so each sequence is written once. The key's text goes in front of
// the notifier's summaries.
FrameNotice ConfiguredActions::take_notice() {
    FrameNotice notice = impl_->notifier ? impl_->notifier->take() : FrameNotice{};
    if (!impl_->pending.empty())
        notice.once.insert(0, std::exchange(impl_->pending, {}));
    return notice;
}

// Logged even while muted; only the notice is held back. Neither the watchlist nor the focus is
// asked.
void ConfiguredActions::backlog(const BacklogSummary& summary) {
    spdlog::info("Took {}", summary.text());
    if (impl_->notifier && !impl_->muted)
        impl_->notifier->backlog(summary);
}

void ConfiguredActions::gap(std::string_view text) {
    if (impl_->notifier && !impl_->muted)
        impl_->notifier->gap(text);
}

Said ConfiguredActions::open_chart(std::string_view symbol) {
    Impl& i = *impl_;
    if (i.chart.empty())
        return {"no chart address: display.chart_url", {}};
    const std::string url = core::chart_address(i.chart, symbol);
    if (i.open_command.empty())
        return {url, url}; // for a click on it
    std::vector<std::string> argv = i.open_command;
    argv.push_back(url); // its one argument, never through a shell
    // False means only that the limit of running programs is reached. A program that cannot be
    // started is reported later, through the log, after this has returned "opening ...".
    if (!i.helpers.start(std::move(argv), {}, {}))
        return {"too many programs running: chart not opened", {}};
    spdlog::info("Opening the chart of {}: {}", symbol, url);
    return {fmt::format("opening {}", url), url};
}

Said ConfiguredActions::copy_symbol(std::string_view symbol) {
    Impl& i = *impl_;
    if (!i.copy_command.empty()) {
        // The symbol goes to the command's standard input, not among its arguments.
        if (!i.helpers.start(i.copy_command, {}, std::string(symbol)))
            return {"too many programs running: not copied", {}};
    } else {
        // Appended, so two copies before one frame are both written in order, and the later one is
        // what the clipboard ends with.
        i.pending += clipboard_escape(symbol);
    }
    return {fmt::format("{} copied", symbol), {}};
}

// Asked for by a key, so mute, watchlist and focus are not looked at here.
Said ConfiguredActions::run_program(const core::AlertRow& row, std::string_view document) {
    Impl& i = *impl_;
    if (!i.program)
        return {"no alert program: display.on_alert", {}};
    if (!i.program->run_asked(row, document))
        return {"too many programs running: alert program not started", {}};
    return {fmt::format("alert program started for {}", row.symbol), {}};
}

bool ConfiguredActions::has_program() const { return impl_->program.has_value(); }

// Concerns the alert program alone; openers and copiers are not touched.
void ConfiguredActions::finish() {
    if (impl_->program)
        impl_->program->finish();
}

} // namespace vantorel::tui
