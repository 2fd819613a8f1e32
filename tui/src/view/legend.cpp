/*
 * Builds one string of text and escapes, section by section, taking the kinds from
 * core::ALERT_KINDS and the colours from the theme, and tracks the column reached so that line
 * breaks fall between kinds.
 */
#include "view/legend.hpp"

#include "term/escapes.hpp"

#include <larkspire/types/utf8.hpp>
#include <vantorel/core/alert_kinds.hpp>

namespace vantorel::tui {

std::string legend(std::string_view monitored, std::size_t cols, const Theme& theme) {
    namespace utf8 = larkspire::types::utf8;
    using larkspire::types::QualityTier;
    std::string legend;
    auto add = [&](auto... parts) { (legend.append(parts), ...); };
    add(esc::BOLD, "Vantorel", esc::RESET, "\n");
    add(theme.quiet, "Monitoring: ", monitored, esc::RESET, "\n");
    add("\n");
    add(theme.quiet, "Alert Types:", esc::RESET, "\n");
    // One line of kinds, or as many as a narrow window needs, each kind whole.
    std::size_t col = 2;
    add("  ");
    for (std::size_t i = 0; i < core::ALERT_KINDS.size(); ++i) {
        const auto& k = core::ALERT_KINDS[i];
        const std::size_t width = 2 + utf8::count(k.legend_name);
        // The 2 before the width is the gap between kinds. With cols 20 and two kinds of width 10,
        // the first ends at column 12 and the second would need 24, so it starts a new line at
        // column 2; in 24 columns it fits exactly. The first kind never breaks, even when it is
        // wider than the window.
        if (i > 0 && cols != 0 && col + 2 + width > cols) {
            add("\n  ");
            col = 2;
        } else if (i > 0) {
            add("  ");
            col += 2;
        }
        add(theme.of(k.type), std::string_view(&k.letter, 1), esc::RESET, " ", k.legend_name);
        col += width;
    }
    add("\n");
    add("\n");
    add(theme.quiet, "Quality Tiers:", esc::RESET, "\n");
    add("  ", theme.of(QualityTier::A), "A", esc::RESET, " High  ", theme.of(QualityTier::B), "B",
        esc::RESET, " Medium  ", theme.of(QualityTier::C), "C", esc::RESET, " Low", "\n");
    add("\n");
    add(theme.quiet, "Columns:", esc::RESET, "\n");
    add("  RS = Reverse Split Date (if recent)\n");
    add("  NEWS = Breaking News Keywords\n");
    add("\n");
    return legend;
}

} // namespace vantorel::tui
