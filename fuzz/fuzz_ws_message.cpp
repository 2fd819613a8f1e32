#include "fuzz_check.hpp"

#include <vantorel/core/ws_message.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = vantorel::core::ServerMessage::from_json(text);
    fuzz_check::check(text, message);
    return 0;
}
