/*
 * Parses each input as an AlertRow and aborts on a messageless refusal or accepted text the
 * scanner rejects.
 */
#include "fuzz_check.hpp"

#include <vantorel/core/alert_row.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto row = vantorel::core::AlertRow::from_json(text);
    fuzz_check::check(text, row);
    return 0;
}
