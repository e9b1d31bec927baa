#include "service/src/protection/kill_switch_linux.hpp"

#include <fmt/format.h>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/interface_name.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::kill_switch"};

}  // namespace

// No name lookups outside the tunnel: not to a resolver on the local network, nor to an address
// the client keeps outside it (the public resolvers among them), which it needs for HTTPS only.
constexpr std::string_view kNoLookupsOutside =
    "        udp dport { 53, 853 } drop\n"
    "        tcp dport { 53, 853 } drop\n";
// The local networks, multicast, broadcast and DHCP stay reachable. DHCP goes between its own
// ports, which only root binds, so no other program can use it to reach any host beside the tunnel.
constexpr std::string_view kLocalNetworks =
    "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n"
    "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n"
    "        udp sport 68 udp dport 67 accept\n"
    "        udp sport 67 udp dport 68 accept\n";

std::string kill_switch_ruleset(const KillSwitchRules& r) {
    std::string out;
    out += "table inet corvale_ks {\n";
    out += "    chain output {\n";
    out += "        type filter hook output priority 0; policy drop;\n";
    out += "        oifname \"lo\" accept\n";
    out += fmt::format("        oifname \"{}\" accept\n", r.tunnel_interface);
    const std::string server = format_ipv4(r.server_ip);
    out += fmt::format("        ip daddr {} tcp dport {} accept\n", server, r.server_port);
    out += fmt::format("        ip daddr {} udp dport {} accept\n", server, r.server_port);
    // The applications kept outside the tunnel resolve outside it too (sing-box marks them).
    if (r.allow_split_tunnel)
        out += fmt::format("        meta mark {:#x} accept\n", names::kSingboxMark);
    // The tunnel's own name servers are reached through it, which the interface rule accepts.
    out += kNoLookupsOutside;
    for (auto ip : r.bypass_ips)
        out += fmt::format("        ip daddr {} accept\n", format_ipv4(ip));
    // No accept by connection state: a flow opened through the tunnel would leave over the uplink
    // once the tunnel or its routes are gone. Each exception above lets its replies out already.
    out += kLocalNetworks;
    out += "    }\n";
    out += "}\n";
    return out;
}

std::string lockdown_ruleset() {
    std::string out;
    out += "table inet corvale_ks {\n";
    out += "    chain output {\n";
    out += "        type filter hook output priority 0; policy drop;\n";
    out += "        oifname \"lo\" accept\n";
    out += kNoLookupsOutside;
    out += kLocalNetworks;
    out += "    }\n";
    out += "}\n";
    return out;
}

std::string lockdown_ruleset(const LockdownRules& r) {
    std::string out;
    out += "table inet corvale_ks {\n";
    out += "    chain output {\n";
    out += "        type filter hook output priority 0; policy drop;\n";
    out += "        oifname \"lo\" accept\n";
    if (!r.tunnel_interface.empty())
        out += fmt::format("        oifname \"{}\" accept\n", r.tunnel_interface);
    if (r.server_ip) {
        const std::string server = format_ipv4(*r.server_ip);
        out += fmt::format("        ip daddr {} tcp dport {} accept\n", server, r.server_port);
        out += fmt::format("        ip daddr {} udp dport {} accept\n", server, r.server_port);
    }
    // The local network's own resolver answers the client's lookups of the backend; no other
    // lookup leaves.
    out +=
        "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n";
    out += kNoLookupsOutside;
    for (auto ip : r.api_addresses)
        out += fmt::format("        ip daddr {} tcp dport 443 accept\n", format_ipv4(ip));
    out += "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n";
    // DHCP between its own ports only, which only root binds.
    out += "        udp sport 68 udp dport 67 accept\n";
    out += "        udp sport 67 udp dport 68 accept\n";
    out += "    }\n";
    out += "}\n";
    return out;
}

KillSwitch::~KillSwitch() {
    if (enabled()) run_to_end(disable());
}

boost::asio::awaitable<NftResult> KillSwitch::enable(KillSwitchRules rules) {
    if (!valid_interface_name(rules.tunnel_interface)) {
        co_return std::unexpected("Invalid tunnel interface name: " + rules.tunnel_interface);
    }
    // Replaced, never deleted and re-added: a change of rules opens no gap.
    if (auto r = co_await table_.replace(kill_switch_ruleset(rules)); !r) co_return r;
    mode_ = Mode::Rules;
    logger->info(
        "Kill switch enabled (nftables): server {}:{}, tunnel {}, {} bypass IPs, split mark {}",
        format_ipv4(rules.server_ip), rules.server_port, rules.tunnel_interface,
        rules.bypass_ips.size(), rules.allow_split_tunnel ? "true" : "false");
    co_return NftResult{};
}

boost::asio::awaitable<NftResult> KillSwitch::lock_down() {
    if (auto r = co_await table_.replace(lockdown_ruleset()); !r) co_return r;
    mode_ = Mode::Blocked;
    logger->warn("Kill switch locked down: only loopback and local networks are reachable");
    co_return NftResult{};
}

boost::asio::awaitable<NftResult> KillSwitch::hold_lockdown(LockdownRules rules) {
    if (!rules.tunnel_interface.empty() && !valid_interface_name(rules.tunnel_interface))
        co_return std::unexpected("Invalid tunnel interface name: " + rules.tunnel_interface);
    if (auto r = co_await table_.replace(lockdown_ruleset(rules)); !r) co_return r;
    if (mode_ != Mode::Lockdown)
        logger->info("Lockdown: traffic outside the tunnel is blocked ({} API addresses let out)",
                     rules.api_addresses.size());
    mode_ = Mode::Lockdown;
    lockdown_ = std::move(rules);
    co_return NftResult{};
}

boost::asio::awaitable<void> KillSwitch::disable() {
    const bool lockdown = mode_ == Mode::Lockdown;
    mode_ = Mode::Off;
    // Awaited apart from the test: g++ 12 ends the awaited frame early inside a condition.
    const bool removed = co_await table_.remove();
    if (removed) logger->info(lockdown ? "Lockdown block removed" : "Kill switch disabled");
}

}  // namespace corvale::service
