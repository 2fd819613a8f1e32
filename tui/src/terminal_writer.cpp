#include <vantorel/tui/terminal_writer.hpp>

#include <csignal>
#include <utility>

#include <pthread.h>

namespace vantorel::tui {

TerminalWriter::TerminalWriter(std::function<void(Stream, std::string_view)> sink) : sink_(std::move(sink)) {
    // The thread takes no signals: an interrupt is the runtime's to handle, and a write that
    // a signal interrupts would only be retried.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TerminalWriter::~TerminalWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void TerminalWriter::write(Stream stream, std::string_view text) {
    if (text.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{stream, std::string(text), false, 0});
        ++handed_over_;
    }
    queued_.notify_one();
}

void TerminalWriter::frame(std::string_view frame, std::size_t bells) {
    {
        std::lock_guard lock(mutex_);
        if (!items_.empty() && items_.back().is_frame) {
            Item& waiting = items_.back();
            waiting.text.assign(frame); // reuses the waiting frame's storage
            waiting.bells += bells;
            ++replaced_;
            return; // the thread already knows there is work
        }
        items_.push_back(Item{Stream::Out, std::string(frame), true, bells});
        ++handed_over_;
    }
    queued_.notify_one();
}

void TerminalWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = handed_over_;
    written_.wait(lock, [&] { return done_ >= target; });
}

std::size_t TerminalWriter::frames_replaced() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

void TerminalWriter::run() {
    std::string bells;
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !items_.empty(); });
        if (items_.empty())
            return; // stopping, and everything is written
        Item item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        if (item.bells > 0) {
            // The bells go out in the same write as their frame where the sink allows: one
            // write, as before, when the frame is written at once.
            bells.assign(item.bells, '\a');
            bells += item.text;
            sink_(item.stream, bells);
        } else {
            sink_(item.stream, item.text);
        }
        lock.lock();
        ++done_;
        written_.notify_all();
    }
}

} // namespace vantorel::tui
