#include "fuzz_check.hpp"

#include <larkspire/types/news.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz_check::check(text, larkspire::types::NewsContext::from_json(text));
    return 0;
}
