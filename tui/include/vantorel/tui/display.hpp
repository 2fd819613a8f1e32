// The most recent alert rows, kept in memory and drawn as a fixed-size, colour-coded box of
// 102 columns, redrawn in place with cursor movements below a legend written once.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/core/config.hpp>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

class TerminalWriter;

// Where the display writes. The default hands everything to a TerminalWriter on standard
// output and standard error, so that drawing never waits for the terminal; tests capture the
// exact bytes.
struct DisplayOutput {
    std::function<void(std::string_view)> out;   // the reserved area and the erasing: all of it, in order
    std::function<void(std::string_view)> err;   // the legend
    std::function<std::string()> clock;          // local wall-clock time as HH:MM:SS
    // A whole frame of the box after `bells` bell characters. A frame that has not gone out yet
    // may be replaced by a newer one, whose bells then add up. When empty, `out` takes the bells
    // and the frame as one text.
    std::function<void(std::string_view frame, std::size_t bells)> frame = {};
    // Returns once everything handed over has been written. When empty, nothing is waited for.
    std::function<void()> flush = {};

    static DisplayOutput terminal();
    // Everything through `writer`: standard output and standard error, in order.
    static DisplayOutput through(std::shared_ptr<TerminalWriter> writer, std::function<std::string()> clock);
};

class TerminalDisplay {
public:
    // Takes the display settings and the minimum tier from the effective configuration.
    // Draws nothing.
    explicit TerminalDisplay(const core::Config& config, DisplayOutput output = DisplayOutput::terminal());

    // Writes the legend to standard error and reserves the box area below it.
    void print_header();
    // Draws the whole box in the reserved area as one frame, after a bell for each tier A row
    // kept since the last frame.
    void render();
    // Keeps the row if its tier is at least the minimum: counts a bell for tier A (when audio
    // alerts are on), stores it newest first and drops the oldest beyond max_alerts. Writes
    // nothing: the next frame shows it.
    void add_alert(core::AlertRow&& row);
    void add_alert(const core::AlertRow& row) { add_alert(core::AlertRow(row)); }
    // Attaches news to every stored row of `symbol` (exact match, drawn or not); the next frame
    // shows it. An absent sentiment leaves a row's sentiment as it was.
    void update_news_context(const std::string& symbol,
                             const std::string& headline,
                             const std::optional<std::string>& news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment);
    // Whether anything changed since the last frame: a row kept, news attached.
    [[nodiscard]] bool needs_redraw() const { return dirty_; }
    // Returns once everything drawn so far has reached the terminal.
    void flush();
    // Erases the box area and leaves the cursor at its top-left corner; returns once that is
    // written.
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
    // The drawn text of the first rows of alerts_ (as many as are drawn). Empty until a frame
    // needs it: a burst of alerts formats only the rows its frame shows, and a redraw of
    // unchanged rows only copies them. Emptied when the row's news changes.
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
    std::size_t pending_bells_ = 0; // tier A rows kept since the last frame, with audio on
    bool dirty_ = false;
};

// The text with each control character (C0, DEL, C1) replaced by U+FFFD, one column wide, so
// that outside text can never drive the terminal and the box keeps its widths.
[[nodiscard]] std::string sanitize_for_terminal(std::string_view text);

} // namespace vantorel::tui
