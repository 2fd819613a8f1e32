// The terminal asked once, at start, what it can do: whether it has synchronized output, whether
// its background is light, whether it reports its colour scheme's switches, and where the cursor
// stands. One batch of queries ending with the primary device attributes, which every terminal
// answers; answers that do not come within the wait are done without.
#pragma once

#include <vantorel/tui/term/terminal.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

struct TerminalAbilities {
    bool answered = false;            // the batch's last answer came
    bool synchronized_output = false; // DEC mode 2026 known to it
    bool scheme_reports = false;      // DEC mode 2031 known to it: it reports scheme switches
    // From its background colour (OSC 11): true light, false dark; none when not told.
    std::optional<bool> light_background;
    std::optional<unsigned> cursor_row; // where the cursor stood (1 the top row)
    friend bool operator==(const TerminalAbilities&, const TerminalAbilities&) = default;
};

// The batch of queries: synchronized output's and the scheme reports' modes, the background
// colour, with `cursor` the cursor's position, and last the primary device attributes.
[[nodiscard]] std::string probe_queries(bool cursor);

// Takes the decoded answers to the batch, one event at a time.
class ProbeAnswers {
  public:
    // Takes one event; false for one that is no answer (a key typed meanwhile), which is kept
    // for the input.
    bool take(const TerminalEvent& event);
    // The batch's last answer came: nothing more is awaited.
    [[nodiscard]] bool done() const { return abilities_.answered; }
    [[nodiscard]] const TerminalAbilities& abilities() const { return abilities_; }

  private:
    TerminalAbilities abilities_;
};

// Whether a background is light: its relative luminance above one half.
[[nodiscard]] bool is_light(std::uint16_t red, std::uint16_t green, std::uint16_t blue);

// The light or dark background that COLORFGBG ("15;0", "0;default;15") tells: its last field is
// the background's colour number, light for 7 and 9 to 15; none when unset or unreadable.
[[nodiscard]] std::optional<bool> light_from_colorfgbg(const char* value);

// Whether to ask at all: both standard input and output are terminals, TERM is not "dumb", and
// not under GNU screen (which answers for itself, not for the terminal it runs in).
[[nodiscard]] bool worth_probing(int in_fd, int out_fd);

struct ProbeResult {
    TerminalAbilities abilities;
    // What the terminal sent that was no answer (keys typed meanwhile), for the input first.
    std::vector<TerminalEvent> others;
};

// Writes the batch to `out_fd` and reads the answers from `in_fd` (in raw mode) until the last
// one, for at most `limit`: a terminal that answers nothing costs the limit.
[[nodiscard]] ProbeResult
probe_terminal(int in_fd, int out_fd, bool cursor, std::chrono::milliseconds limit);

// How long the batch's answers are waited for.
inline constexpr std::chrono::milliseconds PROBE_WAIT{200};

} // namespace vantorel::tui
