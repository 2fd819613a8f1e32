// The terminal window's size, as the kernel reports it.
#include <vantorel/tui/term/screen.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

namespace vantorel::tui {

WindowSize terminal_window_size() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        winsize ws{};
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
            return WindowSize{ws.ws_row, ws.ws_col};
    }
    return {};
}

} // namespace vantorel::tui
