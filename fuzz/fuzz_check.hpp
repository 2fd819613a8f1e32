// Checks shared by the fuzz targets: a reader either accepts or refuses with a message, and the
// syntax scanner that positions refusals agrees with simdjson on what is well-formed.
#pragma once

#include <larkspire/types/detail/json_read.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz_check {

inline void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

template <class Result> void check(std::string_view text, const Result& result) {
    if (!result) {
        if (result.error().message.empty())
            fail("refusal without a message", text);
        return;
    }
    // Accepted text must be well-formed for the scanner too, or its positions would be lies.
    if (auto error = larkspire::types::detail::locate_syntax_error(text))
        fail("scanner refuses accepted text", *error);
}

} // namespace fuzz_check
