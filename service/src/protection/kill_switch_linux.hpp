// The kill switch: one nftables table that drops what would leave, or be forwarded, outside the
// tunnel.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/src/protection/nft.hpp"

namespace corvale::service {

// How a tunnel program reaches its server.
enum class Transport : std::uint8_t { Udp, Tcp, Both };

// One address and port a tunnel program may talk to outside the tunnel.
struct ServerAddress {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    Transport transport = Transport::Both;
    bool operator==(const ServerAddress&) const = default;
};
// "a.b.c.d:port", as the log names a server.
std::string describe(const std::vector<ServerAddress>& servers);

struct KillSwitchRules {
    std::vector<ServerAddress> servers;
    std::string tunnel_interface;
    std::vector<std::uint32_t> bypass_ips;
    bool allow_split_tunnel = false;
    bool allow_lan = true;
    // Programs excluded from the tunnel (their packets carry the excluded mark) leave by the
    // uplink, and only by it.
    bool excluded_mark = false;
    bool operator==(const KillSwitchRules&) const = default;
};

std::string kill_switch_ruleset(const KillSwitchRules& rules);
inline constexpr std::string_view kKillSwitchTable = "corvale_ks";
// Only loopback and the local networks: what holds while no tunnel may be trusted.
std::string lockdown_ruleset();

// What the user's lockdown lets out while no tunnel is up: beside loopback, the local networks
// and DHCP, the backend (so the client can log in and connect), and while a connect runs the
// server's endpoint and the tunnel it brings.
struct LockdownRules {
    std::vector<std::uint32_t> api_addresses;
    std::vector<ServerAddress> servers;
    std::string tunnel_interface;  // empty: none
    bool allow_lan = true;
    // The tunnel is up: name lookups then go through it only, not to the local resolver.
    bool tunnel_up = false;
    bool operator==(const LockdownRules&) const = default;
};
std::string lockdown_ruleset(const LockdownRules& rules);

class KillSwitch {
  public:
    explicit KillSwitch(ToolRunner& tools) : table_{kKillSwitchTable, tools} {}
    // Lifts a table still in place, waiting for nft: for an exit that did not lift it.
    ~KillSwitch();

    boost::asio::awaitable<NftResult> enable(KillSwitchRules rules);
    // Blocks everything but loopback and the local networks, replacing any table in one step.
    boost::asio::awaitable<NftResult> lock_down();
    // The user's lockdown in place of whatever table is there, in one step.
    boost::asio::awaitable<NftResult> hold_lockdown(LockdownRules rules);
    boost::asio::awaitable<void> disable();
    bool enabled() const { return table_.added(); }
    // Which rules this object last put in place; Off when none (or after keep()).
    enum class Mode { Off, Rules, Blocked, Lockdown };
    Mode mode() const { return table_.added() ? mode_ : Mode::Off; }
    const LockdownRules& lockdown_rules() const { return lockdown_; }
    // The user's kill switch as last enabled (Mode::Rules).
    const KillSwitchRules& rules() const { return rules_; }
    void keep() { table_.keep(); }

  private:
    NftTable table_;
    Mode mode_ = Mode::Off;
    LockdownRules lockdown_;
    KillSwitchRules rules_;
};

}  // namespace corvale::service
