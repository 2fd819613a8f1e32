/*
 * Turns the broker setting into a list of AMQP addresses, checking the URLs in order and stopping
 * at the first one refused. The inner parser yields whole addresses or a client-side error; the
 * public function calls it, keeps just the URLs and rewraps the error's text as the library's own.
 */
#include "pool_impl.hpp"

#include <fmt/format.h>

namespace larkspire::common {

namespace detail {

AmqpResult<std::vector<AmqpAddress>> parse_broker_addresses(std::string_view setting) {
    using R = AmqpResult<std::vector<AmqpAddress>>;
    const auto items = url_list_items(setting);
    std::vector<AmqpAddress> addresses;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string url(items[i]);
        // A single item skips these checks, so parse_amqp_url alone decides about it.
        if (items.size() > 1) {
            if (url.empty())
                return failure<R::value_type>(
                    fmt::format("broker address {} of {} is empty", i + 1, items.size()));
            // Without "://", find gives npos and substr keeps the whole text, so "host:5672" is
            // compared as it stands and refused.
            const auto scheme = url.substr(0, url.find("://"));
            if (scheme != "amqp" && scheme != "amqps")
                return failure<R::value_type>(fmt::format(
                    "'{}' is not an AMQP URL (amqp:// or amqps://)", mask_url_password(url)));
        }
        auto parsed = parse_amqp_url(url);
        if (!parsed)
            return failure<R::value_type>(std::move(parsed).error());
        // From the second item on, the first address is already stored, so front() exists and sets
        // the virtual host the others must share.
        if (i > 0 && parsed->vhost != addresses.front().vhost)
            return failure<R::value_type>(fmt::format(
                "the broker addresses name different virtual hosts: '{}' in {} and '{}' in {}",
                addresses.front().vhost, mask_url_password(addresses.front().url), parsed->vhost,
                mask_url_password(url)));
        addresses.push_back(std::move(*parsed));
    }
    return addresses;
}

} // namespace detail

Result<std::vector<std::string>> broker_addresses(std::string_view setting) {
    auto addresses = detail::parse_broker_addresses(setting);
    if (!addresses)
        return detail::refused<std::vector<std::string>>(
            detail::rabbit(std::move(addresses).error().text));
    std::vector<std::string> urls;
    for (auto& a : *addresses)
        urls.push_back(std::move(a.url));
    return urls;
}

} // namespace larkspire::common
