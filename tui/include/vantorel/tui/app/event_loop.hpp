// The body of the main task between start-up and shutdown: it serves the terminal input, the
// alert channel and the render timer, draws a frame when something changed, and ends on a quit
// key or when the alert channel closes.
#pragma once

#include <vantorel/core/events.hpp>
#include <vantorel/tui/actions/actions.hpp>
#include <vantorel/tui/app/display.hpp>
#include <vantorel/tui/term/terminal.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::tui {

// What ended the loop.
enum class LoopEnd { QuitKey, ChannelClosed };

// Job control: what suspending the program and continuing it take beyond the display.
class JobControl {
  public:
    virtual ~JobControl() = default;
    // Gives the terminal its previous settings back and stops the program, as Control-Z does
    // outside raw mode; returns once the program is continued, with raw mode on again.
    virtual void suspend() = 0;
    // The program was continued after a stop, whatever stopped it: raw mode on again.
    virtual void continued() = 0;
};

// How long one turn may serve alert events before the keyboard and the timer get theirs: a
// quit key is served within about this long even under a flood.
inline constexpr std::chrono::milliseconds TURN_BUDGET{2};
// The shortest time between two frames drawn because alerts changed the box. A burst is shown
// as it goes at this pace, its last frame as soon as the burst is served; an alert that comes
// alone is drawn at once. The render timer's ticks draw whatever the pace.
inline constexpr std::chrono::milliseconds FRAME_GAP{10};

// Job control that does nothing: Control-Z and SIGTSTP are then ignored.
[[nodiscard]] JobControl& no_job_control();

// What the loop serves and where it draws.
struct LoopWiring {
    TerminalDisplay& display;
    core::AlertReceiver& alerts;
    // The bell that the alert channel rings.
    std::shared_ptr<core::Doorbell> doorbell;
    InputSource& input;
    core::ShutdownSender& shutdown;
    // Between two ticks of the render timer.
    std::chrono::milliseconds period;
    // What happens to each alert besides the box.
    AlertActions& actions = no_actions();
    // What a suspension takes beyond the display.
    JobControl& job = no_job_control();
};

// Runs the loop. Besides the quit, view, redraw and suspend keys it serves the desk's (see
// DeskKey): m mutes the display's bell and the actions, w, 1, 2, 3 and / filter the view, ?
// shows the keys until the next key; while the symbol filter's prompt is open, every key is its
// text but Control-C. Each turn serves, in this order: every pending terminal event (a quit key
// ends the loop at once); every ready alert event, for at most TURN_BUDGET; the render timer,
// whose tick draws a frame (the first at once, then every `period`; ticks missed while busy
// follow one per turn); otherwise a frame when the box changed and the last one is FRAME_GAP
// old. With nothing ready it waits for the bell, the next tick or the frame that is due. When the
// channel closes the box is drawn as it stands and the loop ends. Each alert goes to the actions
// too. Control-Z and SIGTSTP suspend the program through the job control (the shell gets the
// terminal as it was, automatic wrapping on), and once it is continued the screen is drawn
// afresh.
boost::asio::awaitable<LoopEnd> run_event_loop(LoopWiring wiring);

// Acts on one event as the loop does: an alert's row is added to the display as its source
// built it (a late alert goes to `actions` only through the summary of its backlog), breaking
// news is attached to the rows of its symbol, and the connection events set the source's state
// on the display (Connected live; Disconnected and Error down, or the server's feed down when
// the server reports it). Alerts go to `actions` first. `now` dates the alerts' arrival.
void apply_event(TerminalDisplay& display,
                 core::AlertEvent&& event,
                 std::chrono::steady_clock::time_point now,
                 AlertActions& actions = no_actions());

// Waits for SIGINT, logs it and requests shutdown through `shutdown`. Never ends the loop
// itself: the source stops, which closes the alert channel. Keeps the handler installed until
// the runtime stops, so that a further SIGINT while the program is stopping changes nothing
// (the default action would kill it with the terminal still in raw mode).
boost::asio::awaitable<void> run_signal_task(core::ShutdownSender shutdown);

} // namespace vantorel::tui
