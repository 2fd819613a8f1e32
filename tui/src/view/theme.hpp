// The colours of the box, its legend and its footer, by what they mean: a dark theme (for dark
// backgrounds, the default) and a light one (for white and cream ones).
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/enums.hpp>
#include <vantorel/core/config.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace vantorel::tui {

struct Theme {
    std::string_view border; // the box's lines
    // Secondary text: the alert and bar times, the headings, the company line, the footer.
    std::string_view quiet;
    std::array<std::string_view, 7> kind; // by AlertType
    std::array<std::string_view, 3> tier; // A, B, C
    // The headline by the news' sentiment: positive, negative, other.
    std::string_view news_good, news_bad, news_other;
    // The feed's state in the footer and the journal's on the top border, after bold.
    std::string_view connecting, down;

    [[nodiscard]] std::string_view of(larkspire::types::AlertType t) const {
        return kind[static_cast<std::size_t>(t)];
    }
    [[nodiscard]] std::string_view of(larkspire::types::QualityTier t) const {
        return tier[static_cast<std::size_t>(t)];
    }
};

// How the box is drawn: its theme, and whether in colour at all (not under NO_COLOR, where the
// feed's state is marked in reverse video instead).
struct Style {
    const Theme& theme;
    bool colour = true;
};

// The theme a setting names.
[[nodiscard]] const Theme& theme_for(core::DisplayTheme name);

} // namespace vantorel::tui
