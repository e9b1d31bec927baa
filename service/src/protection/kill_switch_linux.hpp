// The kill switch: one nftables table that drops IPv4 leaving outside the tunnel. Also the one
// way rulesets reach nftables.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::process {
class ToolRunner;
}

namespace corvale::service {

// Feeds a ruleset to `nft -f -`.
std::expected<void, std::string> run_nft(process::ToolRunner& tools, const std::string& ruleset);

// One inet table of ours, added from a whole ruleset and deleted by name.
class NftTable {
  public:
    NftTable(std::string_view name, process::ToolRunner& tools)
        : tools_(tools), delete_command_("delete table inet " + std::string(name) + "\n") {}
    NftTable(const NftTable&) = delete;
    NftTable& operator=(const NftTable&) = delete;

    std::expected<void, std::string> add(const std::string& ruleset);
    // Puts `ruleset` in place of the table, if there is one, in one nft transaction: traffic
    // never sees a moment without it. On failure the old table stays.
    std::expected<void, std::string> replace(const std::string& ruleset);
    // Leaves the table in the kernel when this object goes (a restart keeps protection).
    void keep() { added_ = false; }
    // Deletes the table whether this object added it or not (a crashed run may have); true when
    // it had.
    bool remove();
    bool added() const { return added_; }

  private:
    process::ToolRunner& tools_;
    std::string delete_command_;
    bool added_ = false;
};

struct KillSwitchRules {
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;
    std::string tunnel_interface;
    std::vector<std::uint32_t> bypass_ips;
    bool allow_split_tunnel = false;
};

bool valid_interface_name(const std::string& name);
std::string kill_switch_ruleset(const KillSwitchRules& rules);
inline constexpr std::string_view kKillSwitchTable = "corvale_ks";
// Only loopback and the local networks: what holds while no tunnel may be trusted.
std::string lockdown_ruleset();

// What the user's lockdown lets out while no tunnel is up: beside loopback, the local networks
// and DHCP, the backend (so the client can log in and connect), and while a connect runs the
// server's endpoint and the tunnel it brings.
struct LockdownRules {
    std::vector<std::uint32_t> api_addresses;
    std::optional<std::uint32_t> server_ip;
    std::uint16_t server_port = 0;
    std::string tunnel_interface;  // empty: none
    bool operator==(const LockdownRules&) const = default;
};
std::string lockdown_ruleset(const LockdownRules& rules);

class KillSwitch {
  public:
    explicit KillSwitch(process::ToolRunner& tools) : table_{kKillSwitchTable, tools} {}
    ~KillSwitch();

    std::expected<void, std::string> enable(const KillSwitchRules& rules);
    // Blocks everything but loopback and the local networks, replacing any table in one step.
    std::expected<void, std::string> lock_down();
    // The user's lockdown in place of whatever table is there, in one step.
    std::expected<void, std::string> hold_lockdown(const LockdownRules& rules);
    void disable();
    bool enabled() const { return table_.added(); }
    // Which rules this object last put in place; Off when none (or after keep()).
    enum class Mode { Off, Rules, Blocked, Lockdown };
    Mode mode() const { return table_.added() ? mode_ : Mode::Off; }
    const LockdownRules& lockdown_rules() const { return lockdown_; }
    void keep() { table_.keep(); }

  private:
    NftTable table_;
    Mode mode_ = Mode::Off;
    LockdownRules lockdown_;
};

}  // namespace corvale::service
