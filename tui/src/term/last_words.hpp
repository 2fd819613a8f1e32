// What the terminal must be given back when the program dies of a signal it can catch but not
// recover from (a crash): the bytes that switch its modes off, and its settings before raw mode.
// Both are kept ready in memory, so that the handler only writes them out.
#pragma once

#include <termios.h>

#include <string_view>

namespace vantorel::tui {

// The bytes written to standard output on a crash (at most 256; longer ones are cut).
void set_crash_output(std::string_view bytes);
// The terminal settings restored on `fd` on a crash; `fd` < 0: none.
void set_crash_settings(int fd, const termios* settings);
// Installs the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT once: each writes the
// bytes, restores the settings, and lets the signal take its default course.
void install_crash_handlers();

} // namespace vantorel::tui
