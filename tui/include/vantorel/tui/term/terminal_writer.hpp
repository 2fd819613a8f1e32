// Output to the terminal that never holds up the caller: a thread of its own writes, and while
// the terminal is slow only the newest frame waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::tui {

// Where the writer sends bytes: standard output or standard error.
enum class Stream { Out, Err };

// A desktop notice that goes out with a frame, just before it and in the same write, so that
// its escape sequence is never cut. It stands for `alerts` alerts; `text` gives its bytes for a
// count, so that the notices of frames replaced before they went out merge into one notice
// that names them all.
struct FrameNotice {
    std::size_t alerts = 0;
    std::function<std::string(std::size_t alerts)> text;
    // Notices that stand alone (a backlog's summary), written before the counted one.
    std::string once;

    [[nodiscard]] bool empty() const { return once.empty() && (alerts == 0 || !text); }
    // Takes in a newer notice: the counts add up, the newer one's text is kept, and the notices
    // that stand alone are all kept, in order.
    void merge(FrameNotice&& newer);
};

// Hands text to a thread that writes it with blocking writes, in the order it was handed over.
// A remote terminal takes a few hundred kilobytes a second; the program's runtime must keep
// receiving alerts meanwhile, so it never writes itself.
//
// A thread, and not non-blocking writes on the runtime: standard input and output share one
// open file description with each other and with the shell that started the program, so
// O_NONBLOCK on it would change reads and writes that are not ours (and outlive the program if
// it were killed), and a descriptor of our own cannot be reopened for every kind of standard
// output (a file opened by the shell would lose its offset). On its own thread a plain blocking
// write(2) does the job, and the hand-over is a mutex and one wake-up per frame.
class TerminalWriter {
  public:
    // `sink` does the writing, on the writer's thread; it may block as long as the terminal
    // does. It must write everything it is given.
    explicit TerminalWriter(std::function<void(Stream, std::string_view)> sink);
    // Writes what is still queued, then ends the thread. After a deadline (see `give_up_at`),
    // it waits no longer than that: a thread still stuck in a write is left to the process's
    // end, and what it had not started is dropped.
    ~TerminalWriter();
    TerminalWriter(const TerminalWriter&) = delete;
    TerminalWriter& operator=(const TerminalWriter&) = delete;

    // Queues text that must go out whole and in order (the legend, the erasing of the box).
    void write(Stream stream, std::string_view text);
    // Queues a frame of the box on standard output, preceded by `bells` bell characters and the
    // notice, if any. A frame that is still queued and not started is replaced by this one (only
    // the newest frame matters), and its bells and notice are kept: every bell still rings, and
    // the notice merges into this frame's, so that one notice at most goes out with a frame.
    // A frame being written is always finished first, so no escape sequence is ever cut.
    void frame(std::string_view frame, std::size_t bells, FrameNotice notice = {});
    // The caller is about to draw the whole screen afresh: everything queued and not yet
    // started is dropped, since the new drawing covers it (only the bells and notices of
    // dropped frames are kept, for the next frame). A terminal that takes nothing thus never holds
    // more than one screen, however often the window is resized or redrawn.
    void restart();
    // Returns once everything queued before the call has been written, or once the deadline
    // has passed; what was not started by then is dropped.
    void flush();
    // Sets the deadline after which nothing waits for the terminal any more. A terminal that
    // takes no output (a frozen remote session) would otherwise hold up the exit for ever.
    void give_up_at(std::chrono::steady_clock::time_point deadline);

    // Frames that were replaced before they were written; for tests and benchmarks.
    [[nodiscard]] std::size_t frames_replaced() const;

  private:
    struct State;
    static void run(std::shared_ptr<State> state);

    // Shared with the thread, which keeps it alive when it is left stuck in a write.
    std::shared_ptr<State> state_;
};

} // namespace vantorel::tui
