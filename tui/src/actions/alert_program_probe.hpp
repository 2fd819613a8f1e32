// What the alert program's tests reach beyond its contract. Internal to the front end.
#pragma once

#include <vantorel/tui/actions/alert_program.hpp>

namespace vantorel::tui::detail {

struct AlertProgramProbe {
    // From now on watches for each program's end by a timer instead of its process descriptor
    // (pidfd), as where the kernel has none.
    static void poll_for_exit(AlertProgram& program);
};

} // namespace vantorel::tui::detail
