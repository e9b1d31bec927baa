// The daemon's single tunnel controller: state machine, command dispatch, teardown.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/app_names.hpp"
#include "common/ipc.hpp"
#include "service/src/base/async.hpp"
#include "service/src/base/error_text.hpp"
#include "service/src/base/paths.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/daemon/command_handler.hpp"
#include "service/src/daemon/intent.hpp"
#include "service/src/daemon/protection.hpp"
#include "service/src/daemon/reconnect.hpp"
#include "service/src/daemon/settings.hpp"
#include "service/src/daemon/timings.hpp"
#include "service/src/protection/ipv6_guard_linux.hpp"
#include "service/src/protection/kill_switch_linux.hpp"
#include "service/src/protection/resolver.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/protection/split_tunnel.hpp"
#include "service/src/system/netlink_watch.hpp"
#include "service/src/system/process_events.hpp"
#include "service/src/system/secrets.hpp"
#include "service/src/tunnels/tunnel_kinds.hpp"

namespace corvale::service {

// The cause shown while there is no uplink to reconnect over.
inline constexpr std::string_view kWaitingForNetwork = "Waiting for a network";

// RFC 3339 in UTC with "+00:00", the fraction with 0, 3, 6 or 9 digits as needed.
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos);

class VpnHandler final : public CommandHandler {
  public:
    // Of `timings`, the controller keeps its own and hands the tunnels' to the drivers. `tools`
    // runs every outside tool: nft and ip for the kill switch, the IPv6 guard and the
    // host routes, the tunnels' own tools, kill and resolvectl; `clock` times the connect rate
    // limit.
    VpnHandler(ServicePaths paths, ServiceTimings timings, ToolRunner& tools,
               std::function<std::chrono::steady_clock::time_point()> clock =
                   std::chrono::steady_clock::now);
    ~VpnHandler() override;
    VpnHandler(const VpnHandler&) = delete;
    VpnHandler& operator=(const VpnHandler&) = delete;

    boost::asio::awaitable<ipc::ServiceResponse> handle_command(
        const ipc::ServiceCommand& command) override;
    boost::asio::awaitable<ipc::ServiceResponse> handle_command_from(
        ipc::ServiceCommand command, std::optional<uid_t> caller) override;
    // `quick`: for a connect that found no tunnel, without the pause that lets a tunnel's
    // interfaces and routes go and without deleting tables this daemon does not hold.
    boost::asio::awaitable<ipc::ServiceResponse> disconnect(bool quick = false);
    boost::asio::awaitable<ipc::ServiceResponse> get_status() override;
    boost::asio::awaitable<ipc::ServiceResponse> peek_status() override;
    ipc::ServiceResponse fail(std::string_view error);
    bool is_cancelled();
    boost::asio::awaitable<void> cleanup_stale_state();
    // Moves a connected controller whose tunnel died to `reconnecting` when the user still wants
    // the tunnel, else to `error`, logging it once. Runs under the controller's lock.
    boost::asio::awaitable<void> check_tunnel();

    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;
    // At start: with a saved "connected" the protection goes back in place first (replacing what
    // a dead daemon left, never removing it), then the tunnel comes back; otherwise the usual
    // stale cleanup. A saved state that cannot be trusted blocks all but local traffic.
    boost::asio::awaitable<void> start_up(const ClockFn& now = Clock::now);
    // One watchdog step: notices a lost tunnel and runs a reconnection attempt that is due.
    // `look_at_traffic` false: only whether the tunnel is still there (a link went away).
    boost::asio::awaitable<void> supervise(const ClockFn& now = Clock::now,
                                           bool look_at_traffic = true);
    // The uplink as it is now, after a change or at start; nothing when there is no default
    // route. A new gateway takes the bypass routes along and moves or rebuilds the tunnel; no
    // uplink at all holds the tunnel's protection and pauses the attempts until one appears.
    boost::asio::awaitable<void> network_changed(std::optional<DefaultRoute> uplink,
                                                 const ClockFn& now = Clock::now);
    bool waiting_for_network() const { return waiting_for_network_; }
    // resolv.conf changed on disk: the tunnel's name servers go back in while they apply.
    void resolv_conf_changed();
    // For a restart: the tunnel goes down, protection and the saved intent stay for the next run.
    boost::asio::awaitable<void> stop_for_restart();
    // For a stop: everything goes down and the user's intent becomes "disconnected".
    boost::asio::awaitable<void> stop();
    // A reconnection attempt holds the lock; a Disconnect may cancel it from outside.
    bool attempt_running() const override { return attempt_running_; }
    void cancel_attempt() override { cancel_flag_->store(true); }
    // The daemon is stopping: a running attempt ends at its next check, and the intent stays.
    void interrupt() {
        stopping_ = true;
        if (attempt_running_) cancel_flag_->store(true);
    }
    const Intent& intent() const { return intent_; }
    // Lockdown and auto-connect as read at start or last set.
    const EffectiveSettings& settings() const { return settings_; }
    // Puts a stand-in tunnel in place of the real one of that kind (tests of the state machine).
    void use_driver(ipc::VpnProtocol protocol, TunnelDriver& driver);
    // The real driver of that kind, whatever stands in for it.
    TunnelDriver& tunnel(ipc::VpnProtocol protocol) {
        return *drivers_[static_cast<std::size_t>(protocol)];
    }

    const std::string& ipc_token() const override { return secrets_.ipc_token; }
    const std::string& openvpn_password() const { return secrets_.openvpn_password; }
    ipc::VpnState state() const { return state_; }
    // Told of every change of state, after it is logged and saved.
    void on_state_change(std::function<void(ipc::VpnState)> observer) {
        on_state_ = std::move(observer);
    }
    std::optional<ipc::VpnProtocol> protocol() const { return protocol_; }
    std::optional<std::uint16_t> endpoint_port() const {
        return plan_ ? plan_->endpoint_port : std::nullopt;
    }
    // What the kill switch and lockdown let out for the tunnel being set up or up: every address
    // of its servers, and the one the program talks to.
    std::vector<ServerAddress> protected_servers() const;
    RouteManager& routes() { return routes_; }
    KillSwitch& kill_switch() { return kill_switch_; }
    Ipv6Guard& ipv6_guard() { return ipv6_guard_; }
    Protection& protection() { return protection_; }
    Resolver& resolver() { return resolver_; }
    const ServicePaths& paths() const { return paths_; }
    std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancel_flag_; }

  private:
    boost::asio::awaitable<ipc::ServiceResponse> user_connect(ipc::ServiceCommand command);
    boost::asio::awaitable<ipc::ServiceResponse> user_disconnect();
    // The driver of the command's kind reads it, once.
    TunnelPlan admit(const ipc::ServiceCommand& command);
    // The addresses of the plan's servers: saved ones first (no lookup past a kill switch), else
    // looked up now. An error when no server has an IPv4 address.
    boost::asio::awaitable<std::expected<void, std::string>> resolve(TunnelPlan& plan);
    // The common frame of a connect around a driver's `bring_up`, with the protection asked for
    // put in place first and undone whole if the connect fails.
    boost::asio::awaitable<ipc::ServiceResponse> connect(TunnelPlan plan,
                                                         ipc::cmd::ConnectProtection protection);
    // Bypass routes for the asked addresses and the plan's servers, through the uplink.
    boost::asio::awaitable<void> add_bypass_routes(std::vector<std::string> ips);
    // The kill switch from the daemon's own facts, with the addresses the client keeps outside.
    KillSwitchRules plan_kill_switch(const std::vector<std::string>& bypass_ips,
                                     bool allow_split_tunnel) const;
    boost::asio::awaitable<std::expected<void, std::string>> protect(
        ipc::cmd::ConnectProtection protection);
    // What the connect put in place goes: its routes, its kill switch (lockdown takes over).
    boost::asio::awaitable<void> unprotect();
    // The program's own server, when it tells one the tables do not let out yet: added in one
    // replace of the table.
    boost::asio::awaitable<void> follow_server();
    // No bypass route for the tunnel's own DNS servers.
    boost::asio::awaitable<void> keep_dns_inside();
    bool kill_switch_wanted() const;
    bool cancelled_before_start(std::string_view message);
    boost::asio::awaitable<void> begin_connecting(ipc::VpnProtocol protocol);
    boost::asio::awaitable<ipc::ServiceResponse> finish_connected(std::string message,
                                                                  TrafficCounters counters);
    // The status as it stands, with these counters for a connected tunnel.
    ipc::ServiceResponse status_with(const TrafficCounters& counters) const;
    TunnelDriver& driver(ipc::VpnProtocol protocol);
    const TunnelDriver& driver(ipc::VpnProtocol protocol) const;
    DriverContext driver_context();

    std::expected<KillSwitchRules, std::string> kill_switch_rules(
        const ipc::cmd::EnableKillSwitch& command);
    boost::asio::awaitable<ipc::ServiceResponse> enable_kill_switch(
        ipc::cmd::EnableKillSwitch command);
    // The one way the state changes: logged "a -> b", the intent saved, the observer told.
    void set_state(ipc::VpnState next);
    void remove_cancel_file();
    void persist_intent();
    void remember_bypass(const std::string& ip, const std::string& gateway);
    void begin_reconnecting(Clock::time_point now, const std::string& cause);
    // One look at the tunnel's counters, and at its own evidence when they show packets going
    // unanswered; true when it has just been found passing nothing.
    boost::asio::awaitable<bool> watch_traffic(Clock::time_point now);
    // A tunnel held through its silence grace is heard from again.
    void traffic_back();
    void reset_traffic_watch();
    boost::asio::awaitable<void> repoint_bypass_routes(std::string from, std::string to);
    boost::asio::awaitable<void> attempt(const ClockFn& now);
    boost::asio::awaitable<void> clean_tunnels();
    boost::asio::awaitable<void> block(const std::string& reason);
    boost::asio::awaitable<ipc::ServiceResponse> dispatch(const ipc::ServiceCommand& command);
    // What the tables need to know of the tunnel now.
    TunnelFacts tunnel_facts() const;
    // Lockdown: the block that holds while no tunnel is up, kept in step with the state.
    LockdownRules lockdown_rules() const;
    boost::asio::awaitable<void> enforce_lockdown();
    // IPv6 through the tunnel when the kernel shows it carries IPv6; the local network as set.
    Ipv6GuardRules ipv6_rules() const;
    // allow_lan changed: the tables in place follow at once.
    boost::asio::awaitable<void> apply_lan_setting();
    // The kill-switch setting changed: the tunnel up now follows it at once.
    boost::asio::awaitable<void> apply_kill_switch_setting();
    // The kill switch goes; under lockdown its block takes the table's place in one step.
    boost::asio::awaitable<void> release_kill_switch();
    ipc::DaemonSettings settings_record() const;
    boost::asio::awaitable<ipc::ServiceResponse> set_settings(ipc::cmd::SetSettings command);
    // Programs outside the tunnel: the mechanism in place on the first, the kill switch told.
    boost::asio::awaitable<ipc::ServiceResponse> exclude_process(std::uint32_t pid,
                                                                 std::optional<uid_t> caller);
    ipc::ServiceResponse list_excluded() const;
    std::optional<SplitUplink> split_uplink() const;
    bool exclusion_allowed() const;
    // The connect named the only programs that use the tunnel.
    bool only_named() const;
    // The kill switch in place lets the excluded mark out exactly while exclusion holds.
    boost::asio::awaitable<std::expected<void, std::string>> sync_kill_switch();
    // A tunnel came up: programs excluded before are outside it again.
    boost::asio::awaitable<void> resume_exclusions();
    // The connect's programs to exclude by name: the mechanism in place, the running ones
    // moved, and every program start followed from then on until disconnect.
    boost::asio::awaitable<std::expected<void, std::string>> follow_apps();
    void stop_following_apps();
    // Moves the processes of the batch whose name the connect listed.
    void place_named(const ProcessBatch& batch);
    // A connect naming programs to exclude, refused before anything changes; nothing to refuse.
    std::optional<std::string> refuse_apps(const ipc::ServiceCommand& command) const;

    ServicePaths paths_;
    SupervisorTimings timings_;
    TunnelTimings tunnel_timings_;
    ToolRunner& tools_;
    Secrets secrets_;
    RouteManager routes_;
    Resolver resolver_{paths_, tools_};
    std::shared_ptr<std::atomic<bool>> cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::chrono::steady_clock::time_point last_connect_at_;
    TunnelDrivers drivers_;
    // Before the protection, which reads it.
    EffectiveSettings settings_;
    Protection protection_{tools_, settings_, paths_.if_inet6};
    KillSwitch& kill_switch_ = protection_.kill_switch();
    Ipv6Guard& ipv6_guard_ = protection_.ipv6_guard();
    SplitTunnel split_{tools_, paths_.cgroup_mounts, paths_.proc_dir, paths_.systemd};
    // Following program starts for the names the connect listed, while it is wanted.
    std::shared_ptr<ProcessWatch> app_watch_;
    std::optional<apps::Matcher> app_names_;
    // What each process ran when a scan last looked at it.
    std::unordered_map<pid_t, std::string> looked_at_;
    // The tunnel being set up or up, as admitted and resolved.
    std::optional<TunnelPlan> plan_;
    // The server the running program talks to, when it told one outside the plan's.
    std::optional<ServerAddress> in_use_;
    int follow_ticks_ = 0;
    ipc::VpnState state_ = ipc::VpnState::Disconnected;
    std::function<void(ipc::VpnState)> on_state_;
    std::optional<ipc::VpnProtocol> protocol_;
    std::optional<std::string> connected_since_;
    std::optional<std::string> error_message_;
    std::array<TunnelDriver*, std::tuple_size_v<TunnelDrivers>> stand_ins_{};
    Intent intent_;
    Reconnector reconnector_;
    bool attempt_running_ = false;
    bool stopping_ = false;
    std::optional<std::string> saved_intent_;  // what this run last wrote to the intent file
    bool untrusted_intent_ = false;            // the saved intent could not be used; left on disk

    // The uplink last seen; unknown until the first look.
    std::optional<std::optional<DefaultRoute>> uplink_;
    std::optional<std::string> last_gateway_;  // survives a spell without any uplink
    bool waiting_for_network_ = false;
    // Packets sent with nothing coming back since `unanswered_since`.
    struct TrafficWatch {
        std::optional<PacketCounts> last;
        std::optional<Clock::time_point> unanswered_since;
        std::uint64_t unanswered = 0;
    } traffic_;
    // While `reconnecting` with the tunnel itself still in place (silent, or no uplink): when it
    // was connected, for when it comes back without a rebuild.
    std::optional<std::string> held_since_;
};

// The controller behind the lock that every command, the start-up cleanup and shutdown take.
struct SharedHandler {
    SharedHandler(ServicePaths paths, ServiceTimings timings, ToolRunner& tools)
        : handler(std::move(paths), timings, tools) {}
    AsyncMutex mutex;
    VpnHandler handler;
};

}  // namespace corvale::service
