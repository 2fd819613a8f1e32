// The desk's keys: what each key press means to the monitor. The terminal's decoder only says
// which key it was; the meaning is the desk's.
#pragma once

#include <vantorel/tui/desk/desk.hpp>
#include <vantorel/tui/term/terminal.hpp>

#include <optional>

namespace vantorel::tui {

// q, Q and Escape with any modifiers, and c with Control held; presses only.
[[nodiscard]] bool is_quit_key(const KeyEvent& key);
// l with Control held: draw the screen afresh.
[[nodiscard]] bool is_redraw_key(const KeyEvent& key);
// z with Control held: suspend, as Control-Z does outside raw mode.
[[nodiscard]] bool is_suspend_key(const KeyEvent& key);
// Where a key moves the selection: Down and Up a row (toward the oldest, down the box, and the
// newest), Page Down and Page Up a box, Home to the oldest, End back to the live view without a
// selection; modifiers do not matter. Nothing for other keys.
[[nodiscard]] std::optional<ViewMove> view_move(const KeyEvent& key);

// The keys of the desk: m mutes (and unmutes) the bell, the notices and the alert program; w
// shows only the watched symbols (and all again); / opens the search's prompt; 1, 2 and 3 show
// tier A, tiers A and B, every tier; Space freezes the view (and lets it go live); g shows the
// symbol board (and the rows again); s cycles the board's order; Enter picks the board's
// selected symbol (in the rows, opens the selected row's chart); r collapses repeats (and shows
// them again); x snoozes the selected symbol (on the board, wakes a snoozed one); X wakes every
// snoozed symbol; o opens the selected symbol's chart; c copies it; p starts the alert program
// for the selected alert; ? shows the keys. Presses without Control, Alt or Super only.
enum class DeskKey {
    Mute,
    WatchedOnly,
    Filter,
    TierA,
    TierB,
    TierC,
    Freeze,
    Board,
    Order,
    Choose,
    Collapse,
    Snooze,
    WakeAll,
    Open,
    Copy,
    Program,
    Help,
};
[[nodiscard]] std::optional<DeskKey> desk_key(const KeyEvent& key);

} // namespace vantorel::tui
