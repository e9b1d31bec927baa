/*
 * Turns a host name into IPv4 integers, taking an address literal as it stands and asking the
 * system resolver for the rest; a failed lookup and a name without addresses both give an empty
 * list.
 */
#include "service/src/base/name_lookup.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ipv4.hpp"

namespace corvale::service {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::uint32_t>> resolve_ipv4(std::string host) {
    std::vector<std::uint32_t> out;
    if (auto ip = parse_ipv4(host)) {
        out.push_back(*ip);
        co_return out;
    }
    // Asio takes an empty host as loopback, and a C-string lookup would stop at a NUL and resolve
    // a shorter name.
    if (host.empty() || host.find('\0') != std::string::npos) co_return out;
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, "0",
                                                         asio::ip::resolver_base::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (!address.is_v4()) continue;
        const std::uint32_t ip = address.to_v4().to_uint();
        // Searching the list, not sorting it, keeps the resolver's order.
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    co_return out;
}

}  // namespace corvale::service
