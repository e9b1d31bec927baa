// The IPv6 guard: while a tunnel is up, IPv6 passes only through a tunnel that carries it, on
// loopback and, when allowed, on the local network.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "service/src/protection/nft.hpp"

namespace corvale::service {

inline constexpr std::string_view kIpv6GuardTable = "corvale_v6";

// What IPv6 may pass: through a tunnel that carries IPv6 (its interface; empty when it carries
// none), and the local network when allowed. Neighbour discovery and DHCPv6 always.
struct Ipv6GuardRules {
    std::string tunnel;
    bool allow_lan = true;
    bool operator==(const Ipv6GuardRules&) const = default;
};
std::string ipv6_guard_ruleset(const Ipv6GuardRules& rules);

// Whether the kernel gave `interface` an IPv6 address beyond link-local, from the text of
// /proc/net/if_inet6: a tunnel that carries IPv6 has one, whatever its program says.
bool has_routable_ipv6(std::string_view if_inet6, std::string_view interface);
// The same, read from the kernel now; false when it cannot be read.
bool interface_has_routable_ipv6(std::string_view interface,
                                 const std::string& if_inet6_path = "/proc/net/if_inet6");

class Ipv6Guard {
  public:
    explicit Ipv6Guard(ToolRunner& tools) : table_{kIpv6GuardTable, tools} {}
    ~Ipv6Guard();

    boost::asio::awaitable<NftResult> enable(Ipv6GuardRules rules = {});
    // As enable, but replacing a table that is there in one step: for a tunnel that comes back
    // while the guard holds, or rules that changed.
    boost::asio::awaitable<NftResult> hold(Ipv6GuardRules rules = {});
    const Ipv6GuardRules& rules() const { return rules_; }
    boost::asio::awaitable<void> disable();
    bool enabled() const { return table_.added(); }
    void keep() { table_.keep(); }

  private:
    NftTable table_;
    Ipv6GuardRules rules_;
};

}  // namespace corvale::service
