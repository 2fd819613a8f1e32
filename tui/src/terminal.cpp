#include <vantorel/tui/terminal.hpp>

#include <larkspire/types/utf8.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstring>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;

enum class Step { Done, NeedMore };

KeyEvent key(KeyCode code, std::uint8_t modifiers = 0) {
    KeyEvent k;
    k.code = code;
    k.modifiers = modifiers;
    return k;
}

KeyEvent char_key(char32_t ch, std::uint8_t modifiers = 0) {
    KeyEvent k = key(KeyCode::Char, modifiers);
    k.ch = ch;
    return k;
}

// One key for one character (or control byte) at the start of `b`; `used` bytes taken.
Step decode_plain(std::string_view b, KeyEvent& out, std::size_t& used) {
    const auto c = static_cast<unsigned char>(b[0]);
    used = 1;
    if (c == '\r') {
        out = key(KeyCode::Enter);
    } else if (c == '\t') {
        out = key(KeyCode::Tab);
    } else if (c == 0x7f) {
        out = key(KeyCode::Backspace);
    } else if (c == 0) {
        out = char_key(U' ', CONTROL);
    } else if (c >= 0x01 && c <= 0x1A) {
        out = char_key(static_cast<char32_t>(c - 0x01 + 'a'), CONTROL);
    } else if (c >= 0x1C && c <= 0x1F) {
        out = char_key(static_cast<char32_t>(c - 0x1C + '4'), CONTROL);
    } else if (c < 0x80) {
        out = char_key(c, (c >= 'A' && c <= 'Z') ? SHIFT : 0);
    } else {
        const auto d = utf8::decode(b);
        if (d.status == utf8::Status::Incomplete)
            return Step::NeedMore;
        if (d.status == utf8::Status::Invalid) {
            out = key(KeyCode::Unknown);
            return Step::Done;
        }
        used = d.length;
        out = char_key(d.scalar);
    }
    return Step::Done;
}

std::vector<unsigned> numbers(std::string_view s) {
    std::vector<unsigned> out;
    while (!s.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        out.push_back(ec == std::errc{} ? v : 0);
        const auto next = s.find_first_of(";:");
        if (next == std::string_view::npos)
            break;
        s.remove_prefix(next + 1);
        (void)p;
    }
    return out;
}

// Modifier parameter of xterm-style sequences: 1 + the bits (shift 1, alt 2, control 4, super 8).
std::uint8_t modifier_bits(unsigned param) {
    return param > 1 ? static_cast<std::uint8_t>((param - 1) & 0x0F) : 0;
}

// "mods[:event]" of the second parameter.
void apply_modifiers(std::string_view param, KeyEvent& k) {
    const auto parts = numbers(param);
    if (!parts.empty())
        k.modifiers = modifier_bits(parts[0]);
    if (parts.size() > 1) {
        if (parts[1] == 2)
            k.kind = KeyKind::Repeat;
        else if (parts[1] == 3)
            k.kind = KeyKind::Release;
    }
}

std::vector<std::string_view> split_params(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto semi = s.find(';');
        out.push_back(s.substr(0, semi));
        if (semi == std::string_view::npos)
            break;
        s.remove_prefix(semi + 1);
    }
    return out;
}

TerminalEvent decode_csi(std::string_view params, char final) {
    const auto parts = split_params(params);
    const auto first_number = [&]() -> unsigned {
        const auto n = numbers(parts[0]);
        return n.empty() ? 0 : n[0];
    };
    KeyEvent k;
    switch (final) {
    case 'A':
        k = key(KeyCode::Up);
        break;
    case 'B':
        k = key(KeyCode::Down);
        break;
    case 'C':
        k = key(KeyCode::Right);
        break;
    case 'D':
        k = key(KeyCode::Left);
        break;
    case 'H':
        k = key(KeyCode::Home);
        break;
    case 'F':
        k = key(KeyCode::End);
        break;
    case 'Z':
        k = key(KeyCode::BackTab, SHIFT);
        break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        k = key(KeyCode::Function);
        k.function = static_cast<std::uint8_t>(final - 'P' + 1);
        break;
    case '~': {
        const unsigned n = first_number();
        switch (n) {
        case 1:
        case 7:
            k = key(KeyCode::Home);
            break;
        case 2:
            k = key(KeyCode::Insert);
            break;
        case 3:
            k = key(KeyCode::Delete);
            break;
        case 4:
        case 8:
            k = key(KeyCode::End);
            break;
        case 5:
            k = key(KeyCode::PageUp);
            break;
        case 6:
            k = key(KeyCode::PageDown);
            break;
        default:
            if ((n >= 11 && n <= 15) || (n >= 17 && n <= 21) || (n >= 23 && n <= 24)) {
                static constexpr std::uint8_t F[] = {0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10, 0, 11, 12};
                k = key(KeyCode::Function);
                k.function = F[n - 10];
            } else {
                return OtherEvent{fmt::format("CSI {}~", params)};
            }
        }
        break;
    }
    case 'u': { // keys with full modifier and event reporting
        const auto code = numbers(parts[0]);
        const unsigned c = code.empty() ? 0 : code[0];
        if (c == 27)
            k = key(KeyCode::Esc);
        else if (c == 13)
            k = key(KeyCode::Enter);
        else if (c == 9)
            k = key(KeyCode::Tab);
        else if (c == 127)
            k = key(KeyCode::Backspace);
        else if (c >= 0x20 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF))
            k = char_key(static_cast<char32_t>(c));
        else
            return OtherEvent{fmt::format("CSI {}u", params)};
        break;
    }
    default:
        return OtherEvent{fmt::format("CSI {}{}", params, final)};
    }
    if (parts.size() > 1)
        apply_modifiers(parts[1], k);
    return k;
}

constexpr std::string_view PASTE_END = "\x1b[201~";

// One event at the start of `b`, which begins with an escape byte.
Step decode_escape(std::string_view b, TerminalEvent& out, std::size_t& used) {
    if (b.size() < 2)
        return Step::NeedMore;
    const char next = b[1];
    if (next == '[') {
        if (b.size() < 3)
            return Step::NeedMore;
        if (b[2] == 'M') { // old-style mouse report: three bytes follow
            if (b.size() < 6)
                return Step::NeedMore;
            used = 6;
            out = OtherEvent{"mouse"};
            return Step::Done;
        }
        std::size_t i = 2;
        while (i < b.size()) {
            const auto c = static_cast<unsigned char>(b[i]);
            if (c >= 0x40 && c <= 0x7E)
                break;
            if (c < 0x20 || c > 0x3F) { // not a parameter or intermediate byte: broken sequence
                used = i;
                out = OtherEvent{"malformed CSI"};
                return Step::Done;
            }
            ++i;
        }
        if (i == b.size())
            return Step::NeedMore;
        const std::string_view params = b.substr(2, i - 2);
        const char final = b[i];
        used = i + 1;
        if (final == '~' && params == "200") { // bracketed paste: skip to its end marker
            const auto end = b.find(PASTE_END, used);
            if (end == std::string_view::npos)
                return Step::NeedMore;
            used = end + PASTE_END.size();
            out = OtherEvent{"paste"};
            return Step::Done;
        }
        if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>')) {
            out = OtherEvent{fmt::format("CSI {}{}", params, final)};
            return Step::Done;
        }
        if (params.empty() && (final == 'I' || final == 'O')) {
            out = OtherEvent{"focus"};
            return Step::Done;
        }
        out = decode_csi(params, final);
        return Step::Done;
    }
    if (next == 'O') {
        if (b.size() < 3)
            return Step::NeedMore;
        used = 3;
        switch (b[2]) {
        case 'A':
            out = key(KeyCode::Up);
            break;
        case 'B':
            out = key(KeyCode::Down);
            break;
        case 'C':
            out = key(KeyCode::Right);
            break;
        case 'D':
            out = key(KeyCode::Left);
            break;
        case 'H':
            out = key(KeyCode::Home);
            break;
        case 'F':
            out = key(KeyCode::End);
            break;
        case 'P':
        case 'Q':
        case 'R':
        case 'S': {
            KeyEvent k = key(KeyCode::Function);
            k.function = static_cast<std::uint8_t>(b[2] - 'P' + 1);
            out = k;
            break;
        }
        default:
            out = OtherEvent{"SS3"};
        }
        return Step::Done;
    }
    if (next == '\x1b') {
        used = 1;
        out = key(KeyCode::Esc);
        return Step::Done;
    }
    // Escape then a character: the character with Alt held.
    KeyEvent k;
    std::size_t n = 0;
    if (decode_plain(b.substr(1), k, n) == Step::NeedMore)
        return Step::NeedMore;
    k.modifiers |= ALT;
    used = 1 + n;
    out = k;
    return Step::Done;
}

} // namespace

std::vector<TerminalEvent> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<TerminalEvent> events;
    std::size_t i = 0;
    while (i < pending_.size()) {
        const std::string_view rest = std::string_view(pending_).substr(i);
        std::size_t used = 0;
        if (rest[0] == '\x1b') {
            TerminalEvent e;
            if (decode_escape(rest, e, used) == Step::NeedMore)
                break;
            events.push_back(std::move(e));
        } else {
            KeyEvent k;
            if (decode_plain(rest, k, used) == Step::NeedMore)
                break;
            events.emplace_back(k);
        }
        i += used;
    }
    pending_.erase(0, i);
    return events;
}

std::vector<TerminalEvent> KeyDecoder::flush() {
    std::vector<TerminalEvent> events;
    while (!pending_.empty()) {
        if (pending_[0] == '\x1b') {
            // Nothing more is coming: the escape byte was the Escape key itself.
            events.emplace_back(key(KeyCode::Esc));
            pending_.erase(0, 1);
        } else {
            events.emplace_back(key(KeyCode::Unknown)); // a truncated character
            pending_.erase(0, 1);
        }
        auto more = feed({});
        events.insert(events.end(), more.begin(), more.end());
    }
    return events;
}

bool is_quit_key(const KeyEvent& k) {
    if (k.kind != KeyKind::Press)
        return false;
    switch (k.code) {
    case KeyCode::Esc:
        return true;
    case KeyCode::Char:
        return k.ch == U'q' || k.ch == U'Q' || (k.ch == U'c' && (k.modifiers & CONTROL) != 0);
    default:
        return false;
    }
}

bool is_redraw_key(const KeyEvent& k) {
    return k.kind == KeyKind::Press && k.code == KeyCode::Char && k.ch == U'l' && (k.modifiers & CONTROL) != 0;
}

std::optional<ViewMove> view_move(const KeyEvent& k) {
    if (k.kind == KeyKind::Release)
        return std::nullopt;
    switch (k.code) {
    case KeyCode::Up:
        return ViewMove::OlderRow;
    case KeyCode::Down:
        return ViewMove::NewerRow;
    case KeyCode::PageUp:
        return ViewMove::OlderPage;
    case KeyCode::PageDown:
        return ViewMove::NewerPage;
    case KeyCode::Home:
        return ViewMove::Oldest;
    case KeyCode::End:
        return ViewMove::Live;
    default:
        return std::nullopt;
    }
}

// ------------------------------------------------------------------ raw mode

struct RawMode::Saved {
    termios settings{};
};

RawMode::RawMode(int fd, bool owns_fd, std::unique_ptr<Saved> saved)
    : fd_(fd), owns_fd_(owns_fd), saved_(std::move(saved)) {}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owns_fd_(std::exchange(other.owns_fd_, false)),
      saved_(std::move(other.saved_)) {}

boost::system::result<RawMode, std::string> RawMode::enable() {
    int fd = STDIN_FILENO;
    bool owns = false;
    if (!::isatty(fd)) {
        fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return fmt::format("no terminal to read keys from: {} (os error {})", std::strerror(errno), errno);
        owns = true;
    }
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(fd, &saved->settings) != 0) {
        const int err = errno;
        if (owns)
            ::close(fd);
        return fmt::format("{} (os error {})", std::strerror(err), err);
    }
    termios raw = saved->settings;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        if (owns)
            ::close(fd);
        return fmt::format("{} (os error {})", std::strerror(err), err);
    }
    return RawMode(fd, owns, std::move(saved));
}

bool RawMode::restore() {
    if (!saved_)
        return true;
    const bool ok = ::tcsetattr(fd_, TCSANOW, &saved_->settings) == 0;
    saved_.reset();
    if (owns_fd_)
        ::close(fd_);
    owns_fd_ = false;
    return ok;
}

RawMode::~RawMode() { restore(); }

// ------------------------------------------------------------------ input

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
        : stream(executor, open_own_reader(fd)), resize(std::make_shared<ResizeWatch>(executor)) {
        boost::system::error_code ec;
        resize->signals.add(SIGWINCH, ec);
        if (!ec)
            resize->arm(); // without it the box keeps its size, as before
    }
    ~Impl() {
        boost::system::error_code ignored;
        resize->signals.cancel(ignored);
        escape_timer.cancel();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    boost::asio::posix::stream_descriptor stream;
    std::shared_ptr<ResizeWatch> resize;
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

TerminalInput::TerminalInput(boost::asio::any_io_executor executor, int fd)
    : impl_(std::make_unique<Impl>(std::move(executor), fd)) {}

TerminalInput::~TerminalInput() = default;

std::optional<TerminalEvent> TerminalInput::try_next() {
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
    impl_->resize->bell = std::move(bell);
    impl_->watch = std::move(w); // the next poll reads, and arms the wait if it finds nothing
}

} // namespace vantorel::tui
