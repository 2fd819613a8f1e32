// The most recent alert rows, kept in memory and drawn as a fixed-size, colour-coded box of
// 102 columns, redrawn in place with cursor movements below a legend written once.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

// Where the display writes. The default writes to standard output and standard error with
// write(2); tests capture the exact bytes.
struct DisplayOutput {
    std::function<void(std::string_view)> out;   // the box, the bell, the erasing
    std::function<void(std::string_view)> err;   // the legend
    std::function<std::string()> clock;          // local wall-clock time as HH:MM:SS
    static DisplayOutput terminal();
};

class TerminalDisplay {
public:
    // Takes the display settings and the minimum tier from the effective configuration.
    // Draws nothing.
    explicit TerminalDisplay(const core::Config& config, DisplayOutput output = DisplayOutput::terminal());

    // Writes the legend to standard error and reserves the box area below it.
    void print_header();
    // Redraws the whole box in the reserved area, with one write.
    void render();
    // Keeps the row if its tier is at least the minimum: rings the bell for tier A (when audio
    // alerts are on), stores it newest first, drops the oldest beyond max_alerts, redraws.
    void add_alert(core::AlertRow&& row);
    void add_alert(const core::AlertRow& row) { add_alert(core::AlertRow(row)); }
    // Attaches news to every stored row of `symbol` (exact match, drawn or not) and redraws
    // when at least one matched. An absent sentiment leaves a row's sentiment as it was.
    void update_news_context(const std::string& symbol,
                             const std::string& headline,
                             const std::optional<std::string>& news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment);
    // Erases the box area and leaves the cursor at its top-left corner.
    void clear();

    [[nodiscard]] const boost::circular_buffer<core::AlertRow>& alerts() const { return alerts_; }
    // Lines of the box area: body lines plus the empty first line, two borders and headings.
    [[nodiscard]] std::size_t area_height() const;

    // Pre-allocation is capped so that an enormous max_alerts cannot exhaust memory at start;
    // the ring still grows, by doubling, to max_alerts as rows arrive.
    static constexpr std::size_t PRESIZE_CAP = 10'000;

private:
    // Builds the whole box into frame_.
    void build_frame();
    // The drawn text of one row: one line in compact mode, two in standard mode.
    [[nodiscard]] std::string row_text(const core::AlertRow& row) const;

    boost::circular_buffer<core::AlertRow> alerts_; // newest at the front
    // The drawn text of the first rows of alerts_ (as many as are drawn), formatted once when
    // the row arrives or its news changes: a redraw then only copies them.
    boost::circular_buffer<std::string> drawn_;
    std::string box_top_;     // cursor up, blank line, top border and headings
    std::string empty_line_;  // a body line without a row
    std::string frame_;       // reused for every redraw
    std::size_t max_alerts_;
    std::size_t display_lines_;
    bool audio_alerts_;
    core::DisplayMode display_mode_;
    larkspire::types::QualityTier min_tier_;
    DisplayOutput output_;
};

// The text with each control character (C0, DEL, C1) replaced by U+FFFD, one column wide, so
// that outside text can never drive the terminal and the box keeps its widths.
[[nodiscard]] std::string sanitize_for_terminal(std::string_view text);

} // namespace vantorel::tui
