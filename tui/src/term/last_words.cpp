/*
 * Keeps two byte buffers and a copy of the terminal settings in static storage, published through
 * two atomics: the index of the current buffer and the descriptor to restore. The setters fill the
 * storage first and publish last, so on_crash acts only on complete data. In both atomics -1 means
 * there is nothing to do.
 */
#include "term/last_words.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace vantorel::tui {

namespace {

// Written by the runtime's thread between frames, read by a handler: each is swapped whole.
struct Output {
    char bytes[256];
    std::size_t size;
};
Output outputs[2];
std::atomic<int> current_output{-1};
termios crash_settings_copy{};
std::atomic<int> crash_fd{-1};

void on_crash(int number) {
    const int at = current_output.load();
    if (at >= 0) {
        const Output& o = outputs[at];
        std::size_t done = 0;
        while (done < o.size) {
            const ssize_t n = ::write(STDOUT_FILENO, o.bytes + done, o.size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    if (const int fd = crash_fd.load(); fd >= 0)
        ::tcsetattr(fd, TCSANOW, &crash_settings_copy);
    // The default action must be back before the raise, or the signal would enter this handler
    // again.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

} // namespace

void set_crash_output(std::string_view bytes) {
    // Picks the buffer not in use: -1 and 1 lead to 0, 0 leads to 1. A crash during the copy still
    // finds the earlier bytes whole.
    const int next = current_output.load() == 0 ? 1 : 0;
    Output& o = outputs[next];
    o.size = std::min(bytes.size(), sizeof o.bytes);
    if (o.size > 0)
        std::memcpy(o.bytes, bytes.data(), o.size);
    current_output.store(next);
}

void set_crash_settings(int fd, const termios* settings) {
    // Withdrawn before the copy, so a crash halfway through skips the restore instead of applying
    // mixed settings.
    crash_fd.store(-1);
    if (fd < 0 || settings == nullptr)
        return;
    crash_settings_copy = *settings;
    crash_fd.store(fd);
}

void install_crash_handlers() {
    static const bool installed = [] {
        for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            struct sigaction action{};
            action.sa_handler = on_crash;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(number, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

} // namespace vantorel::tui
