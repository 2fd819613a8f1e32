// What the code under a test logs, kept in memory for the test to read: the default logger is
// replaced while a LogCapture lives, and the previous one comes back when it goes.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::test {

class LogCapture {
  public:
    // Captures lines of `level` and above, each laid out by the spdlog `pattern` ("%v" is the
    // message alone, "%l %v" the level's name before it, "%L %v" its letter) and ended by a
    // newline.
    explicit LogCapture(std::string_view pattern = "%v",
                        spdlog::level::level_enum level = spdlog::level::info);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything captured so far, in order. Safe while other threads log.
    [[nodiscard]] std::string text() const;
    // How many times `part` occurs in the text.
    [[nodiscard]] std::size_t count(std::string_view part) const;
    // Forgets what was captured so far.
    void clear();

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace vantorel::test
