// The JSON readers of the message types, for readers elsewhere that parse a message envelope
// once and read its payload in place: the parse (json_parse.hpp), the syntax scanner that names
// a refusal's place (json_syntax.hpp), the field readers and record tables (json_fields.hpp),
// and the readers of this library's records from a value of a parsed document. Internal: it
// names simdjson, so only targets linking `larkspire_types_json` see it.
#pragma once

#include <larkspire/types/alerts.hpp>
#include <larkspire/types/detail/json_fields.hpp>
#include <larkspire/types/detail/json_parse.hpp>
#include <larkspire/types/detail/json_syntax.hpp>
#include <larkspire/types/news.hpp>

namespace larkspire::types::detail {

// A news context from an object value, with the rules of NewsContext::from_json.
[[nodiscard]] ReadResult<NewsContext> read_news_context(const Value& value);
// An evaluated alert from an object value, with the rules of EvaluatedAlert::from_json_bytes.
[[nodiscard]] ReadResult<EvaluatedAlert> read_evaluated_alert(const Value& value);

} // namespace larkspire::types::detail
