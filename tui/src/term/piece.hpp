// Text of the box built on the stack, a piece at a time.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vantorel::tui {

// A piece of a row under construction, on the stack: a row is made of some twenty small pieces,
// and formatting each into a string of its own would allocate for most of them.
using Piece = fmt::basic_memory_buffer<char, 128>;

inline std::string_view view(const Piece& p) { return {p.data(), p.size()}; }

// Appends `s` to a string or a piece.
inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(Piece& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

} // namespace vantorel::tui
