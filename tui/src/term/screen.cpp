// The box's output over the terminal writer, and its lifecycle.
#include "term/escapes.hpp"
#include "term/fd_write.hpp"
#include "term/last_words.hpp"

#include <vantorel/tui/term/screen.hpp>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace vantorel::tui {

namespace {

// Hands output calls on to the shared writer; only the window size is asked of the terminal
// directly.
class WriterSink final : public ScreenSink {
  public:
    explicit WriterSink(std::shared_ptr<TerminalWriter> writer) : writer_(std::move(writer)) {}
    void write(Stream stream, std::string_view text) override { writer_->write(stream, text); }
    void frame(std::string_view frame, std::size_t bells, FrameNotice notice) override {
        writer_->frame(frame, bells, std::move(notice));
    }
    void restart() override { writer_->restart(); }
    void flush() override { writer_->flush(); }
    void give_up_at(std::chrono::steady_clock::time_point deadline) override {
        writer_->give_up_at(deadline);
    }
    WindowSize window() const override { return terminal_window_size(); }

  private:
    std::shared_ptr<TerminalWriter> writer_;
};

} // namespace

bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    // An empty value counts as unset: NO_COLOR= keeps colour, while NO_COLOR=0 turns it off.
    return no_color == nullptr || *no_color == '\0';
}

std::unique_ptr<ScreenSink> writer_sink(std::shared_ptr<TerminalWriter> writer) {
    return std::make_unique<WriterSink>(std::move(writer));
}

std::unique_ptr<ScreenSink> terminal_sink() {
    return writer_sink(std::make_shared<TerminalWriter>([](Stream stream, std::string_view s) {
        // Runs on the writer's thread, so a blocked descriptor holds up that thread and not the
        // caller of write or frame.
        write_all(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, s);
    }));
}

Screen::Screen(std::unique_ptr<ScreenSink> sink, bool colour)
    : sink_(std::move(sink)), colour_(colour) {}

Screen::~Screen() { end(); }

std::unique_ptr<Screen> Screen::terminal() {
    return std::make_unique<Screen>(terminal_sink(), colour_wanted());
}

void Screen::set_modes(ScreenModes modes) {
    // The old modes must go off while modes_ still names them, because mode_off builds its bytes
    // from those flags. Before start the new value is only stored.
    if (started_)
        out(mode_off());
    modes_ = modes;
    if (started_) {
        out(mode_on());
        set_crash_output(mode_off());
    }
}

// Synchronized output has no sequence here, since frame brackets each frame by itself.
std::string Screen::mode_on() const {
    std::string on(esc::WRAP_OFF);
    on += esc::CURSOR_HIDE;
    if (modes_.bracketed_paste)
        on += esc::BRACKETED_PASTE_ON;
    if (modes_.focus_reports)
        on += esc::FOCUS_REPORTS_ON;
    if (modes_.mouse)
        on += esc::MOUSE_ON;
    if (modes_.scheme_reports)
        on += esc::SCHEME_REPORTS_ON;
    return on;
}

std::string Screen::mode_off() const {
    std::string off;
    if (modes_.scheme_reports)
        off += esc::SCHEME_REPORTS_OFF;
    if (modes_.mouse)
        off += esc::MOUSE_OFF;
    if (modes_.focus_reports)
        off += esc::FOCUS_REPORTS_OFF;
    if (modes_.bracketed_paste)
        off += esc::BRACKETED_PASTE_OFF;
    // A frame cut short by a crash would leave the terminal holding back what it draws.
    if (modes_.synchronized_output)
        off += esc::SYNC_END;
    off += esc::CURSOR_SHOW;
    off += esc::WRAP_ON;
    return off;
}

void Screen::start() {
    out(mode_on());
    started_ = true;
    install_crash_handlers();
    set_crash_output(mode_off());
}

void Screen::frame(std::string_view frame, std::size_t bells, FrameNotice notice) {
    if (!modes_.synchronized_output) {
        sink_->frame(frame, bells, std::move(notice));
        return;
    }
    // Begin, frame and end travel as one item, so when the writer replaces or drops a waiting
    // frame, the pair goes with it. The member string keeps its storage between frames.
    synced_.assign(esc::SYNC_BEGIN);
    synced_ += frame;
    synced_ += esc::SYNC_END;
    sink_->frame(synced_, bells, std::move(notice));
}

void Screen::start_afresh() {
    // What is still waiting for the terminal is covered by the new drawing: it is dropped, so a
    // stalled terminal holds one screen however many redraws it missed.
    sink_->restart();
    std::string start(esc::HOME_AND_CLEAR);
    // The restart may have dropped a mode_on that was still waiting, and after a suspend the modes
    // are off, so they are sent again.
    if (started_)
        start += mode_on();
    out(start);
}

// Leaves started_ set, so that start_afresh switches the modes back on afterwards. The deadline
// bounds the flush: once it passes, waiting output is dropped. Setting it to max then lifts the
// limit for later output.
void Screen::suspend() {
    if (started_)
        out(mode_off());
    sink_->give_up_at(std::chrono::steady_clock::now() + SUSPEND_OUTPUT_TIME);
    flush();
    sink_->give_up_at(std::chrono::steady_clock::time_point::max());
}

// The deadline stays in force, so it also bounds later flushes and the wait in the writer's
// destructor.
void Screen::finish_within(std::chrono::milliseconds limit) {
    sink_->give_up_at(std::chrono::steady_clock::now() + limit);
}

// Returns once the text has been written, or once a deadline set earlier has passed.
void Screen::say(std::string_view text) {
    err(text);
    flush();
}

void Screen::end() {
    // With started_ cleared, a further call, such as the destructor's, sends no modes and only
    // flushes.
    if (started_) {
        out(mode_off());
        started_ = false;
        // The empty output replaces the mode bytes, so a crash after this point writes nothing to
        // the terminal.
        set_crash_output({});
    }
    flush();
}

} // namespace vantorel::tui
