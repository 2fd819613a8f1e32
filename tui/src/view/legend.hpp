// The legend written once above the box: what is monitored, the kinds' letters in their colours,
// the tiers and what the short column headings mean.
#pragma once

#include "view/theme.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::tui {

// The legend's lines, each ending in "\n". `monitored` is shown as given (sanitised by the
// caller); the kinds wrap onto as many lines as a window of `cols` columns needs (0: unknown, one
// line), each kind whole.
[[nodiscard]] std::string legend(std::string_view monitored, std::size_t cols, const Theme& theme);

} // namespace vantorel::tui
