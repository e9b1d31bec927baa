// Host names to IPv4 addresses on the event loop, through Asio's resolver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace corvale::service {

// Every IPv4 address the system resolver gives for `host`, in its order, without repeats; none
// when the lookup fails. A dotted quad is its own answer.
boost::asio::awaitable<std::vector<std::uint32_t>> resolve_ipv4(std::string host);

}  // namespace corvale::service
