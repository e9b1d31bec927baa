#include "service/src/protection/kill_switch_linux.hpp"

#include <fmt/format.h>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/interface_name.hpp"
#include "service/src/protection/ruleset_frame.hpp"
#include "service/src/protection/split_tunnel.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::kill_switch"};

}  // namespace

namespace {

// What the kill switch table lets out, whichever of its modes renders it.
struct Allowances {
    std::string_view tunnel;  // empty: none
    std::vector<ServerAddress> servers;
    bool split_mark = false;
    // While no tunnel is up under lockdown, the local resolver still answers the client.
    bool local_lookups = false;
    std::vector<std::uint32_t> bypass;
    std::vector<std::uint32_t> api;  // HTTPS only
    bool local = true;
    bool excluded_mark = false;
};

// Excluded programs leave by the uplink, past the lookup drops, on IPv4 (the guard keeps IPv6 in
// the tunnel).
void excluded_outside(Frame& f, const Allowances& a) {
    if (a.excluded_mark)
        f.rule(fmt::format("meta nfproto ipv4 meta mark {:#x} accept", kExcludedMark));
}

// ... and never into the tunnel, whose server would see them. Only after the output hook: a
// rerouted packet still shows its first route's interface there.
void excluded_never_in_tunnel(Frame& f, const Allowances& a) {
    if (!a.excluded_mark || a.tunnel.empty()) return;
    f.chain("postrouting", "postrouting", 0, "accept");
    f.rule(fmt::format("meta mark {:#x} oifname \"{}\" drop", kExcludedMark, a.tunnel));
}

// Forwarded traffic (containers, VMs) goes through the tunnel or nowhere, and learns so at once.
void forward_chain(Frame& f, const Allowances& a) {
    f.chain("forward", "forward", 0, "drop");
    if (!a.tunnel.empty()) {
        f.rule(fmt::format("oifname \"{}\" accept", a.tunnel));
        f.rule(fmt::format("iifname \"{}\" ct state established,related accept", a.tunnel));
    }
    f.rules(kNoLookupsOutside);
    if (a.local) {
        f.rules(kLocal4);
        f.rules(kMulticast4);
        f.rules(kLocal6);
    }
    f.rules(kRefuseForwarded);
    f.rule("reject with icmpx type admin-prohibited");
}

std::string render(const Allowances& a) {
    Frame f(kKillSwitchTable);
    f.chain("output", "output", 0, "drop");
    f.rule("oifname \"lo\" accept");
    f.rules(kOurRefusals);
    if (!a.tunnel.empty()) f.rule(fmt::format("oifname \"{}\" accept", a.tunnel));
    for (const auto& s : a.servers) {
        const std::string server = format_ipv4(s.ip);
        if (s.transport != Transport::Udp)
            f.rule(fmt::format("ip daddr {} tcp dport {} accept", server, s.port));
        if (s.transport != Transport::Tcp)
            f.rule(fmt::format("ip daddr {} udp dport {} accept", server, s.port));
    }
    // The applications kept outside the tunnel resolve outside it too (sing-box marks them).
    if (a.split_mark) f.rule(fmt::format("meta mark {:#x} accept", names::kSingboxMark));
    if (a.local && a.local_lookups) f.rules(kLocal4);
    // The tunnel's own name servers are reached through it, which the interface rule accepts.
    f.rules(kNoLookupsOutside);
    excluded_outside(f, a);
    for (auto ip : a.bypass) f.rule(fmt::format("ip daddr {} accept", format_ipv4(ip)));
    for (auto ip : a.api) f.rule(fmt::format("ip daddr {} tcp dport 443 accept", format_ipv4(ip)));
    // No accept by connection state: a flow opened through the tunnel would leave over the uplink
    // once the tunnel or its routes are gone. Each exception above lets its replies out already.
    if (a.local) {
        if (!a.local_lookups) f.rules(kLocal4);
        f.rules(kMulticast4);
        f.rules(kLocal6);
    }
    f.rules(kNeighbourDiscovery);
    f.rules(kDhcp4);
    f.rules(kDhcp6);
    // Programs try IPv4 at once instead of waiting for IPv6 to time out.
    f.rule("meta nfproto ipv6 meta l4proto tcp reject with tcp reset");
    f.rule("meta nfproto ipv6 reject with icmpv6 type admin-prohibited");
    forward_chain(f, a);
    excluded_never_in_tunnel(f, a);
    return std::move(f).done();
}

}  // namespace

std::string describe(const std::vector<ServerAddress>& servers) {
    std::string out;
    for (const auto& s : servers) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}:{}", format_ipv4(s.ip), s.port);
    }
    return out;
}

std::string kill_switch_ruleset(const KillSwitchRules& r) {
    Allowances a;
    a.tunnel = r.tunnel_interface;
    a.servers = r.servers;
    a.split_mark = r.allow_split_tunnel;
    a.bypass = r.bypass_ips;
    a.local = r.allow_lan;
    a.excluded_mark = r.excluded_mark;
    return render(a);
}

std::string lockdown_ruleset() {
    return render({});
}

std::string lockdown_ruleset(const LockdownRules& r) {
    Allowances a;
    a.tunnel = r.tunnel_interface;
    a.local_lookups = !r.tunnel_up;
    a.api = r.api_addresses;
    a.local = r.allow_lan;
    a.servers = r.servers;
    return render(a);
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
    rules_ = rules;
    logger->info(
        "Kill switch enabled (nftables): server {}, tunnel {}, {} bypass IPs, split mark {}",
        describe(rules.servers), rules.tunnel_interface, rules.bypass_ips.size(),
        rules.allow_split_tunnel ? "true" : "false");
    if (rules.excluded_mark) logger->info("Kill switch: excluded programs leave by the uplink");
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
