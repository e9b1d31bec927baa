// Programs kept outside the tunnel: one control group of the unified tree, whose sockets nftables
// marks; the mark routes by the physical uplink's own table and is masqueraded to its address.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "service/src/protection/nft.hpp"
#include "service/src/protection/systemd_scope.hpp"

namespace corvale::service {

class ToolRunner;

// Packets of excluded programs carry this mark, and their connections keep it.
inline constexpr std::uint32_t kExcludedMark = 0x5a4d5345;
// The routing table they use, and the policy rules that send them there, right after the local
// table's. wg-quick adds its rules without a priority, which the kernel then sets just below the
// lowest one in use: below any other priority of ours a reconnect would put them ahead of ours;
// beside the local table's 0 they come after.
inline constexpr std::uint32_t kExcludedTable = 0x5a45;
inline constexpr std::uint32_t kExcludedRulePriority = 0;
inline constexpr std::string_view kSplitTable = "corvale_split";
inline constexpr std::string_view kExcludedGroupName = "corvale-excluded";
inline constexpr std::string_view kIncludedGroupName = "corvale-included";

// Where nft looks control groups up by path.
inline constexpr std::string_view kNftCgroupRoot = "/sys/fs/cgroup";

// The excluded group as nft names it: its path below nft's cgroup root, and its depth in the
// unified tree.
struct ExcludedGroup {
    std::string directory;  // the group's own directory
    std::string nft_path;
    int level = 1;
    // Systemd's corvale.slice, whose scope holds the processes, or the service's own group.
    bool systemd = false;
    std::string control_group;  // systemd's name for the slice's group
    std::uint64_t id = 0;       // the slice's group as nft holds it, when marked
};

// The excluded group as systemd's control-group path for it (relative to the root of the tree
// this process sees) and the unified tree's mount place it, or why not.
std::expected<ExcludedGroup, std::string> systemd_group(std::string_view mount,
                                                        std::string_view control_group);
// The unified tree's path of a process in a /proc/PID/cgroup text (its "0::" line).
std::optional<std::string> unified_path(std::string_view proc_cgroup);

// The marking, mark-restoring and masquerading table.
struct SplitGroups {
    ExcludedGroup excluded;
    // The group of the programs named to use the tunnel alone; kept out of the excluded mark.
    std::optional<ExcludedGroup> included;
    // Every program's new connections but the included group's are marked.
    bool only_included = false;
};
std::string split_ruleset(const SplitGroups& groups);
inline std::string split_ruleset(const ExcludedGroup& group) {
    return split_ruleset(SplitGroups{group, std::nullopt, false});
}

// The uplink the marked packets leave by; nothing while there is none.
struct SplitUplink {
    std::optional<std::string> gateway;
    std::string device;
    bool operator==(const SplitUplink&) const = default;
};
// `ip` arguments that put the table's default route in place for that uplink.
std::vector<std::string> uplink_route_args(const std::optional<SplitUplink>& uplink);
// `ip` arguments of the two policy rules, to add or ("del") to remove.
std::vector<std::vector<std::string>> policy_rule_args(std::string_view verb);

// From /proc/PID/status: the real, effective and saved uid, when all three are there.
struct ProcessUids {
    uid_t real = 0, effective = 0, saved = 0;
};
std::optional<ProcessUids> parse_status_uids(std::string_view status);
// A pid as a user writes it: decimal digits only, above 0.
std::optional<pid_t> parse_process_id(std::string_view text);
// The pids of a cgroup.procs text, in order.
std::vector<pid_t> parse_cgroup_procs(std::string_view text);

// The unified tree's mount among the candidates (the pure tree, then a hybrid's "unified"), or
// why there is none.
std::expected<std::string, std::string> find_unified_tree(
    const std::vector<std::string>& candidates);

struct ExcludedProcess {
    pid_t pid = 0;
    std::string name;
};

class SplitTunnel {
  public:
    // Under systemd (its run directory there) the group is systemd's, else the service's own.
    SplitTunnel(ToolRunner& tools, std::vector<std::string> cgroup_mounts, std::string proc_dir,
                SystemdAccess systemd = {});
    ~SplitTunnel();
    SplitTunnel(const SplitTunnel&) = delete;
    SplitTunnel& operator=(const SplitTunnel&) = delete;

    // The group, the marking table, the routing table and its rules, in that order; on failure
    // whatever was added goes again. With `only_included`, every program outside the included
    // group is marked instead.
    boost::asio::awaitable<std::expected<void, std::string>> activate(
        std::optional<SplitUplink> uplink, bool only_included = false);
    bool active() const { return table_.added(); }
    bool only_included() const { return active() && only_included_; }
    // The uplink changed: the table's default route follows it.
    boost::asio::awaitable<void> follow(std::optional<SplitUplink> uplink);
    // Marking stops; the rules stay (they match nothing unmarked), so that they keep their place
    // ahead of rules added since.
    boost::asio::awaitable<void> suspend();
    // Marking, rules and route go; the group and the processes in it stay, excluded again the
    // next time the mechanism is in place.
    boost::asio::awaitable<void> deactivate();
    // Removes what a crashed run may have left: the table and the rules.
    boost::asio::awaitable<void> clean_stale();

    // Whether `caller` (root: anyone) may move the process, as it is now.
    std::expected<void, std::string> check(pid_t pid, uid_t caller) const;
    // Moves a process of `caller` into the group, which activate made.
    std::expected<void, std::string> move(pid_t pid, uid_t caller);
    // Moves a process into the included group, which activate made.
    std::expected<void, std::string> include(pid_t pid);
    std::vector<ExcludedProcess> list() const;

  private:
    std::expected<unique_fd, std::string> open_owned(pid_t pid, uid_t caller) const;
    // `pid`, when `caller` may move it (root: anyone's), into `group`; still alive afterwards.
    std::expected<void, std::string> move_owned(const SystemdScopes& units,
                                                const ExcludedGroup& group, pid_t pid,
                                                uid_t caller);
    std::expected<ExcludedGroup, std::string> ensure_group(const SystemdScopes& units,
                                                           std::string_view own_name);
    std::expected<ExcludedGroup, std::string> ensure_own_group(const std::string& mount,
                                                               std::string_view name);
    // The included group as it is now, without making it: to keep it out of the excluded mark.
    std::optional<ExcludedGroup> existing_included() const;
    std::expected<SplitGroups, std::string> groups(bool only_included);
    bool restarted() const;
    std::expected<void, std::string> place(const SystemdScopes& units, const ExcludedGroup& group,
                                           pid_t pid);
    boost::asio::awaitable<void> remove_routing();

    ToolRunner& tools_;
    std::vector<std::string> cgroup_mounts_;
    std::string proc_dir_;
    SystemdScopes systemd_;
    SystemdScopes included_systemd_;
    NftTable table_;
    std::optional<ExcludedGroup> group_;
    std::optional<ExcludedGroup> included_;
    bool only_included_ = false;
    std::optional<SplitUplink> uplink_;
    bool routing_ = false;
};

}  // namespace corvale::service
