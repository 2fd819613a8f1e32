#include "term/escapes.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/core/alert_kinds.hpp>
#include <vantorel/tui/actions/notify.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace vantorel::tui {

namespace utf8 = larkspire::types::utf8;
using larkspire::types::AlertType;
using larkspire::types::QualityTier;

namespace {

using esc::ST;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

// A symbol longer than this is cut: a notice is a glance, and the title must stay short.
constexpr std::size_t SYMBOL_CHARS = 24;

std::string_view kind_name(AlertType kind) { return core::alert_kind(kind).notice_name; }

// `text` with every control character and every byte outside well-formed UTF-8 replaced by
// U+FFFD, and `separator` (when not NUL) by ",": nothing left can end an OSC sequence, start
// another one, or split a field.
std::string clean(std::string_view text, char separator) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto d = utf8::decode(text);
        if (d.status != utf8::Status::Scalar) {
            out += REPLACEMENT;
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = d.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += REPLACEMENT;
        else if (separator != '\0' && c == static_cast<unsigned char>(separator))
            out += ',';
        else
            out.append(text.substr(0, d.length));
        text.remove_prefix(d.length);
    }
    return out;
}

// One sequence, wrapped for tmux when asked: tmux passes what stands between "ESC P tmux;" and
// ST to the terminal outside, with each ESC of it written twice.
void put_sequence(std::string& out, std::string_view sequence, bool tmux) {
    if (!tmux) {
        out += sequence;
        return;
    }
    out += esc::TMUX_PASSTHROUGH;
    for (const char c : sequence) {
        if (c == '\x1b')
            out += '\x1b';
        out += c;
    }
    out += ST;
}

bool starts_with(const std::optional<std::string>& value, std::string_view prefix) {
    return value && std::string_view(*value).substr(0, prefix.size()) == prefix;
}

bool equals(const std::optional<std::string>& value, std::string_view text) {
    return value && *value == text;
}

// The few fields of an alert that a notice shows, kept for the notice's text.
struct Gist {
    AlertType kind;
    std::string symbol;
    double price;
    double move_percent;
    QualityTier tier;
};

NoticeText text_of(const Gist& g, std::size_t alerts) {
    const std::string_view symbol =
        utf8::is_valid(g.symbol) ? utf8::prefix(g.symbol, SYMBOL_CHARS) : g.symbol;
    const std::string_view cut = symbol.size() < g.symbol.size() ? "..." : "";
    NoticeText t;
    if (alerts <= 1)
        t.title = fmt::format("Vantorel: {} {}{}", kind_name(g.kind), symbol, cut);
    else
        t.title = fmt::format("Vantorel: {} alerts, newest {} {}{}", alerts, kind_name(g.kind),
                              symbol, cut);
    t.body = fmt::format("${:.2f} {:+.2f}% tier {}", g.price, g.move_percent,
                         larkspire::types::to_string(g.tier));
    return t;
}

Gist gist_of(const core::AlertRow& row) {
    return Gist{row.alert_type, row.symbol, row.price, row.move_percent, row.tier};
}

} // namespace

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            return std::nullopt;
        return std::string(value);
    };
}

NoticeTarget notice_target(core::NotifyStyle setting, const EnvLookup& env) {
    NoticeTarget target;
    target.tmux = env("TMUX").has_value();
    switch (setting) {
    case core::NotifyStyle::Osc9:
        target.style = NoticeStyle::Osc9;
        return target;
    case core::NotifyStyle::Osc777:
        target.style = NoticeStyle::Osc777;
        return target;
    case core::NotifyStyle::Osc99:
        target.style = NoticeStyle::Osc99;
        return target;
    case core::NotifyStyle::Auto:
        break;
    }
    // Inside tmux, TERM and TERM_PROGRAM name tmux; the terminal outside is still known by the
    // variables it sets, which the tmux server passed on. Over SSH only TERM (and LC_*, which
    // SSH forwards by default) arrive, so the terminal's TERM names count too.
    const auto term = env("TERM");
    const auto program = env("TERM_PROGRAM");
    if (env("KITTY_WINDOW_ID") || equals(term, "xterm-kitty"))
        target.style = NoticeStyle::Osc99;
    else if (equals(program, "iTerm.app") || equals(env("LC_TERMINAL"), "iTerm2") ||
             env("ITERM_SESSION_ID"))
        target.style = NoticeStyle::Osc9;
    else if (equals(program, "WezTerm") || env("WEZTERM_PANE") || equals(term, "wezterm"))
        target.style = NoticeStyle::Osc777;
    else if (equals(program, "ghostty") || env("GHOSTTY_RESOURCES_DIR") ||
             equals(term, "xterm-ghostty"))
        target.style = NoticeStyle::Osc777;
    else if (starts_with(term, "foot"))
        target.style = NoticeStyle::Osc777;
    else if (env("VTE_VERSION"))
        target.style = NoticeStyle::Osc777;
    return target;
}

std::string_view style_name(NoticeStyle style) {
    switch (style) {
    case NoticeStyle::Osc9:
        return "osc9";
    case NoticeStyle::Osc777:
        return "osc777";
    case NoticeStyle::Osc99:
        return "osc99";
    }
    return "osc9";
}

std::string notice_escape(
    NoticeStyle style, bool tmux, std::string_view title, std::string_view body, std::uint64_t id) {
    std::string out;
    switch (style) {
    case NoticeStyle::Osc9:
        // One text: the title, then the body.
        put_sequence(
            out, fmt::format("{}{} - {}{}", esc::OSC_9, clean(title, '\0'), clean(body, '\0'), ST),
            tmux);
        break;
    case NoticeStyle::Osc777:
        put_sequence(
            out,
            fmt::format("{}{};{}{}", esc::OSC_777_NOTIFY, clean(title, ';'), clean(body, ';'), ST),
            tmux);
        break;
    case NoticeStyle::Osc99:
        // The title, marked as not done, then the body under the same identifier: the terminal
        // shows the notice once the second part has come.
        put_sequence(out,
                     fmt::format("{}i=vantorel-{}:d=0:p=title;{}{}", esc::OSC_99, id,
                                 clean(title, '\0'), ST),
                     tmux);
        put_sequence(
            out,
            fmt::format("{}i=vantorel-{}:d=1:p=body;{}{}", esc::OSC_99, id, clean(body, '\0'), ST),
            tmux);
        break;
    }
    return out;
}

NoticeText notice_text(const core::AlertRow& newest, std::size_t alerts) {
    return text_of(gist_of(newest), alerts);
}

Notifier::Notifier(NoticeTarget target, QualityTier min_tier)
    : target_(target), min_tier_(min_tier) {}

void Notifier::alert(const core::AlertRow& row) {
    if (!target_.style || !larkspire::types::at_least_as_good(row.tier, min_tier_))
        return;
    ++count_;
    newest_.alert_type = row.alert_type;
    newest_.symbol = row.symbol;
    newest_.price = row.price;
    newest_.move_percent = row.move_percent;
    newest_.tier = row.tier;
}

void Notifier::backlog(const BacklogSummary& summary) {
    if (!target_.style)
        return;
    summaries_ +=
        notice_escape(*target_.style, target_.tmux, fmt::format("Vantorel: {}", summary.what()),
                      summary.tiers(), next_id_++);
}

void Notifier::gap(std::string_view text) {
    if (!target_.style)
        return;
    summaries_ += notice_escape(*target_.style, target_.tmux, "Vantorel: missed alerts",
                                std::string(text), next_id_++);
}

FrameNotice Notifier::take() {
    FrameNotice notice;
    notice.once = std::exchange(summaries_, {});
    if (count_ == 0)
        return notice;
    notice.alerts = std::exchange(count_, 0);
    // Rendered on the terminal writer's thread from what the lambda holds, with the count of
    // every notice it absorbed there.
    notice.text = [style = *target_.style, tmux = target_.tmux, gist = gist_of(newest_),
                   id = next_id_++](std::size_t alerts) {
        const NoticeText t = text_of(gist, alerts);
        return notice_escape(style, tmux, t.title, t.body, id);
    };
    return notice;
}

} // namespace vantorel::tui
