// The desk's meaning of each key press.
#include <vantorel/tui/desk/keys.hpp>

namespace vantorel::tui {

// Sorts key events into the desk's actions with separate stateless classifiers: quit, redraw,
// suspend, moving through the rows, and single-key commands. Each looks at one event alone and
// answers false or nullopt for a key outside its own set. Apart from view_move, they accept only
// the initial press, so holding a key down does not repeat the action.
bool is_quit_key(const KeyEvent& k) {
    if (k.kind != KeyKind::Press)
        return false;
    switch (k.code) {
    case KeyCode::Esc:
        return true;
    case KeyCode::Char:
        return k.ch == U'q' || k.ch == U'Q' || (k.ch == U'c' && (k.modifiers & CONTROL) != 0);
    default:
        return false;
    }
}

bool is_redraw_key(const KeyEvent& k) {
    return k.kind == KeyKind::Press && k.code == KeyCode::Char && k.ch == U'l' &&
           (k.modifiers & CONTROL) != 0;
}

bool is_suspend_key(const KeyEvent& k) {
    return k.kind == KeyKind::Press && k.code == KeyCode::Char && k.ch == U'z' &&
           (k.modifiers & CONTROL) != 0;
}

// Only a release is refused, so a held arrow or page key keeps moving the view as its repeats
// arrive. Modifiers are not looked at.
std::optional<ViewMove> view_move(const KeyEvent& k) {
    if (k.kind == KeyKind::Release)
        return std::nullopt;
    switch (k.code) {
    case KeyCode::Down:
        return ViewMove::OlderRow;
    case KeyCode::Up:
        return ViewMove::NewerRow;
    case KeyCode::PageDown:
        return ViewMove::OlderPage;
    case KeyCode::PageUp:
        return ViewMove::NewerPage;
    case KeyCode::Home:
        return ViewMove::Oldest;
    case KeyCode::End:
        return ViewMove::Live;
    default:
        return std::nullopt;
    }
}

std::optional<DeskKey> desk_key(const KeyEvent& k) {
    // Refusing Control here keeps Ctrl+C, a quit key, from also meaning Copy. Shift is let
    // through, since X and, on many keyboards, ? are typed with it.
    if (k.kind != KeyKind::Press || (k.modifiers & (CONTROL | ALT | SUPER)) != 0)
        return std::nullopt;
    if (k.code == KeyCode::Enter)
        return DeskKey::Choose;
    if (k.code != KeyCode::Char)
        return std::nullopt;
    switch (k.ch) {
    case U'm':
        return DeskKey::Mute;
    case U'w':
        return DeskKey::WatchedOnly;
    case U'/':
        return DeskKey::Filter;
    case U'1':
        return DeskKey::TierA;
    case U'2':
        return DeskKey::TierB;
    case U'3':
        return DeskKey::TierC;
    case U' ':
        return DeskKey::Freeze;
    case U'g':
        return DeskKey::Board;
    case U's':
        return DeskKey::Order;
    case U'r':
        return DeskKey::Collapse;
    case U'x':
        return DeskKey::Snooze;
    // Case matters here: x snoozes, while X wakes all.
    case U'X':
        return DeskKey::WakeAll;
    case U'o':
        return DeskKey::Open;
    case U'c':
        return DeskKey::Copy;
    case U'p':
        return DeskKey::Program;
    case U'?':
        return DeskKey::Help;
    default:
        return std::nullopt;
    }
}

} // namespace vantorel::tui
