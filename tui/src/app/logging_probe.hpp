// What the log's tests reach beyond its contract. Internal to the front end.
#pragma once

namespace vantorel::tui::detail {

// Logs to `fd`, an open descriptor taken over as it stands (a blocking pipe nobody reads stands
// for a file system that hangs), as start_logging does to the file it opens.
void start_logging(int fd);

} // namespace vantorel::tui::detail
