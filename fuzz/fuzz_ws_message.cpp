#include "fuzz_check.hpp"

#include <vantorel/core/ws_message.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = vantorel::core::ServerMessage::from_json(text);
    fuzz_check::check(text, message);
    // An alert's row text lies in the message and reads, alone, as the same row.
    if (const auto* alert = message
                                ? std::get_if<vantorel::core::ServerMessage::Alert>(&message->value)
                                : nullptr) {
        const std::string_view payload = alert->payload();
        if (payload.data() < text.data() ||
            payload.data() + payload.size() > text.data() + text.size())
            fuzz_check::fail("payload outside the message", text);
        auto alone = vantorel::core::AlertRow::from_json(payload);
        if (!alone || !(*alone == *alert->row))
            fuzz_check::fail("payload is not the row's text", text);
    }
    return 0;
}
