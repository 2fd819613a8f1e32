// Desktop notices raised through the terminal: which escape sequence the terminal understands,
// the sequence's bytes, and the one notice that goes out with a frame for the alerts that
// arrived since the last.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>
#include <vantorel/tui/desk/desk.hpp>
#include <vantorel/tui/term/terminal_writer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::tui {

// The escape sequences terminals raise a desktop notice with. No terminal answers a query for
// them, so the choice is made from the environment.
enum class NoticeStyle : std::uint8_t {
    Osc9,   // ESC ] 9 ; text ST: one text
    Osc777, // ESC ] 777 ; notify ; title ; body ST
    Osc99,  // ESC ] 99 ; metadata ; payload ST, a title and a body in two parts
};

// Where notices go: the style, none when the terminal is not known to show notices; and whether
// the sequence must be wrapped for tmux, which passes it to the terminal outside only so.
struct NoticeTarget {
    std::optional<NoticeStyle> style;
    bool tmux = false;
    friend bool operator==(const NoticeTarget&, const NoticeTarget&) = default;
};

// Reads an environment variable: its value, or nothing when it is unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// This process's environment.
[[nodiscard]] EnvLookup process_environment();

// The target for `setting`: a forced style as it stands; with Auto, the style of the terminal
// the environment names (KITTY_WINDOW_ID or TERM xterm-kitty: OSC 99; iTerm2 by TERM_PROGRAM,
// LC_TERMINAL or ITERM_SESSION_ID: OSC 9; WezTerm, Ghostty, foot and VTE terminals: OSC 777),
// nothing for any other. Inside tmux (TMUX set) the sequence is wrapped, whatever the style.
[[nodiscard]] NoticeTarget notice_target(core::NotifyStyle setting, const EnvLookup& env);

// The style's name as the configuration spells it ("osc9", "osc777", "osc99").
[[nodiscard]] std::string_view style_name(NoticeStyle style);

// The bytes of one notice, each sequence ended by ST (ESC and a backslash). Title and body are
// cleaned first: every control character (C0, DEL, C1, the terminators ESC, BEL and ST among them)
// and every byte that is not UTF-8 becomes U+FFFD, so that no text can end the sequence or start
// another; for OSC 777, whose fields it separates, ";" becomes ",". `id` tells the notices of an
// OSC 99 terminal apart. With `tmux`, each sequence is wrapped in tmux's passthrough
// ("ESC P tmux;", the sequence with every ESC doubled, then ST).
[[nodiscard]] std::string notice_escape(
    NoticeStyle style, bool tmux, std::string_view title, std::string_view body, std::uint64_t id);

// What a notice says: for one alert, "Vantorel: HOD break QBTX" over "$4.87 +5.41% tier A";
// for more, the count in the title ("Vantorel: 3 alerts, newest HOD break QBTX") and the newest
// alert's figures in the body.
struct NoticeText {
    std::string title;
    std::string body;
    friend bool operator==(const NoticeText&, const NoticeText&) = default;
};
[[nodiscard]] NoticeText notice_text(const core::AlertRow& newest, std::size_t alerts);

// Counts the alerts at or above a tier as they arrive, and hands the next frame one notice for
// all of them. Used by the main task only.
class Notifier {
  public:
    Notifier(NoticeTarget target, larkspire::types::QualityTier min_tier);

    // Takes note of an alert; nothing below the tier, or when the target has no style.
    void alert(const core::AlertRow& row);
    // Takes note of the end of a backlog of late alerts (which noted no notice of their own):
    // one notice "Vantorel: 42 alerts while disconnected" over "3 of tier A"; nothing when the
    // target has no style.
    void backlog(const BacklogSummary& summary);
    // Takes note of alerts the source lost, or may have: one notice "Vantorel: missed alerts"
    // over the source's words; nothing when the target has no style.
    void gap(std::string_view text);
    // Whether a notice waits for the next frame.
    [[nodiscard]] bool pending() const { return count_ > 0 || !summaries_.empty(); }
    // The notice for the next frame, naming every alert noted since the last one; empty when
    // none is waiting.
    [[nodiscard]] FrameNotice take();

  private:
    NoticeTarget target_;
    larkspire::types::QualityTier min_tier_;
    std::size_t count_ = 0;
    core::AlertRow newest_; // only the fields a notice shows are filled
    std::string summaries_; // the bytes of the backlogs' notices since the last frame
    std::uint64_t next_id_ = 1;
};

} // namespace vantorel::tui
