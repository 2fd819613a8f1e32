// Raw mode of the controlling terminal, restored on every way out.
#include "term/last_words.hpp"

#include <vantorel/tui/term/terminal.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vantorel::tui {

// Both states are kept so that pause and resume can switch between them without reading the
// terminal again. Once this is gone, there is nothing left to restore.
struct RawMode::Saved {
    termios settings{};
    termios raw{};
};

RawMode::RawMode(int fd, bool owns_fd, std::unique_ptr<Saved> saved)
    : fd_(fd), owns_fd_(owns_fd), saved_(std::move(saved)) {}

// The source ends with a null saved_, so its destructor neither restores the terminal nor closes
// the descriptor.
RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owns_fd_(std::exchange(other.owns_fd_, false)),
      saved_(std::move(other.saved_)) {}

core::Result<RawMode> RawMode::enable() {
    // The failing call's error, as the system words it.
    const auto failed = [](const char* what, int err) {
        return core::ErrorChain(fmt::format("{}{} (os error {})", what, std::strerror(err), err));
    };
    int fd = STDIN_FILENO;
    bool owns = false;
    // Standard input may be a pipe or a file, so keys then come from /dev/tty. Only a descriptor
    // opened here is closed later.
    if (!::isatty(fd)) {
        fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return failed("no terminal to read keys from: ", errno);
        owns = true;
    }
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(fd, &saved->settings) != 0) {
        // Copied first, since close may change errno.
        const int err = errno;
        if (owns)
            ::close(fd);
        return failed("", err);
    }
    termios& raw = saved->raw;
    raw = saved->settings;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        if (owns)
            ::close(fd);
        return failed("", err);
    }
    set_crash_settings(fd, &saved->settings);
    return RawMode(fd, owns, std::move(saved));
}

bool RawMode::restore() {
    // The work is done once: saved_ is reset even when tcsetattr fails, so a later call, such as
    // the destructor's, returns true at once.
    if (!saved_)
        return true;
    const bool ok = ::tcsetattr(fd_, TCSANOW, &saved_->settings) == 0;
    // Withdrawn before the close, so a crash cannot apply the settings to a reused descriptor
    // number.
    set_crash_settings(-1, nullptr);
    saved_.reset();
    if (owns_fd_)
        ::close(fd_);
    owns_fd_ = false;
    return ok;
}

bool RawMode::pause() { return saved_ && ::tcsetattr(fd_, TCSANOW, &saved_->settings) == 0; }

bool RawMode::resume() { return saved_ && ::tcsetattr(fd_, TCSANOW, &saved_->raw) == 0; }

RawMode::~RawMode() { restore(); }

} // namespace vantorel::tui
