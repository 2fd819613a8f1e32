// The terminal as the box's output: where its bytes go, the window's size, and the output's
// lifecycle (automatic wrapping off while the box is drawn, a suspension, the last words, the
// end).
#pragma once

#include <vantorel/tui/term/terminal_writer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::tui {

// The terminal window's size in character cells; 0 where unknown (output is not a terminal).
struct WindowSize {
    std::size_t rows = 0;
    std::size_t cols = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The size of the terminal on standard output, else on standard error; unknown otherwise.
[[nodiscard]] WindowSize terminal_window_size();

// Whether colour is wanted on the terminal and in the log: not when NO_COLOR is set and not
// empty.
[[nodiscard]] bool colour_wanted();

// Where a screen's bytes go: the terminal through a TerminalWriter, or a test's capture. Each
// call only hands text over; what waits for the terminal is `flush`.
class ScreenSink {
  public:
    virtual ~ScreenSink() = default;
    // Text that must go out whole and in order on `stream`.
    virtual void write(Stream stream, std::string_view text) = 0;
    // A whole frame of the box on standard output after `bells` bell characters, with the
    // desktop notice to raise with it. A frame that has not gone out yet may be replaced by a
    // newer one, whose bells and notices then add up.
    virtual void frame(std::string_view frame, std::size_t bells, FrameNotice notice) = 0;
    // Drops everything handed over and not yet written: the whole screen is drawn afresh next.
    virtual void restart() = 0;
    // Returns once everything handed over has been written (or the deadline has passed).
    virtual void flush() = 0;
    // Sets the moment after which `flush` waits no longer and drops what was not written.
    virtual void give_up_at(std::chrono::steady_clock::time_point deadline) = 0;
    // The window's size now; unknown (0) where there is no terminal.
    [[nodiscard]] virtual WindowSize window() const = 0;
};

// Standard output and standard error through a TerminalWriter of their own.
[[nodiscard]] std::unique_ptr<ScreenSink> terminal_sink();
// Everything through `writer`, with the window's size of the terminal.
[[nodiscard]] std::unique_ptr<ScreenSink> writer_sink(std::shared_ptr<TerminalWriter> writer);

// The terminal's modes the box runs with, besides automatic wrapping off and the cursor hidden,
// which it always does.
struct ScreenModes {
    bool synchronized_output = false; // each frame drawn at once (DEC mode 2026)
    bool bracketed_paste = true;      // a paste arrives marked, never as keys (2004)
    bool focus_reports = false;       // the terminal says when the window gains or loses focus
    bool mouse = false;               // clicks and the wheel reported (1000 with SGR 1006)
    bool scheme_reports = false;      // the terminal says when it switches dark and light (2031)
};

// The output of the box over a sink, from its start to its end. From start() until end()
// automatic wrapping is off (a line wider than the window is cut, never wrapped onto the next
// line), the cursor hidden and the modes asked for on; no way out leaves any of them so: the end,
// a suspension and the destructor switch them back, and a crash (see last_words.hpp) writes the
// same.
class Screen {
  public:
    // `colour`: false when colour is not wanted (NO_COLOR).
    Screen(std::unique_ptr<ScreenSink> sink, bool colour);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The terminal's standard output and standard error, with colour unless NO_COLOR is set.
    [[nodiscard]] static std::unique_ptr<Screen> terminal();

    // The modes to run with; they take effect at start() (or at once after it).
    void set_modes(ScreenModes modes);
    [[nodiscard]] const ScreenModes& modes() const { return modes_; }
    // Switches automatic wrapping off, hides the cursor and sets the modes: the box's lines are
    // cut at the window's edge from now on.
    void start();
    // Text in order: the legend (on standard error), the reserved area and the erasing.
    void out(std::string_view text) { sink_->write(Stream::Out, text); }
    void err(std::string_view text) { sink_->write(Stream::Err, text); }
    // A frame of the box, within synchronized output when the terminal has it.
    void frame(std::string_view frame, std::size_t bells, FrameNotice notice);
    // Drops what still waits for the terminal, clears the screen and puts the cursor at its top
    // (the modes set again, since the shell may have had the terminal meanwhile).
    void start_afresh();
    // Gives the screen to the shell for a suspension: the modes switched back, automatic
    // wrapping on and the cursor shown again, and what was drawn written out
    // (SUSPEND_OUTPUT_TIME at most: a terminal that takes nothing is not waited for).
    void suspend();
    // Returns once everything handed over has reached the terminal.
    void flush() { sink_->flush(); }
    // Bounds every later wait for the terminal to `limit` from now, in all: at the exit, a
    // terminal that takes no output must not keep the program alive.
    void finish_within(std::chrono::milliseconds limit);
    // Writes a closing message to standard error, after everything drawn, and returns once it
    // is written (or the time given by finish_within has run out).
    void say(std::string_view text);
    // Switches the modes back, automatic wrapping on and the cursor shown, and returns once
    // everything is written. Later calls do nothing.
    void end();

    [[nodiscard]] WindowSize window() const { return sink_->window(); }
    [[nodiscard]] bool colour() const { return colour_; }

    // How long a suspension waits for the terminal to take what was drawn.
    static constexpr std::chrono::milliseconds SUSPEND_OUTPUT_TIME{500};

    // The bytes that set the modes, and those that switch them back.
    [[nodiscard]] std::string mode_on() const;
    [[nodiscard]] std::string mode_off() const;

  private:
    std::unique_ptr<ScreenSink> sink_;
    bool colour_;
    ScreenModes modes_;
    bool started_ = false; // the modes are on until end()
    std::string synced_;   // a frame within synchronized output
};

} // namespace vantorel::tui
