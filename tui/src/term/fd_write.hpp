// Writing whole buffers to the terminal's descriptors.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vantorel::tui {

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes. The terminal's file
// description is shared by standard input, output and error, and the key reader's wait makes
// it non-blocking; a full terminal buffer then answers EAGAIN, and the rest of a frame is
// written once the terminal takes it, instead of being lost. Other errors end the write: a
// closed terminal must not stop the monitor.
inline void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return;
    }
}

} // namespace vantorel::tui
