// The kill switch: one nftables table that drops IPv4 leaving outside the tunnel. Also the one
// way rulesets reach nftables.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace corvale::service {

// Firewall mark sing-box puts on its own traffic; the client's sing-box document uses it too.
inline constexpr std::uint32_t kSplitTunnelMark = 0x5a4d5354;

// Feeds a ruleset to `nft -f -`.
std::expected<void, std::string> run_nft(const std::string& ruleset);

struct KillSwitchRules {
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    std::string tunnel_interface;
    std::vector<std::uint32_t> bypass_ips;
    bool allow_split_tunnel = false;
};

bool valid_interface_name(const std::string& name);
std::string kill_switch_ruleset(const KillSwitchRules& rules);
inline constexpr const char* kKillSwitchDelete = "delete table inet corvale_ks\n";

class KillSwitch {
  public:
    KillSwitch() = default;
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;
    ~KillSwitch();

    std::expected<void, std::string> enable(const KillSwitchRules& rules);
    void disable();
    bool enabled() const { return enabled_; }

  private:
    bool enabled_ = false;
};

}  // namespace corvale::service
