// Where the display writes: the terminal through a TerminalWriter, with the local clock and
// the window's size.
#include "fd_write.hpp"

#include <vantorel/tui/display.hpp>
#include <vantorel/tui/logging.hpp>
#include <vantorel/tui/terminal_writer.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <ctime>
#include <memory>
#include <utility>

namespace vantorel::tui {

namespace {

// Redrawn once per alert, the footer asks for the time thousands of times a second: the text
// is worked out (time zone included) once per second.
std::string local_clock() {
    thread_local std::time_t last = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        ::localtime_r(&now, &tm);
        text = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        last = now;
    }
    return text;
}

} // namespace

DisplayOutput DisplayOutput::terminal() {
    auto writer = std::make_shared<TerminalWriter>([](Stream stream, std::string_view s) {
        write_all(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, s);
    });
    auto output = through(std::move(writer), local_clock);
    output.colour = colour_wanted();
    return output;
}

DisplayOutput DisplayOutput::through(std::shared_ptr<TerminalWriter> writer,
                                     std::function<std::string()> clock) {
    DisplayOutput o;
    o.out = [writer](std::string_view s) { writer->write(Stream::Out, s); };
    o.err = [writer](std::string_view s) { writer->write(Stream::Err, s); };
    o.clock = std::move(clock);
    o.frame = [writer](std::string_view frame, std::size_t bells, FrameNotice notice) {
        writer->frame(frame, bells, std::move(notice));
    };
    o.flush = [writer] { writer->flush(); };
    o.restart = [writer] { writer->restart(); };
    o.give_up_at = [writer](std::chrono::steady_clock::time_point t) { writer->give_up_at(t); };
    o.window = terminal_window_size;
    return o;
}

} // namespace vantorel::tui
