// The terminal as an input device: raw mode, and key presses decoded from the bytes a terminal
// sends (plain characters, control characters, escape sequences).
#pragma once

#include <vantorel/core/error_chain.hpp>
#include <vantorel/core/events.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorel::tui {

enum class KeyCode : std::uint8_t {
    Char, // `ch` holds the character
    Esc,
    Enter,
    Tab,
    BackTab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Function, // `function` holds the number, F1 = 1
    Unknown,
};

enum Modifier : std::uint8_t { SHIFT = 1, ALT = 2, CONTROL = 4, SUPER = 8 };

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Unknown;
    char32_t ch = 0;
    std::uint8_t function = 0;
    std::uint8_t modifiers = 0;
    KeyKind kind = KeyKind::Press;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Sequences nobody asked for (old-style mouse reports, unknown controls and strings): read whole
// so that their bytes are never taken for keys, then ignored.
struct OtherEvent {
    std::string description;
    friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

// A mouse report in the SGR form: a button pressed or released, or the wheel turned, at a cell
// of the window (1-based, as the terminal counts).
struct MouseEvent {
    enum Button : std::uint8_t { Left, Middle, Right, WheelUp, WheelDown, Other } button = Other;
    bool press = true; // false: released
    bool motion = false;
    std::uint16_t col = 0, row = 0;
    std::uint8_t modifiers = 0;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// The window gained (true) or lost the terminal's focus (focus reports).
struct FocusEvent {
    bool in = true;
    friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// Text pasted while bracketed paste is on: never keys.
struct PasteEvent {
    std::string text;
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

// An answer of the terminal to a query, or a report it sends by itself: the primary device
// attributes (DA1, which every terminal answers, last of a batch), a mode's state (DECRPM: 0 not
// known, 1 set, 2 reset, 3 always set, 4 always reset), the background colour (OSC 11, 16 bits
// a channel), the cursor's position (CPR), the colour scheme it switched to (1 dark, 2 light).
struct TerminalReport {
    enum Kind : std::uint8_t { Attributes, Mode, Background, Cursor, Scheme } kind = Attributes;
    unsigned number = 0; // the mode; the cursor's row; the scheme
    unsigned value = 0;  // the mode's state; the cursor's column
    std::uint16_t red = 0, green = 0, blue = 0;
    friend bool operator==(const TerminalReport&, const TerminalReport&) = default;
};

// The terminal window changed size (SIGWINCH).
struct ResizeEvent {
    friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// Job control: a request to suspend (SIGTSTP from outside; Control-Z reaches the program as a
// key in raw mode) or the program continued after it was stopped (SIGCONT), however it was.
struct JobEvent {
    enum Kind { Suspend, Continued } kind;
    friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

using TerminalEvent = std::variant<KeyEvent,
                                   OtherEvent,
                                   ResizeEvent,
                                   JobEvent,
                                   MouseEvent,
                                   FocusEvent,
                                   PasteEvent,
                                   TerminalReport>;

// Turns the bytes a terminal sends into events. Bytes that may start a longer sequence are held
// until more arrive or until flush() says none are coming: a lone escape byte is then the
// Escape key, and never the start of an arrow key read in two halves.
class KeyDecoder {
  public:
    // Decodes what it can of the held bytes followed by `bytes`.
    std::vector<TerminalEvent> feed(std::string_view bytes);
    // No more input is waiting: decodes the held bytes as they stand.
    std::vector<TerminalEvent> flush();
    [[nodiscard]] bool holding() const { return !pending_.empty(); }
    // Whether "CSI row ; col R" is the cursor's position, as while a query of it is out, rather
    // than a function key with modifiers.
    void expect_cursor_reports(bool expect) { cursor_reports_ = expect; }

  private:
    std::string pending_;
    bool cursor_reports_ = false;
};

// The terminal in raw mode while this lives; the previous settings are restored when it is
// destroyed, on every path out of the program.
class RawMode {
  public:
    // Switches the controlling terminal (standard input, else /dev/tty) to raw mode. The error
    // names the cause: no terminal to read keys from, or the failing call's error, each with the
    // system's error number.
    static core::Result<RawMode> enable();
    RawMode(RawMode&&) noexcept;
    RawMode& operator=(RawMode&&) = delete;
    ~RawMode();
    // Restores the previous settings now; false if that failed. Later calls do nothing.
    bool restore();
    // For a suspension: the previous settings while the shell has the terminal, and raw mode
    // again once the program is continued. Nothing after restore().
    bool pause();
    bool resume();
    [[nodiscard]] int fd() const { return fd_; }

  private:
    struct Saved;
    RawMode(int fd, bool owns_fd, std::unique_ptr<Saved> saved);
    int fd_ = -1;
    bool owns_fd_ = false;
    std::unique_ptr<Saved> saved_;
};

// A stream of terminal events: what the event loop reads keys from.
class InputSource {
  public:
    virtual ~InputSource() = default;
    // The next event, without waiting.
    virtual std::optional<TerminalEvent> try_next() = 0;
    // From now on rings `bell` whenever try_next() may have something new: at least once after
    // every time try_next() found nothing and input then arrived. Never rings once the input
    // has ended. A loop that waits on several sources thus waits on one bell.
    virtual void watch(std::shared_ptr<core::Doorbell> bell) = 0;
};

// Terminal events read from a terminal descriptor (the one in raw mode), a ResizeEvent
// whenever the window changes size, and a JobEvent on SIGTSTP and SIGCONT.
class TerminalInput final : public InputSource {
  public:
    // `first`: events read before (while the terminal was asked what it can do), given first.
    TerminalInput(boost::asio::any_io_executor executor,
                  int fd,
                  std::vector<TerminalEvent> first = {});
    ~TerminalInput() override;
    std::optional<TerminalEvent> try_next() override;
    void watch(std::shared_ptr<core::Doorbell> bell) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vantorel::tui
