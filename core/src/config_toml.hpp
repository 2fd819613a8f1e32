// The TOML mapping of the configuration: which table and key sets which field, how each value is
// read and checked. One table of keys drives the reading and names the keys the file may hold.
#pragma once

#include <vantorel/core/config.hpp>

#include <toml++/toml.h>

namespace vantorel::core::detail {

// The configuration that the parsed document gives. The error is the reader's message, which
// names the key and its line and column: a required table (`agent`, `display`) that is missing,
// a table or a value of the wrong type, a value out of its bounds or not one of its choices.
// Keys it does not know are left alone.
[[nodiscard]] Result<Config> map_config(const toml::table& root);

// The keys and tables of the document that map_config does not know, in the file's order, each
// with the nearest known name when one is near. The keys inside an unknown table are not
// listed: the table is.
[[nodiscard]] std::vector<UnknownKey> unknown_keys(const toml::table& root);

} // namespace vantorel::core::detail
