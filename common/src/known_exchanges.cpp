/*
 * Checks an exchange name against the fixed KNOWN_EXCHANGES list and builds the error for one that
 * is not in it. The match is exact, so a name differing only in case is refused, and the message
 * lists the accepted names.
 */
#include "pool_impl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace larkspire::common::detail {

namespace {

std::string known_exchange_list() {
    std::string out;
    for (auto name : KNOWN_EXCHANGES) {
        // The separator goes before each name but the first, so none trails.
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

} // namespace

// The refusal of an exchange outside KNOWN_EXCHANGES, or nothing for a known one.
std::optional<LarkSpireError> unknown_exchange(const std::string& exchange) {
    if (std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) !=
        KNOWN_EXCHANGES.end())
        return std::nullopt;
    return rabbit(
        fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                    "(common/src/rabbitmq). Known exchanges: {}",
                    exchange, known_exchange_list()));
}

} // namespace larkspire::common::detail
