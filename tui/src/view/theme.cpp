#include "view/theme.hpp"

#include "term/escapes.hpp"

namespace vantorel::tui {

namespace {

// The bright colours of the basic palette: readable on a dark background, where dim text still
// reads as secondary.
constexpr Theme DARK{
    esc::CYAN,
    esc::DIM,
    {esc::GREEN, esc::RED, esc::BLUE, esc::MAGENTA, esc::CYAN, esc::YELLOW, esc::YELLOW},
    {esc::GREEN, esc::YELLOW, esc::DIM},
    esc::GREEN,
    esc::RED,
    esc::YELLOW,
    esc::YELLOW,
    esc::RED,
};

// Fixed colours of the 256-colour cube, the same whatever palette the terminal has: each keeps
// a contrast of at least 4.5:1 on white and on the cream and light-grey backgrounds of the
// common light palettes (the table in docs/display.md). No yellow and no dim text: both fade on
// a light background.
constexpr Theme LIGHT{
    esc::LIGHT_BORDER,
    esc::LIGHT_QUIET,
    {esc::LIGHT_GREEN, esc::LIGHT_RED, esc::LIGHT_BLUE, esc::LIGHT_MAGENTA, esc::LIGHT_TEAL,
     esc::LIGHT_AMBER, esc::LIGHT_AMBER},
    {esc::LIGHT_GREEN, esc::LIGHT_AMBER, esc::LIGHT_QUIET},
    esc::LIGHT_GREEN,
    esc::LIGHT_RED,
    esc::LIGHT_OLIVE,
    esc::LIGHT_AMBER,
    esc::LIGHT_RED,
};

} // namespace

const Theme& theme_for(core::DisplayTheme name) {
    return name == core::DisplayTheme::Light ? LIGHT : DARK;
}

} // namespace vantorel::tui
