// What the journal's tests see beyond its contract. Internal to the core library.
#pragma once

#include <vantorel/core/journal.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace vantorel::core::detail {

struct JournalProbe {
    // Journals to `fd`, an open descriptor taken over as it stands (a blocking pipe nobody reads
    // stands for a file system that hangs), named `path` in the log, as Journal::open does with
    // the file it opens.
    static std::unique_ptr<Journal> adopt(int fd, const std::string& path);
    // Lines handed to the file so far, and lines dropped because the buffer was full.
    static std::size_t lines_written(const Journal& journal);
    static std::size_t lines_dropped(const Journal& journal);
};

} // namespace vantorel::core::detail
