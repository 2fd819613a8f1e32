#include <larkspire/types/utf8.hpp>

#include <simdjson.h>

namespace larkspire::types::utf8 {

// simdjson's validator refuses exactly what decode refuses, a block of bytes at a time.
bool is_valid(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

} // namespace larkspire::types::utf8
