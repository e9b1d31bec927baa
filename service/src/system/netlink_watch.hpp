// The uplink as the daemon sees it: the main table's IPv4 default route, and a watch on the
// kernel's link, address and route changes that says when to look at it again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

class ToolRunner;

struct DefaultRoute {
    std::optional<std::string> gateway;  // none for a point-to-point uplink
    std::string device;
    bool operator==(const DefaultRoute&) const = default;
};

// The first route of `ip -4 route show default` output; nothing when there is none.
std::optional<DefaultRoute> parse_default_route(std::string_view ip_output);

// The main table's default route now. The tunnels route through tables of their own or through
// narrower prefixes, so this is the physical uplink.
boost::asio::awaitable<std::optional<DefaultRoute>> read_default_route(ToolRunner& tools);

// One rtnetlink socket on the daemon's event loop.
class NetlinkWatch {
  public:
    // IPv6 address changes (duplicate address detection ending, privacy addresses renewed) only
    // when asked for: they say nothing about the IPv4 uplink.
    explicit NetlinkWatch(boost::asio::any_io_executor executor, bool ipv6_addresses = false);
    NetlinkWatch(const NetlinkWatch&) = delete;
    NetlinkWatch& operator=(const NetlinkWatch&) = delete;

    // Whether the socket is open; without it the daemon still runs, it only learns of a new
    // uplink through the tunnel checks.
    bool open() const { return socket_.is_open(); }
    const std::string& error() const { return error_; }
    // Waits for a change, then until the kernel has been quiet for `settle` (a new uplink comes
    // as a burst of link, address and route messages): true then, false once the socket fails
    // or is closed.
    boost::asio::awaitable<bool> changed(std::chrono::milliseconds settle);
    void close();

  private:
    // Reads what is queued; false on a hard error. A lost message (ENOBUFS) still means a change.
    bool drain();

    boost::asio::posix::stream_descriptor socket_;
    std::string error_;
};

}  // namespace corvale::service
