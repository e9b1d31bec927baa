// What the kernel shows of a tunnel's interface, read from iproute2's JSON output (`ip -j`).
// Pure: the running of `ip` is the tunnels' business.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::service {

// `ip -j addr show dev IF`: whether the link is up and its addresses.
struct LinkAddresses {
    bool up = false;
    std::vector<std::string> addresses;  // as ip writes them
    bool has(std::string_view address) const;
};
std::optional<LinkAddresses> parse_ip_addresses(std::string_view json, std::string_view ifname);

// `ip -j route show table all dev IF`: one route through the interface.
struct KernelRoute {
    std::string table;  // "main" when ip names none
    std::string type;   // "unicast" when ip names none
    std::string dst;
    auto operator<=>(const KernelRoute&) const = default;
};
std::optional<std::vector<KernelRoute>> parse_ip_routes(std::string_view json);
// The routes a tunnel brings that must stay while it is up: everything but the kernel's local
// and broadcast entries and IPv6's link-local and multicast ones, which come and go with the
// address.
std::vector<KernelRoute> tunnel_routes(const std::vector<KernelRoute>& routes);

// `ip -j route get to ADDR`: the device the kernel sends ADDR's packets to.
std::optional<std::string> parse_route_get_device(std::string_view json);

// Two textual IP addresses for one address (IPv6 has several spellings).
bool same_address(std::string_view a, std::string_view b);

}  // namespace corvale::service
