#include "service/src/protection/split_tunnel.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::split_tunnel"};

constexpr long kCgroup2Magic = 0x63677270;

std::string mark_text() {
    return fmt::format("{:#x}", kExcludedMark);
}

// A small file of the kernel's (/proc, cgroupfs), whole.
std::expected<std::string, std::string> read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    auto text = read_all(fd, std::size_t{1} << 20);
    ::close(fd);
    return text;
}

// A write to a kernel file as it is: no creation, no truncation, no change of mode.
std::expected<void, std::string> write_kernel(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    int err = files::write_all(fd, text);
    ::close(fd);
    if (err != 0) return std::unexpected(process::os_error(err));
    return {};
}

bool process_alive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::string gone(pid_t pid) {
    return fmt::format("Process {} does not exist (it may have ended)", pid);
}

// The mount's path below nft's cgroup root, where nft looks a group's path up.
std::expected<std::string, std::string> nft_relative(std::string_view mount) {
    const std::string_view root = kNftCgroupRoot;
    if (!mount.starts_with(root) || (mount.size() > root.size() && mount[root.size()] != '/'))
        return std::unexpected(fmt::format(
            "the unified control-group tree is mounted at {}, outside {} where nftables looks",
            mount, root));
    mount.remove_prefix(root.size());
    if (!mount.empty()) mount.remove_prefix(1);
    return std::string(mount);
}

// What nft binds a rule to: the group's id, its directory's inode; 0 when it is gone.
std::uint64_t group_id(const std::string& directory) {
    struct stat st{};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

// The pids of a group and of the groups below it, down to `depth` levels, but for those of
// the group named `skip`.
void collect_procs(const std::string& directory, int depth, std::string_view skip,
                   std::vector<pid_t>& out) {
    if (auto procs = read_small(directory + "/cgroup.procs"))
        for (pid_t pid : parse_cgroup_procs(*procs)) out.push_back(pid);
    if (depth == 0) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
        if (entry.is_directory(ec) && entry.path().filename() != skip)
            collect_procs(entry.path().string(), depth - 1, skip, out);
}

std::string group_match(const ExcludedGroup& group) {
    return fmt::format("socket cgroupv2 level {} \"{}\"", group.level, group.nft_path);
}

}  // namespace

std::expected<ExcludedGroup, std::string> systemd_group(std::string_view mount,
                                                        std::string_view control_group) {
    auto rel = nft_relative(mount);
    if (!rel) return std::unexpected(rel.error());
    if (!control_group.starts_with('/') || control_group.size() < 2)
        return std::unexpected(fmt::format("systemd names no control group for {} ({})",
                                           kExcludedSlice, control_group));
    ExcludedGroup group;
    group.systemd = true;
    group.control_group = std::string(control_group);
    group.directory = std::string(mount) + std::string(control_group);
    std::string_view inside = control_group.substr(1);
    group.nft_path = rel->empty() ? std::string(inside) : *rel + "/" + std::string(inside);
    group.level = 1 + static_cast<int>(std::count(inside.begin(), inside.end(), '/'));
    return group;
}

std::optional<std::string> unified_path(std::string_view proc_cgroup) {
    while (!proc_cgroup.empty()) {
        auto end = proc_cgroup.find('\n');
        std::string_view line = proc_cgroup.substr(0, end);
        proc_cgroup.remove_prefix(end == std::string_view::npos ? proc_cgroup.size() : end + 1);
        if (line.starts_with("0::/")) return std::string(line.substr(3));
    }
    return std::nullopt;
}

std::string split_ruleset(const SplitGroups& groups) {
    const std::string mark = mark_text();
    const bool only = groups.only_included && groups.included;
    std::string out = fmt::format("table inet {} {{\n", kSplitTable);
    out += "    chain output {\n";
    out += "        type route hook output priority -150; policy accept;\n";
    if (only) {
        out += "        oifname \"lo\" return\n";
        const std::string named = group_match(*groups.included);
        // What a named program opened outside before it was moved ends there, rather than go on
        // outside the tunnel.
        out += fmt::format("        {} ct mark {} drop\n", named, mark);
        out += fmt::format("        {} return\n", named);
    }
    // A connection keeps the mark it started with, also for packets without a full socket.
    out += fmt::format("        ct mark {0} meta mark set {0} return\n", mark);
    // Marked by their own program (root's only): WireGuard's socket, the daemon's probes.
    if (only) out += "        meta mark != 0x0 return\n";
    // Name lookups go to the system resolver through the tunnel, as everyone's do.
    out += "        meta l4proto { tcp, udp } th dport { 53, 853 } return\n";
    // Under systemd the included group lies inside the excluded slice.
    if (groups.included && !only)
        out += fmt::format("        {} return\n", group_match(*groups.included));
    out += fmt::format("        meta nfproto ipv4 {} meta mark set {} ct mark set {}\n",
                       group_match(groups.excluded), mark, mark);
    // Connections open before stay where they are, as they do for a program moved.
    if (only)
        out += fmt::format(
            "        meta nfproto ipv4 ct state new meta mark set {0} ct mark set {0}\n", mark);
    out += "    }\n";
    // Replies carry the mark too, so the reverse-path check looks in the uplink's table.
    out += "    chain prerouting {\n";
    out += "        type filter hook prerouting priority -150; policy accept;\n";
    out += fmt::format("        ct mark {0} meta mark set {0}\n", mark);
    out += "    }\n";
    // The socket chose its source address by the tunnel's route, before the mark rerouted it.
    out += "    chain postrouting {\n";
    out += "        type nat hook postrouting priority 100; policy accept;\n";
    out += fmt::format("        meta mark {} oifname != \"lo\" masquerade\n", mark);
    out += "    }\n";
    out += "}\n";
    return out;
}

std::vector<std::string> uplink_route_args(const std::optional<SplitUplink>& uplink) {
    std::vector<std::string> args = {"-4", "route", "replace"};
    // Without an uplink the marked packets fail at once instead of falling through to the
    // tunnel's rules.
    if (!uplink) {
        args.insert(args.end(), {"unreachable", "default"});
    } else {
        args.push_back("default");
        if (uplink->gateway) args.insert(args.end(), {"via", *uplink->gateway});
        args.insert(args.end(), {"dev", uplink->device});
    }
    args.insert(args.end(), {"table", std::to_string(kExcludedTable)});
    return args;
}

std::vector<std::vector<std::string>> policy_rule_args(std::string_view verb) {
    const std::string mark = mark_text();
    const std::string v(verb);
    // The main table first for the local network and host routes, but not for a default route
    // or OpenVPN's two halves of it; then the uplink's own default route.
    const std::string pref = std::to_string(kExcludedRulePriority);
    // In this order: rules of one priority are looked at in the order they were added.
    return {
        {"-4", "rule", v, "pref", pref, "fwmark", mark, "lookup", "main", "suppress_prefixlength",
         "1"},
        {"-4", "rule", v, "pref", pref, "fwmark", mark, "lookup", std::to_string(kExcludedTable)}};
}

std::optional<ProcessUids> parse_status_uids(std::string_view status) {
    while (!status.empty()) {
        auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        uid_t ids[3] = {};
        for (auto& id : ids) {
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
            if (ec != std::errc() || ptr == line.data()) return std::nullopt;
            line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
        }
        return ProcessUids{ids[0], ids[1], ids[2]};
    }
    return std::nullopt;
}

std::optional<pid_t> parse_process_id(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || ptr != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::vector<pid_t> parse_cgroup_procs(std::string_view text) {
    std::vector<pid_t> pids;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (auto pid = parse_process_id(text.substr(0, end))) pids.push_back(*pid);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return pids;
}

std::expected<std::string, std::string> find_unified_tree(
    const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        struct statfs fs{};
        if (::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic)
            return path;
    }
    return std::unexpected(
        std::string("the unified control-group tree (cgroup v2) is not mounted"));
}

SplitTunnel::SplitTunnel(ToolRunner& tools, std::vector<std::string> cgroup_mounts,
                         std::string proc_dir, SystemdAccess systemd)
    : tools_(tools),
      cgroup_mounts_(std::move(cgroup_mounts)),
      proc_dir_(std::move(proc_dir)),
      systemd_(systemd),
      included_systemd_(std::move(systemd), kIncludedUnits),
      table_(kSplitTable, tools) {}

SplitTunnel::~SplitTunnel() {
    if (active() || routing_) run_to_end(deactivate());
}

std::expected<ExcludedGroup, std::string> SplitTunnel::ensure_group(const SystemdScopes& units,
                                                                    std::string_view own_name) {
    auto mount = find_unified_tree(cgroup_mounts_);
    if (!mount) return std::unexpected(mount.error());
    if (!systemd_running(units.access())) return ensure_own_group(*mount, own_name);
    // Systemd owns the tree: the slice is asked for, and its place read back from systemd.
    auto slice = units.start_slice();
    if (!slice) return std::unexpected(slice.error());
    auto group = systemd_group(*mount, *slice);
    if (!group) return group;
    group->id = group_id(group->directory);
    if (group->id == 0)
        return std::unexpected(fmt::format("systemd shows {} at {}, which is not there",
                                           units.units().slice, group->directory));
    return group;
}

std::optional<ExcludedGroup> SplitTunnel::existing_included() const {
    // Without systemd the two groups are side by side.
    if (!systemd_running(included_systemd_.access())) return std::nullopt;
    auto mount = find_unified_tree(cgroup_mounts_);
    if (!mount) return std::nullopt;
    auto slice = included_systemd_.slice_group();
    if (!slice) return std::nullopt;
    auto group = systemd_group(*mount, *slice);
    if (!group) return std::nullopt;
    group->id = group_id(group->directory);
    if (group->id == 0) return std::nullopt;
    return std::move(*group);
}

std::expected<SplitGroups, std::string> SplitTunnel::groups(bool only_included) {
    auto excluded = ensure_group(systemd_, kExcludedGroupName);
    if (!excluded) return std::unexpected(excluded.error());
    SplitGroups out{std::move(*excluded), std::nullopt, only_included};
    if (!only_included) {
        out.included = existing_included();
        return out;
    }
    auto included = ensure_group(included_systemd_, kIncludedGroupName);
    if (!included) return std::unexpected(included.error());
    out.included = std::move(*included);
    return out;
}

bool SplitTunnel::restarted() const {
    auto again = [](const std::optional<ExcludedGroup>& g) {
        return g && g->systemd && group_id(g->directory) != g->id;
    };
    return again(group_) || again(included_);
}

std::expected<ExcludedGroup, std::string> SplitTunnel::ensure_own_group(const std::string& mount,
                                                                        std::string_view name) {
    auto rel = nft_relative(mount);
    if (!rel) return std::unexpected(rel.error());
    ExcludedGroup group;
    group.directory = mount + "/" + std::string(name);
    group.nft_path = rel->empty() ? std::string(name) : *rel + "/" + std::string(name);
    // Right below the tree's root, which is level 0.
    group.level = 1;
    int err = 0;
    if (::mkdir(group.directory.c_str(), 0755) != 0 && errno != EEXIST) err = errno;
    // An existing group on a read-only tree is found, not refused, by mkdir.
    if (err == 0 && ::access((group.directory + "/cgroup.procs").c_str(), W_OK) != 0) err = errno;
    if (err == EROFS || err == EACCES || err == EPERM)
        return std::unexpected(
            fmt::format("the control-group tree is not writable here ({}: {}); a container needs a "
                        "writable /sys/fs/cgroup or systemd inside it",
                        group.directory, process::os_error(err)));
    if (err != 0)
        return std::unexpected(
            fmt::format("cannot create {}: {}", group.directory, process::os_error(err)));
    return group;
}

boost::asio::awaitable<std::expected<void, std::string>> SplitTunnel::activate(
    std::optional<SplitUplink> uplink, bool only_included) {
    uplink_ = uplink;
    if (active() && (restarted() || only_included != only_included_)) {
        // A slice was stopped and started again (systemctl stop corvale.slice): a new group,
        // which the marking, bound to the old one's id, does not see. Or the other way round.
        const bool again = restarted();
        auto fresh = groups(only_included);
        if (!fresh) co_return std::unexpected("Cannot exclude programs: " + fresh.error());
        auto replaced = co_await table_.replace(split_ruleset(*fresh));
        if (!replaced) co_return std::unexpected("Cannot exclude programs: " + replaced.error());
        group_ = std::move(fresh->excluded);
        included_ = std::move(fresh->included);
        only_included_ = only_included;
        if (again)
            logger->info("Split tunnel: {} was started again, marking it anew", kExcludedSlice);
    }
    if (active()) co_return std::expected<void, std::string>{};
    auto group = groups(only_included);
    if (!group) co_return std::unexpected("Cannot exclude programs: " + group.error());
    auto added = co_await table_.replace(split_ruleset(*group));
    if (!added)
        co_return std::unexpected(
            "Cannot exclude programs: nftables cannot match control groups here "
            "(socket cgroupv2): " +
            added.error());
    if (!routing_) {
        // Left by a run that died, or by a step below that failed half-way.
        co_await remove_routing();
        std::string failure;
        auto route = co_await tools_.run("ip", uplink_route_args(uplink_),
                                         process::RunOptions::stderr_only());
        if (!route || !route->success())
            failure = route ? text::output_text(route->err) : route.error().message;
        for (auto& args : policy_rule_args("add")) {
            if (!failure.empty()) break;
            auto r = co_await tools_.run("ip", std::move(args), process::RunOptions::stderr_only());
            if (!r || !r->success()) failure = r ? text::output_text(r->err) : r.error().message;
        }
        if (!failure.empty()) {
            co_await remove_routing();
            (void)co_await table_.remove();
            co_return std::unexpected("Cannot exclude programs: the routing rules failed: " +
                                      failure);
        }
        routing_ = true;
    }
    // The replies' reverse-path check then sees the mark (wg-quick sets the same).
    (void)write_kernel(proc_dir_ + "/sys/net/ipv4/conf/all/src_valid_mark", "1\n");
    group_ = std::move(group->excluded);
    included_ = std::move(group->included);
    only_included_ = only_included;
    if (only_included_)
        logger->info(
            "Split tunnel on: only control group {} uses the tunnel, the rest leaves by "
            "the uplink {}",
            included_->nft_path, uplink ? uplink->device : std::string("(none yet)"));
    else
        logger->info("Split tunnel on: control group {} leaves by the uplink {}", group_->nft_path,
                     uplink ? uplink->device : std::string("(none yet)"));
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> SplitTunnel::follow(std::optional<SplitUplink> uplink) {
    if (uplink_ == uplink) co_return;
    uplink_ = uplink;
    if (!routing_) co_return;
    auto r =
        co_await tools_.run("ip", uplink_route_args(uplink_), process::RunOptions::stderr_only());
    if (!r || !r->success())
        logger->error("Excluded programs cannot follow the uplink: {}",
                      r ? text::output_text(r->err) : r.error().message);
    else
        logger->info("Excluded programs leave by {}",
                     uplink ? uplink->device : std::string("nothing"));
}

boost::asio::awaitable<void> SplitTunnel::remove_routing() {
    for (auto& args : policy_rule_args("del"))
        (void)co_await tools_.run("ip", std::move(args), process::RunOptions::quiet());
    std::vector<std::string> flush = {"-4", "route", "flush", "table",
                                      std::to_string(kExcludedTable)};
    (void)co_await tools_.run("ip", std::move(flush), process::RunOptions::quiet());
}

boost::asio::awaitable<void> SplitTunnel::suspend() {
    if (!active()) co_return;
    (void)co_await table_.remove();
    logger->info("Split tunnel paused: excluded programs go through the tunnel");
}

boost::asio::awaitable<void> SplitTunnel::deactivate() {
    const bool was = active() || routing_;
    if (!was) co_return;
    (void)co_await table_.remove();
    if (routing_) co_await remove_routing();
    routing_ = false;
    if (was) logger->info("Split tunnel off");
}

boost::asio::awaitable<void> SplitTunnel::clean_stale() {
    (void)co_await table_.remove();
    co_await remove_routing();
    routing_ = false;
}

// A pidfd of the process behind `pid`, once `caller` is found to own it.
std::expected<unique_fd, std::string> SplitTunnel::open_owned(pid_t pid, uid_t caller) const {
    if (pid == ::getpid())
        return std::unexpected(fmt::format("Process {} is the service itself", pid));
    // The pidfd tells whether the process read below is still the one behind the pid.
    int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (raw < 0) {
        if (errno == ESRCH || errno == EINVAL) return std::unexpected(gone(pid));
        return std::unexpected(
            fmt::format("Cannot look at process {}: {}", pid, process::os_error(errno)));
    }
    unique_fd pidfd(raw);
    auto status = read_small(fmt::format("{}/{}/status", proc_dir_, pid));
    if (!status) return std::unexpected(gone(pid));
    auto uids = parse_status_uids(*status);
    if (!uids || !process_alive(pidfd.get())) return std::unexpected(gone(pid));
    if (caller != 0 && (uids->real != caller || uids->effective != caller || uids->saved != caller))
        return std::unexpected(fmt::format("Process {} belongs to another user", pid));
    return pidfd;
}

std::expected<void, std::string> SplitTunnel::check(pid_t pid, uid_t caller) const {
    auto pidfd = open_owned(pid, caller);
    if (!pidfd) return std::unexpected(pidfd.error());
    return {};
}

std::expected<void, std::string> SplitTunnel::place(const SystemdScopes& units,
                                                    const ExcludedGroup& group, pid_t pid) {
    const std::string_view slice = units.units().slice;
    if (!group.systemd)
        return write_kernel(group.directory + "/cgroup.procs", std::to_string(pid) + "\n");
    // A slice started again since is a group the marking does not know.
    if (group_id(group.directory) != group.id)
        return std::unexpected(fmt::format("{} was started again meanwhile", slice));
    if (auto placed = units.place(pid); !placed) return placed;
    // The kernel's word on where the process is, not systemd's reply.
    auto where = read_small(fmt::format("{}/{}/cgroup", proc_dir_, pid));
    if (!where) return std::unexpected(where.error());
    auto path = unified_path(*where);
    if (!path || !path->starts_with(group.control_group + "/"))
        return std::unexpected(fmt::format("systemd did not put it into {}", slice));
    if (group_id(group.directory) != group.id)
        return std::unexpected(units.units().scope == kExcludedScope
                                   ? fmt::format("{} was started again meanwhile; exclude it "
                                                 "once more",
                                                 slice)
                                   : fmt::format("{} was started again meanwhile", slice));
    return {};
}

std::expected<void, std::string> SplitTunnel::move_owned(const SystemdScopes& units,
                                                         const ExcludedGroup& group, pid_t pid,
                                                         uid_t caller) {
    auto pidfd = open_owned(pid, caller);
    if (!pidfd) return std::unexpected(pidfd.error());
    auto placed = place(units, group, pid);
    if (!process_alive(pidfd->get())) return std::unexpected(gone(pid));
    if (!placed)
        return std::unexpected(fmt::format("Cannot move process {}: {}", pid, placed.error()));
    return {};
}

std::expected<void, std::string> SplitTunnel::move(pid_t pid, uid_t caller) {
    if (!group_) return std::unexpected(std::string("Cannot exclude programs: not set up"));
    if (auto moved = move_owned(systemd_, *group_, pid, caller); !moved) return moved;
    logger->info("Process {} excluded from the tunnel", pid);
    return {};
}

std::expected<void, std::string> SplitTunnel::include(pid_t pid) {
    if (!included_)
        return std::unexpected(std::string("Cannot keep programs in the tunnel: not set up"));
    if (auto moved = move_owned(included_systemd_, *included_, pid, 0); !moved) return moved;
    logger->info("Process {} uses the tunnel", pid);
    return {};
}

std::vector<ExcludedProcess> SplitTunnel::list() const {
    std::vector<ExcludedProcess> out;
    auto group = group_ ? std::optional<std::string>(group_->directory) : std::nullopt;
    if (!group) {
        auto mount = find_unified_tree(cgroup_mounts_);
        if (!mount) return out;
        if (!systemd_running(systemd_.access())) {
            group = *mount + "/" + std::string(kExcludedGroupName);
        } else if (auto slice = systemd_.slice_group()) {
            group = *mount + *slice;
        } else {
            return out;
        }
    }
    // Under systemd the processes are in the slice's scope, a level down.
    std::vector<pid_t> pids;
    collect_procs(*group, 2, kIncludedSlice, pids);
    for (pid_t pid : pids) {
        auto comm = read_small(fmt::format("{}/{}/comm", proc_dir_, pid));
        out.push_back({pid, comm ? std::string(text::trim_ascii(*comm)) : std::string()});
    }
    return out;
}

}  // namespace corvale::service
