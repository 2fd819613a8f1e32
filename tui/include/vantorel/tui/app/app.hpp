// The whole program behind main(): start-up, the run, shutdown, and the exit status.
#pragma once

namespace vantorel::tui {

// Runs `vantorel` with its command line and returns the exit status: 0 after a normal run or
// help/version, 1 after a failed start-up (reported on standard error as "Error: " and the
// chain), 2 after a command-line error. Everything has been written when it returns.
int run_app(int argc, const char* const* argv);

} // namespace vantorel::tui
