// Reads an alert row from an element of a document parsed elsewhere, so a message reader can
// parse the server's envelope once and read its payload in place. Internal to the core library.
#pragma once

#include <larkspire/types/detail/json_parse.hpp>
#include <vantorel/core/alert_row.hpp>

namespace vantorel::core::detail {

// The row's JSON form, with the rules and messages of AlertRow::from_json. Does not parse, so
// the caller's document (and the thread's parser) stay untouched.
[[nodiscard]] larkspire::types::ReadResult<AlertRow>
read_alert_row(const larkspire::types::detail::Value& value);
// The same into a default-constructed row the caller placed where it is to stay.
[[nodiscard]] larkspire::types::ReadResult<void>
read_alert_row_into(AlertRow& row, const larkspire::types::detail::Value& value);

} // namespace vantorel::core::detail
