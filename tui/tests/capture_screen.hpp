// A screen whose bytes a test reads back at once: standard output and standard error as they
// were handed over, each frame after its bells, and a window of the size the test sets (unknown
// unless set).
#pragma once

#include <vantorel/tui/term/screen.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::tui {

struct Captured {
    std::string out, err;
    std::size_t writes = 0; // hand-overs to standard output, frames included
    std::optional<WindowSize> window;
};

class CaptureSink final : public ScreenSink {
  public:
    explicit CaptureSink(Captured& captured) : c_(captured) {}
    void write(Stream stream, std::string_view text) override {
        if (stream == Stream::Out) {
            c_.out.append(text);
            ++c_.writes;
        } else {
            c_.err.append(text);
        }
    }
    void frame(std::string_view frame, std::size_t bells, FrameNotice) override {
        c_.out.append(bells, '\a');
        c_.out.append(frame);
        ++c_.writes;
    }
    void restart() override {}
    void flush() override {}
    void give_up_at(std::chrono::steady_clock::time_point) override {}
    WindowSize window() const override { return c_.window.value_or(WindowSize{}); }

  private:
    Captured& c_;
};

inline std::unique_ptr<Screen> capture_screen(Captured& captured, bool colour = true) {
    return std::make_unique<Screen>(std::make_unique<CaptureSink>(captured), colour);
}

// The fixed wall clock of the tests' footers.
inline std::string fixed_clock() { return "00:00:00"; }

} // namespace vantorel::tui
