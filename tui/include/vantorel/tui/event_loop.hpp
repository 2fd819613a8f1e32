// The body of the main task between start-up and shutdown: it serves the render timer, the
// alert channel and the terminal input, one ready source per turn, and ends on a quit key or
// when the alert channel closes.
#pragma once

#include <vantorel/core/events.hpp>
#include <vantorel/tui/display.hpp>
#include <vantorel/tui/terminal.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vantorel::tui {

// What ended the loop.
enum class LoopEnd { QuitKey, ChannelClosed };

// Runs the loop. `doorbell` must be the one the alert channel rings. Each turn starts at a
// randomly chosen source and serves the first ready one in the order timer, alerts, input, so
// that no source can starve the others; when none is ready it waits for any of them. Render
// ticks come every `period` (the first at once); ticks missed while busy follow one per turn.
boost::asio::awaitable<LoopEnd> run_event_loop(TerminalDisplay& display,
                                               core::AlertReceiver& alerts,
                                               std::shared_ptr<core::Doorbell> doorbell,
                                               InputSource& input,
                                               core::ShutdownSender& shutdown,
                                               std::chrono::milliseconds period);

// Acts on one event as the loop does: alerts and rows are added to the display, breaking news
// is attached to the rows of its symbol, connection events are dropped.
void apply_event(TerminalDisplay& display, core::AlertEvent&& event);

// Waits for SIGINT, logs it and requests shutdown through `shutdown`. Never ends the loop
// itself: the source stops, which closes the alert channel.
boost::asio::awaitable<void> run_signal_task(core::ShutdownSender shutdown);

} // namespace vantorel::tui
