#include <vantorel/tui/term/terminal_writer.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::tui {
namespace {

// A terminal that takes nothing until released, then records every write as it came.
class GatedTerminal {
  public:
    void operator()(Stream stream, std::string_view text) {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        writes_.emplace_back(stream, std::string(text));
    }
    // Returns once a write has begun (and is held).
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::pair<Stream, std::string>> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    std::vector<std::pair<Stream, std::string>> writes_;
};

TEST(TerminalWriter, KeepsOrderAndReplacesOnlyFramesNotYetStarted) {
    GatedTerminal terminal;
    TerminalWriter writer([&](Stream s, std::string_view t) { terminal(s, t); });
    writer.write(Stream::Out, "reserve");
    writer.frame("F1", 1);
    writer.frame("F2", 2); // replaces F1, its bell kept
    writer.write(Stream::Err, "legend");
    writer.frame("F3", 0); // after the kept text: F2 can no longer be replaced
    writer.frame("F4", 1); // replaces F3
    terminal.release();
    writer.flush();
    const std::vector<std::pair<Stream, std::string>> expected = {{Stream::Out, "reserve"},
                                                                  {Stream::Out, "\a\a\aF2"},
                                                                  {Stream::Err, "legend"},
                                                                  {Stream::Out, "\aF4"}};
    EXPECT_EQ(terminal.writes(), expected);
    EXPECT_EQ(writer.frames_replaced(), 2u);
}

TEST(TerminalWriter, FrameBeingWrittenIsFinishedAndOnlyTheNewestFollows) {
    // The terminal is stuck inside the first frame's write while a thousand newer frames come:
    // that frame is finished whole, then the newest one goes out, with every bell counted.
    GatedTerminal terminal;
    TerminalWriter writer([&](Stream s, std::string_view t) { terminal(s, t); });
    writer.frame("first", 0);
    terminal.wait_entered();
    for (int i = 0; i < 1000; ++i)
        writer.frame("frame " + std::to_string(i), 1);
    terminal.release();
    writer.flush();
    const std::vector<std::pair<Stream, std::string>> expected = {
        {Stream::Out, "first"}, {Stream::Out, std::string(1000, '\a') + "frame 999"}};
    EXPECT_EQ(terminal.writes(), expected);
    EXPECT_EQ(writer.frames_replaced(), 999u);
}

TEST(TerminalWriter, ARedrawReplacesEverythingNotYetStartedAndKeepsItsBells) {
    // The terminal is stuck in a write while the window is redrawn again and again (resizes,
    // Control-L): each redraw drops what the last one queued, so one screen waits, not a
    // hundred.
    GatedTerminal terminal;
    TerminalWriter writer([&](Stream s, std::string_view t) { terminal(s, t); });
    writer.write(Stream::Out, "stuck");
    terminal.wait_entered();
    writer.frame("bell frame", 2);
    for (int i = 0; i < 100; ++i) {
        writer.restart();
        writer.write(Stream::Out, "clear");
        writer.write(Stream::Err, "legend " + std::to_string(i));
        writer.frame("frame " + std::to_string(i), 0);
    }
    terminal.release();
    writer.flush();
    const std::vector<std::pair<Stream, std::string>> expected = {{Stream::Out, "stuck"},
                                                                  {Stream::Out, "clear"},
                                                                  {Stream::Err, "legend 99"},
                                                                  {Stream::Out, "\a\aframe 99"}};
    EXPECT_EQ(terminal.writes(), expected);
}

// A notice whose text names the count it is rendered with.
FrameNotice notice(std::size_t alerts, std::string label) {
    FrameNotice n;
    n.alerts = alerts;
    n.text = [label = std::move(label)](std::size_t count) {
        return "<" + label + " x" + std::to_string(count) + ">";
    };
    return n;
}

TEST(TerminalWriter, NoticesOfReplacedFramesMergeIntoOneBeforeTheFrameInTheSameWrite) {
    // While the terminal is stuck, frames with notices replace each other, and a redraw drops
    // what waits: one notice goes out with the next frame, the newest one's text naming every
    // alert, between the bells and the frame in one write.
    GatedTerminal terminal;
    TerminalWriter writer([&](Stream s, std::string_view t) { terminal(s, t); });
    writer.frame("first", 0, notice(1, "a"));
    terminal.wait_entered();
    writer.frame("F1", 1, notice(2, "b"));
    writer.frame("F2", 0); // no notice of its own: b's waits on
    writer.frame("F3", 0, notice(3, "c"));
    writer.restart(); // F3 dropped; its bell and notice carried
    writer.write(Stream::Out, "clear");
    writer.frame("F4", 0, notice(1, "d"));
    writer.frame("F5", 0);
    terminal.release();
    writer.flush();
    const std::vector<std::pair<Stream, std::string>> expected = {
        {Stream::Out, "<a x1>first"}, {Stream::Out, "clear"}, {Stream::Out, "\a<d x6>F5"}};
    EXPECT_EQ(terminal.writes(), expected);
}

TEST(TerminalWriter, FlushWaitsForEverythingAndTheEndWritesWhatIsLeft) {
    std::vector<std::string> written;
    std::mutex m;
    {
        TerminalWriter writer([&](Stream, std::string_view t) {
            std::lock_guard lock(m);
            written.emplace_back(t);
        });
        writer.write(Stream::Out, "a");
        writer.flush();
        {
            std::lock_guard lock(m);
            EXPECT_EQ(written, std::vector<std::string>{"a"});
        }
        writer.write(Stream::Out, "b");
        writer.frame("c", 0);
    } // the destructor writes what is queued
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace
} // namespace vantorel::tui
