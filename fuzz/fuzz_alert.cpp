/*
 * Hands each fuzzer input, possibly empty and not null-terminated, to the EvaluatedAlert reader,
 * then checks the result.
 */
#include "fuzz_check.hpp"

#include <larkspire/types/alerts.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz_check::check(text, larkspire::types::EvaluatedAlert::from_json_bytes(text));
    return 0;
}
