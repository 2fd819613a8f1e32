// Terminal events read from the terminal without blocking the runtime: keys, with the held
// bytes of a split escape sequence given a short wait, and window size changes.
#include <vantorel/tui/term/terminal.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <optional>

namespace vantorel::tui {

namespace {
// A descriptor of the key reader's own. The runtime makes the descriptors it waits on
// non-blocking, and that flag belongs to the open file, which standard output shares when it
// is a duplicate; a fresh open of the terminal keeps the box's writes blocking.
int open_own_reader(int fd) {
    if (const char* name = ::ttyname(fd)) {
        const int own = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (own >= 0)
            return own;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
} // namespace

// Turns SIGWINCH into a pending resize and rings the loop's bell. Its handler keeps it alive
// until the input is gone and cancels the wait.
struct ResizeWatch : std::enable_shared_from_this<ResizeWatch> {
    explicit ResizeWatch(const boost::asio::any_io_executor& executor) : signals(executor) {}
    boost::asio::signal_set signals;
    bool pending = false;
    std::shared_ptr<core::Doorbell> bell;

    void arm() {
        signals.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
            if (ec)
                return;
            self->pending = true;
            if (self->bell)
                self->bell->ring();
            self->arm();
        });
    }
};

// Turns SIGTSTP and SIGCONT into pending job events and rings the loop's bell, as ResizeWatch
// does for SIGWINCH.
struct JobWatch : std::enable_shared_from_this<JobWatch> {
    explicit JobWatch(const boost::asio::any_io_executor& executor) : signals(executor) {}
    boost::asio::signal_set signals;
    std::deque<JobEvent> pending;
    std::shared_ptr<core::Doorbell> bell;

    void arm() {
        signals.async_wait([self = shared_from_this()](boost::system::error_code ec, int number) {
            if (ec)
                return;
            self->pending.push_back(
                JobEvent{number == SIGTSTP ? JobEvent::Suspend : JobEvent::Continued});
            if (self->bell)
                self->bell->ring();
            self->arm();
        });
    }
};

// How long held bytes of a sequence wait for the rest before they count as they stand; about
// what terminal libraries wait.
constexpr std::chrono::milliseconds ESCAPE_WAIT{50};

struct TerminalInput::Impl {
    using Clock = std::chrono::steady_clock;

    // What the readiness wait shares with the loop; it may complete after the input is gone.
    struct Watch {
        std::shared_ptr<core::Doorbell> bell;
        std::atomic<bool> armed{false};
        // Input may be waiting: set by the readiness wait, cleared when a read finds nothing.
        std::atomic<bool> maybe_ready{true};
    };

    Impl(boost::asio::any_io_executor executor, int fd)
        : stream(executor, open_own_reader(fd)), resize(std::make_shared<ResizeWatch>(executor)),
          job(std::make_shared<JobWatch>(executor)) {
        boost::system::error_code ec;
        resize->signals.add(SIGWINCH, ec);
        if (!ec)
            resize->arm(); // without it the box keeps its size, as before
        boost::system::error_code tstp, cont;
        job->signals.add(SIGTSTP, tstp);
        job->signals.add(SIGCONT, cont);
        if (!tstp || !cont)
            job->arm();
    }
    ~Impl() {
        boost::system::error_code ignored;
        resize->signals.cancel(ignored);
        // Outside the event loop a stop request stops the program as it would any other.
        job->signals.cancel(ignored);
        job->signals.clear(ignored);
        escape_timer.cancel();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    boost::asio::posix::stream_descriptor stream;
    std::shared_ptr<ResizeWatch> resize;
    std::shared_ptr<JobWatch> job;
    KeyDecoder decoder;
    std::optional<Clock::time_point> held_since; // when the decoder last got a byte it holds
    boost::asio::steady_timer escape_timer{stream.get_executor()};
    std::deque<TerminalEvent> events;
    bool ended = false;
    std::shared_ptr<Watch> watch; // none: every poll reads

    // Nothing is waiting now: until the terminal becomes readable, polls need not read.
    void idle() {
        if (!watch)
            return;
        watch->maybe_ready = false;
        if (watch->armed.exchange(true))
            return;
        stream.async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [w = watch](boost::system::error_code ec) {
                              w->armed = false;
                              if (ec)
                                  return;
                              w->maybe_ready = true;
                              w->bell->ring();
                          });
    }

    // Bytes of a sequence are held (an escape byte, or the start of an arrow key whose rest
    // comes in a later read, as over a remote session). Once no byte came for ESCAPE_WAIT they
    // are decoded as they stand (a lone escape byte is the Escape key); until then a timer
    // brings the loop back.
    void finish_held_or_wait() {
        const auto now = Clock::now();
        if (!held_since)
            held_since = now;
        if (now - *held_since >= ESCAPE_WAIT) {
            held_since.reset();
            for (auto& e : decoder.flush())
                events.push_back(std::move(e));
            return;
        }
        if (!watch)
            return; // every poll reads: the next one looks again
        escape_timer.expires_at(*held_since + ESCAPE_WAIT);
        escape_timer.async_wait([w = watch](boost::system::error_code ec) {
            if (ec)
                return;
            w->maybe_ready = true;
            w->bell->ring();
        });
    }

    // Reads what the terminal has without waiting and decodes it.
    void pump() {
        if (ended)
            return;
        const int fd = stream.native_handle();
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                if (decoder.holding())
                    finish_held_or_wait();
                idle();
                return;
            }
            if ((p.revents & POLLIN) == 0) { // hang-up or error without data
                ended = true;
                return;
            }
            char buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                ended = true;
                return;
            }
            for (auto& e : decoder.feed(std::string_view(buf, static_cast<std::size_t>(n))))
                events.push_back(std::move(e));
            held_since = decoder.holding() ? std::optional(Clock::now()) : std::nullopt;
            if (!events.empty() && !decoder.holding())
                return;
        }
    }
};

TerminalInput::TerminalInput(boost::asio::any_io_executor executor,
                             int fd,
                             std::vector<TerminalEvent> first)
    : impl_(std::make_unique<Impl>(std::move(executor), fd)) {
    for (auto& e : first)
        impl_->events.push_back(std::move(e));
}

TerminalInput::~TerminalInput() = default;

std::optional<TerminalEvent> TerminalInput::try_next() {
    if (!impl_->job->pending.empty()) {
        const JobEvent e = impl_->job->pending.front();
        impl_->job->pending.pop_front();
        return TerminalEvent{e};
    }
    if (impl_->resize->pending) {
        impl_->resize->pending = false;
        return TerminalEvent{ResizeEvent{}};
    }
    if (impl_->events.empty() && (!impl_->watch || impl_->watch->maybe_ready.load()))
        impl_->pump();
    if (impl_->events.empty())
        return std::nullopt;
    TerminalEvent e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
}

void TerminalInput::watch(std::shared_ptr<core::Doorbell> bell) {
    auto w = std::make_shared<Impl::Watch>();
    w->bell = bell;
    impl_->resize->bell = bell;
    impl_->job->bell = std::move(bell);
    impl_->watch = std::move(w); // the next poll reads, and arms the wait if it finds nothing
}

} // namespace vantorel::tui
