// Everything that stands between this machine's traffic and the uplink: the kill switch,
// lockdown, the IPv6 guard and the local-network setting, rendered from the settings and from
// what the controller knows of the tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "service/src/base/tools.hpp"
#include "service/src/daemon/settings.hpp"
#include "service/src/protection/ipv6_guard_linux.hpp"
#include "service/src/protection/kill_switch_linux.hpp"

namespace corvale::service {

// The tunnel as the tables need to know it.
struct TunnelFacts {
    bool wanted = false;    // being set up, up, or being brought back for a user who asked
    bool up = false;        // connected
    std::string interface;  // the interface its traffic leaves by; empty: none
    std::vector<ServerAddress> servers;
};

// What lockdown lets out: the backend (so the client can log in and connect), and while a
// tunnel is wanted its servers and interface. At boot, with no tunnel, the same rules.
LockdownRules lockdown_rules(const Settings& settings, const TunnelFacts& tunnel);

class Protection {
  public:
    // `settings` is the controller's, read at each use; `if_inet6` where the kernel lists the
    // interfaces' IPv6 addresses.
    Protection(ToolRunner& tools, const EffectiveSettings& settings, std::string if_inet6)
        : kill_switch_(tools),
          ipv6_guard_(tools),
          settings_(settings),
          if_inet6_(std::move(if_inet6)) {}

    KillSwitch& kill_switch() { return kill_switch_; }
    Ipv6Guard& ipv6_guard() { return ipv6_guard_; }
    const KillSwitch& kill_switch() const { return kill_switch_; }

    // IPv6 through the tunnel when the kernel shows it carries IPv6; the local network as set.
    Ipv6GuardRules ipv6_rules(const TunnelFacts& tunnel) const;
    // Lockdown kept in step with the tunnel: on, off, or its exceptions changed.
    boost::asio::awaitable<void> enforce_lockdown(TunnelFacts tunnel);
    // The kill switch goes; under lockdown its block takes the table's place in one step.
    boost::asio::awaitable<void> release_kill_switch(TunnelFacts tunnel);
    // allow_lan changed: every table in place follows at once, each in one step.
    boost::asio::awaitable<void> apply_lan_setting(TunnelFacts tunnel);

  private:
    KillSwitch kill_switch_;
    Ipv6Guard ipv6_guard_;
    const EffectiveSettings& settings_;
    std::string if_inet6_;
};

}  // namespace corvale::service
