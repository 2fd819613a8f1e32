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
// Where a key moves the view into the stored rows: Up and Down a row, Page Up and Page Down a
// box (toward the oldest and the newest), Home to the oldest, End back to the live view;
// modifiers do not matter. Nothing for other keys.
[[nodiscard]] std::optional<ViewMove> view_move(const KeyEvent& key);

// The keys of the desk: m mutes (and unmutes) the bell, the notices and the alert program; w
// shows only the watched symbols (and all again); / opens the symbol filter's prompt; 1, 2 and
// 3 show tier A, tiers A and B, every tier; ? shows the keys. Presses without Control, Alt or
// Super only.
enum class DeskKey { Mute, WatchedOnly, Filter, TierA, TierB, TierC, Help };
[[nodiscard]] std::optional<DeskKey> desk_key(const KeyEvent& key);

} // namespace vantorel::tui
