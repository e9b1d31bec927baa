/*
 * Renders the settings and the tunnel's facts into rules, and moves the kill switch between the
 * user's rules, lockdown's block and nothing. Lockdown gives way to a user's kill switch while
 * that holds, and takes over when it is released. Failures to put rules in place are logged and
 * not returned, so callers carry on.
 */
#include "service/src/daemon/protection.hpp"

#include "common/ipv4.hpp"
#include "common/log.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

}  // namespace

LockdownRules lockdown_rules(const Settings& settings, const TunnelFacts& tunnel) {
    LockdownRules rules;
    // An entry that does not parse as IPv4 is skipped and gets no exception.
    for (const auto& a : settings.api_addresses)
        if (auto ip = parse_ipv4(a)) rules.api_addresses.push_back(*ip);
    if (tunnel.wanted) {
        rules.servers = tunnel.servers;
        rules.tunnel_interface = tunnel.interface;
    }
    rules.allow_lan = settings.allow_lan;
    rules.tunnel_up = tunnel.up;
    return rules;
}

Ipv6GuardRules Protection::ipv6_rules(const TunnelFacts& tunnel) const {
    Ipv6GuardRules rules;
    rules.allow_lan = settings_.settings.allow_lan;
    // What the kernel shows, not what the configuration or the program claims.
    if (tunnel.up && !tunnel.interface.empty() &&
        interface_has_routable_ipv6(tunnel.interface, if_inet6_))
        rules.tunnel = tunnel.interface;
    return rules;
}

boost::asio::awaitable<void> Protection::enforce_lockdown(TunnelFacts tunnel) {
    const auto mode = kill_switch_.mode();
    if (!settings_.lockdown()) {
        // Only lockdown's own block is lifted here: with the setting off, a user's kill switch
        // stays.
        if (mode == KillSwitch::Mode::Lockdown) co_await kill_switch_.disable();
        co_return;
    }
    // The user's kill switch, or the block of an unusable saved state, already holds.
    if (mode == KillSwitch::Mode::Rules || mode == KillSwitch::Mode::Blocked) co_return;
    auto rules = lockdown_rules(settings_.settings, tunnel);
    // Equal rules leave the table alone, so repeated calls are cheap; tunnel.up going from false
    // to true makes them differ.
    if (mode == KillSwitch::Mode::Lockdown && kill_switch_.lockdown_rules() == rules) co_return;
    if (auto r = co_await kill_switch_.hold_lockdown(rules); !r)
        logger->error("Failed to block traffic for lockdown: {}", r.error());
}

// Unlike enforce_lockdown, this ignores the current mode, so it replaces or removes the user's
// rules too.
boost::asio::awaitable<void> Protection::release_kill_switch(TunnelFacts tunnel) {
    if (!settings_.lockdown()) {
        co_await kill_switch_.disable();
        co_return;
    }
    if (auto r = co_await kill_switch_.hold_lockdown(lockdown_rules(settings_.settings, tunnel));
        !r)
        logger->error("Failed to block traffic for lockdown: {}", r.error());
}

boost::asio::awaitable<void> Protection::apply_lan_setting(TunnelFacts tunnel) {
    if (kill_switch_.mode() == KillSwitch::Mode::Rules) {
        auto rules = kill_switch_.rules();
        rules.allow_lan = settings_.settings.allow_lan;
        auto r = co_await kill_switch_.enable(rules);
        if (!r) logger->error("Failed to apply the local network setting: {}", r.error());
    }
    // In Rules mode this changes nothing; in Lockdown mode the new allow_lan makes the rules
    // differ, so they are applied again.
    co_await enforce_lockdown(tunnel);
    if (ipv6_guard_.enabled()) {
        auto r = co_await ipv6_guard_.hold(ipv6_rules(tunnel));
        if (!r) logger->error("Failed to apply the local network setting: {}", r.error());
    }
}

}  // namespace corvale::service
