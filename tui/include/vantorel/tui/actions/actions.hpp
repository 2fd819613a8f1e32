// What an alert sets off besides the box, and what the trader asks for by a key: the interface
// the event loop drives, apart from how each is done.
#pragma once

#include <vantorel/core/alert_row.hpp>
#include <vantorel/tui/desk/desk.hpp>
#include <vantorel/tui/term/terminal_writer.hpp>

#include <string>
#include <string_view>

namespace vantorel::tui {

// What the footer says of something the trader asked for: its text, and the address it links
// to (empty: none).
struct Said {
    std::string text;
    std::string link;
};

// What happens to each alert besides the box: a desktop notice, the trader's program; and what
// the trader asks for by a key: a chart opened, a symbol copied, the program on demand.
class AlertActions {
  public:
    virtual ~AlertActions() = default;
    // Every alert taken, before the box's tier filter, with its own document as it arrived:
    // the broker's evaluated alert, or the row that a WebSocket frame carried (its payload).
    virtual void alert(const core::AlertRow& row, std::string_view document) = 0;
    // Whether something waits for the next frame (a notice): a frame is then drawn as for a
    // changed box.
    [[nodiscard]] virtual bool wants_frame() const = 0;
    // The notice for the alerts since the last frame, which the next frame raises (none when
    // notices are off or nothing is due).
    [[nodiscard]] virtual FrameNotice take_notice() = 0;
    // A backlog of late alerts has ended (see Desk::tick): one notice sums it up.
    virtual void backlog(const BacklogSummary& summary) = 0;
    // The source lost alerts, or may have ("116 alerts expired while disconnected"): one
    // notice says so. The source has logged it. Nothing by default.
    virtual void gap(std::string_view /*text*/) {}
    // The trader muted the monitor (m), or unmuted it: no notice and no program while muted.
    virtual void set_muted(bool muted) = 0;
    // The window gained or lost the terminal's focus. Nothing by default.
    virtual void set_focused(bool /*focused*/) {}
    // The trader asked for the chart of `symbol` (Enter, o, a double click). Nothing by default.
    virtual Said open_chart(std::string_view /*symbol*/) { return {}; }
    // The trader asked for `symbol` on the clipboard (c). Nothing by default.
    virtual Said copy_symbol(std::string_view /*symbol*/) { return {}; }
    // The trader asked for the alert program for this alert, whatever its tier (p). Nothing by
    // default.
    virtual Said run_program(const core::AlertRow& /*row*/, std::string_view /*document*/) {
        return {};
    }
};

// Actions that do nothing: no notice, no program, nothing to open or copy.
[[nodiscard]] AlertActions& no_actions();

} // namespace vantorel::tui
