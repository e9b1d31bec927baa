// A tunnel's interface as the kernel shows it, read through `ip -j`: what the drivers take for
// proof that a tunnel is up, and whose loss ends it whatever the tunnel's program says.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/src/base/tools.hpp"
#include "service/src/screens/kernel_view.hpp"

namespace corvale::service {

struct LinkSnapshot {
    bool up = false;
    std::vector<std::string> addresses;  // link-local ones left out: they come and go by themselves
    std::vector<KernelRoute> routes;     // those `tunnel_routes` keeps, sorted
};

// The interface `ifname` now; an error says why it cannot be seen (gone, unreadable).
boost::asio::awaitable<std::expected<LinkSnapshot, std::string>> look_at_link(
    ToolRunner& tools, std::string net_class_dir, std::string ifname);

// What `now` lacks of what `then` showed (down, an address, a route), or nothing.
std::optional<std::string> lost_since(const LinkSnapshot& then, const LinkSnapshot& now,
                                      const std::string& ifname);

// Both in one: why the tunnel seen as `then` is gone, or nothing while it stands.
boost::asio::awaitable<std::optional<std::string>> link_lost(ToolRunner& tools,
                                                             std::string net_class_dir,
                                                             std::string ifname, LinkSnapshot then);

}  // namespace corvale::service
