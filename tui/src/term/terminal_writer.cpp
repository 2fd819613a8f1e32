#include <vantorel/tui/term/terminal_writer.hpp>

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vantorel::tui {

namespace {

struct Item {
    Stream stream;
    std::string text;
    bool is_frame;
    std::size_t bells;
    FrameNotice notice;
};

using Clock = std::chrono::steady_clock;

} // namespace

void FrameNotice::merge(FrameNotice&& newer) {
    once += newer.once;
    if (newer.alerts == 0 || !newer.text)
        return;
    alerts += newer.alerts;
    text = std::move(newer.text);
}

struct TerminalWriter::State {
    explicit State(std::function<void(Stream, std::string_view)> s) : sink(std::move(s)) {}

    std::function<void(Stream, std::string_view)> sink;
    std::mutex mutex;
    std::condition_variable queued;  // the thread waits for work
    std::condition_variable written; // flush and the destructor wait for the thread
    std::deque<Item> items;          // not yet started, oldest first
    std::uint64_t handed_over = 0;   // items ever queued (a replaced frame counts once)
    std::uint64_t done = 0;          // items ever written or dropped
    std::size_t replaced = 0;
    std::size_t carried_bells = 0; // of frames dropped by a restart, for the next frame
    FrameNotice carried_notice;    // likewise
    bool stopping = false;
    bool finished = false; // the thread has ended
    Clock::time_point deadline = Clock::time_point::max();

    // Counts everything not yet started as done, without writing it.
    void drop_waiting() {
        done += items.size();
        items.clear();
    }
};

TerminalWriter::TerminalWriter(std::function<void(Stream, std::string_view)> sink)
    : state_(std::make_shared<State>(std::move(sink))) {
    // The thread takes no signals: an interrupt is the runtime's to handle, and a write that
    // a signal interrupts would only be retried.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread([state = state_] { run(state); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    thread.detach(); // the destructor waits for its end through `finished`
}

TerminalWriter::~TerminalWriter() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.queued.notify_one();
    if (!s.written.wait_until(lock, s.deadline, [&] { return s.finished; }))
        s.drop_waiting(); // the thread is stuck in a write: it ends with the process
}

void TerminalWriter::write(Stream stream, std::string_view text) {
    if (text.empty())
        return;
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.items.push_back(Item{stream, std::string(text), false, 0, {}});
        ++s.handed_over;
    }
    s.queued.notify_one();
}

void TerminalWriter::frame(std::string_view frame, std::size_t bells, FrameNotice notice) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        bells += std::exchange(s.carried_bells, 0);
        if (!s.carried_notice.empty()) {
            s.carried_notice.merge(std::move(notice));
            notice = std::exchange(s.carried_notice, {});
        }
        if (!s.items.empty() && s.items.back().is_frame) {
            Item& waiting = s.items.back();
            waiting.text.assign(frame); // reuses the waiting frame's storage
            waiting.bells += bells;
            waiting.notice.merge(std::move(notice));
            ++s.replaced;
            return; // the thread already knows there is work
        }
        s.items.push_back(Item{Stream::Out, std::string(frame), true, bells, std::move(notice)});
        ++s.handed_over;
    }
    s.queued.notify_one();
}

void TerminalWriter::restart() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    for (Item& item : s.items) {
        s.carried_bells += item.bells;
        s.carried_notice.merge(std::move(item.notice));
    }
    s.drop_waiting();
}

void TerminalWriter::flush() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::uint64_t target = s.handed_over;
    if (!s.written.wait_until(lock, s.deadline, [&] { return s.done >= target; }))
        s.drop_waiting();
}

void TerminalWriter::give_up_at(std::chrono::steady_clock::time_point deadline) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.deadline = deadline;
    }
    s.written.notify_all();
}

std::size_t TerminalWriter::frames_replaced() const {
    std::lock_guard lock(state_->mutex);
    return state_->replaced;
}

void TerminalWriter::run(std::shared_ptr<State> state) {
    State& s = *state;
    std::string prefixed; // bells and notice, then the frame
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.queued.wait(lock, [&] { return s.stopping || !s.items.empty(); });
        if (s.items.empty()) {
            s.finished = true; // stopping, and everything is written
            s.written.notify_all();
            return;
        }
        Item item = std::move(s.items.front());
        s.items.pop_front();
        lock.unlock();
        if (item.bells > 0 || !item.notice.empty()) {
            // The bells and the notice go out in the same write as their frame: one write, as
            // before, when the frame is written at once, and the notice's sequence whole.
            prefixed.assign(item.bells, '\a');
            prefixed += item.notice.once;
            if (item.notice.alerts > 0 && item.notice.text)
                prefixed += item.notice.text(item.notice.alerts);
            prefixed += item.text;
            s.sink(item.stream, prefixed);
        } else {
            s.sink(item.stream, item.text);
        }
        lock.lock();
        ++s.done;
        s.written.notify_all();
    }
}

} // namespace vantorel::tui
