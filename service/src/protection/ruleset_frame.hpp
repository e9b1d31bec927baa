// The text of one of our nftables tables: chains of rules in nft's own layout, and the rule
// lines both tables share.
#pragma once

#include <string>
#include <string_view>

namespace corvale::service {

inline constexpr std::string_view kLocal4 =
    "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n";
inline constexpr std::string_view kMulticast4 =
    "ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n";
// Link-local, unique local and link-local multicast: the IPv6 side of the local network.
inline constexpr std::string_view kLocal6 = "ip6 daddr { fe80::/10, fc00::/7, ff02::/16 } accept\n";
// Without neighbour discovery no IPv6 works at all, not even on the local link.
inline constexpr std::string_view kNeighbourDiscovery =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert } accept\n";
// DHCP goes between its own ports, which only root binds, so no other program can use it to
// reach any host beside the tunnel.
inline constexpr std::string_view kDhcp4 =
    "udp sport 68 udp dport 67 accept\n"
    "udp sport 67 udp dport 68 accept\n";
inline constexpr std::string_view kDhcp6 =
    "udp sport 546 udp dport 547 accept\n"
    "udp sport 547 udp dport 546 accept\n";
// No name lookups outside the tunnel: not to a resolver on the local network, nor to an address
// kept outside it (the public resolvers among them), which the client needs for HTTPS only.
inline constexpr std::string_view kNoLookupsOutside =
    "udp dport { 53, 853 } drop\n"
    "tcp dport { 53, 853 } drop\n";

// A forwarded connection we refuse carries this connection mark, so that our own refusal (a TCP
// reset or an ICMP error, which the kernel sends through the output hook) reaches the guest
// even where nothing else may go to it. Only these rules set it.
inline constexpr std::string_view kRefuseForwarded =
    "ct mark set 0x5a4d5346\n"
    "meta l4proto tcp reject with tcp reset\n";
inline constexpr std::string_view kOurRefusals = "ct direction reply ct mark 0x5a4d5346 accept\n";

// One table's text, a rule per line at the chains' depth.
class Frame {
  public:
    explicit Frame(std::string_view table);
    void chain(std::string_view name, std::string_view hook, int priority, std::string_view policy);
    // Each line of `rules` indented to the chain's rules.
    void rules(std::string_view rules);
    void rule(const std::string& line) { rules(line + "\n"); }
    std::string done() &&;

  private:
    std::string out_;
    bool in_chain_ = false;
};

}  // namespace corvale::service
