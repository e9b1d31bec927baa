/*
 * Runs the VPN connection's life in the daemon, from a client's command to the tunnel, routes,
 * kill switch, IPv6 guard and excluded programs that go up and down with it. Commands pass through
 * dispatch, which limits and orders them; a connect then admits, resolves, protects and brings the
 * tunnel up, and a failure undoes those steps. Between commands, supervise and network_changed
 * move a lost tunnel to Reconnecting, where attempt redoes the tunnel from plan_ while the
 * protection stays. What the user wants is held in intent_ and saved by persist_intent, so that
 * start_up can take it up again. The methods are coroutines sharing these fields, so a value read
 * before a co_await may be stale after it.
 */
#include "service/src/daemon/vpn_handler.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <random>
#include <unordered_set>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "service/src/base/async.hpp"
#include "service/src/base/name_lookup.hpp"
#include "service/src/protection/interface_name.hpp"
#include "service/src/system/files.hpp"
#include "service/src/system/secrets.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using ipc::ServiceResponse;
using ipc::VpnProtocol;
using ipc::VpnState;

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// A failure is only logged, so the constructor goes on and the handler exists without a fresh
// token file. Mode 0644 lets other local users read the token, while only the owner may write it.
void write_token_file(const std::string& path, const std::string& token) {
    if (auto w = write_file(path, token, 0644); !w) {
        logger->error("Failed to write IPC token: {}", w.error());
        return;
    }
    logger->info("IPC token written to {}", path);
}

// Wall-clock time, for the connected_since_ shown in the status. Durations here are measured with
// the steady clock instead, which a change of the system time does not move.
std::string now_rfc3339() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return format_rfc3339_utc(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

}  // namespace

// Uses the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: 0 s and 500000000 ns give
// 1970-01-01T00:00:00.500+00:00, 1000 ns give .000001 and 1500 ns give .000001500.
std::string format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    ::gmtime_r(&t, &parts);
    std::string fraction;
    if (nanos != 0) {
        // Milliseconds are tested first because a multiple of 1000000 is also a multiple of 1000
        // and would otherwise get six digits.
        if (nanos % 1000000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The offset is fixed
    // because gmtime_r already gave UTC.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", parts.tm_year + 1900,
                       parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                       fraction);
}

// Members are built in the order the class declares them, not the order of this list, so drivers_
// has to be declared after the members that driver_context() hands out.
VpnHandler::VpnHandler(ServicePaths paths, ServiceTimings timings, ToolRunner& tools,
                       std::function<std::chrono::steady_clock::time_point()> clock)
    : paths_(std::move(paths)),
      timings_(timings.supervisor),
      tunnel_timings_(timings.tunnels),
      tools_(tools),
      secrets_(secrets_from(draw_random(paths_.urandom))),
      routes_(tools_, paths_.routes_file()),
      clock_(std::move(clock)),
      drivers_(make_tunnel_drivers(driver_context())),
      reconnector_(timings_.reconnect_delays, timings_.reconnect_jitter,
                   [engine = std::make_shared<std::minstd_rand>(std::random_device{}())] {
                       // The engine sits behind a shared_ptr so that copies of this lambda advance
                       // one sequence, and because a lambda that is not mutable could not advance
                       // an engine held by value.
                       return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
                   }) {
    // The error_code overloads keep a directory that cannot be made from throwing out of the
    // constructor. The mode is set by chmod, which the umask does not touch: 0711 lets others pass
    // through the state directory but not list it.
    std::error_code ec;
    fs::create_directories(paths_.state_dir, ec);
    ::chmod(paths_.state_dir.c_str(), 0711);
    for (const auto& dir : {paths_.wireguard_dir(), paths_.openvpn_dir(), paths_.xray_dir()}) {
        fs::create_directories(dir, ec);
    }
    write_token_file(paths_.token_file(), secrets_.ipc_token);

    // The first connect after start is never rate-limited.
    auto now = clock_();
    auto epoch = std::chrono::steady_clock::time_point{};
    // With a limit of 5 s and a clock at 100 s, the last connect is dated 95 s. dispatch refuses
    // only what is below 5 s, so a connect in the same instant passes.
    last_connect_at_ = now - epoch >= timings_.rate_limit ? now - timings_.rate_limit : now;
}

// Polled by the drivers through DriverContext while a tunnel comes up. A cancel file is turned
// into the flag, so later polls answer without touching the disk and the cancel holds even if the
// file goes away. The flag stays set until a connect, an attempt or the end of a disconnect clears
// it.
bool VpnHandler::is_cancelled() {
    if (cancel_flag_->load()) return true;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as a cancel file too. A path
    // whose status cannot be read counts as no cancel.
    if (fs::exists(fs::symlink_status(paths_.cancel_file(), ec)) && !ec) {
        logger->info("Cancel file detected, aborting connect");
        cancel_flag_->store(true);
        return true;
    }
    return false;
}

// A file left from an earlier cancel would abort the next bring-up at its first poll, so
// begin_connecting, cancelled_before_start and disconnect remove it when they clear the flag.
void VpnHandler::remove_cancel_file() {
    remove_quietly(paths_.cancel_file());
}

// The callback holds this, so the handler must stay at its address and outlive whatever keeps the
// context. The drivers are its own members and go with it.
DriverContext VpnHandler::driver_context() {
    return DriverContext{paths_,  tunnel_timings_, tools_,
                         routes_, resolver_,       [this] { return is_cancelled(); }};
}

TunnelDriver& VpnHandler::driver(VpnProtocol protocol) {
    if (auto* stand_in = stand_ins_[static_cast<std::size_t>(protocol)]) return *stand_in;
    return tunnel(protocol);
}

const TunnelDriver& VpnHandler::driver(VpnProtocol protocol) const {
    const auto kind = static_cast<std::size_t>(protocol);
    if (const auto* stand_in = stand_ins_[kind]) return *stand_in;
    return *drivers_[kind];
}

void VpnHandler::use_driver(VpnProtocol protocol, TunnelDriver& stand_in) {
    stand_ins_[static_cast<std::size_t>(protocol)] = &stand_in;
}

// Setting the same state again does nothing: no write and no callback. state_ changes before
// persist_intent because that method records the last good connection only when it sees Connected.
// Callers here set error_message_ and connected_since_ afterwards, so on_state_ runs while those
// may still hold their old values.
void VpnHandler::set_state(VpnState next) {
    if (next == state_) return;
    logger->info("State: {} -> {}", ipc::to_string(state_), ipc::to_string(next));
    state_ = next;
    // What is up now is what a restart and auto-connect take up again.
    persist_intent();
    if (on_state_) on_state_(next);
}

// alive() returns the cause of death, or nothing while the tunnel lives. If the user's intent is
// to be connected, a loss starts reconnecting; without an intent there is no request to rebuild
// from, so it ends in Error. get_status calls this too, so a status request may find the loss
// before the next supervise round does.
asio::awaitable<void> VpnHandler::check_tunnel() {
    if (state_ != VpnState::Connected || !protocol_) co_return;
    auto gone = co_await driver(*protocol_).alive();
    if (!gone) co_return;
    // Fail closed: the kill switch and the IPv6 guard stay while the tunnel is away.
    if (intent_.connected()) {
        begin_reconnecting(Clock::now(), *gone);
        co_return;
    }
    logger->error("VPN error: {}", *gone);
    set_state(VpnState::Error);
    connected_since_.reset();
    error_message_ = sanitize_error(*gone);
}

// For a tunnel taken as lost, not merely silent. With held_since_ cleared, supervise stops
// watching it for traffic and traffic_back cannot restore it: the way back to Connected is a new
// bring-up.
void VpnHandler::begin_reconnecting(Clock::time_point now, const std::string& cause) {
    logger->error("VPN error: {}; reconnecting", cause);
    set_state(VpnState::Reconnecting);
    connected_since_.reset();
    held_since_.reset();
    reset_traffic_watch();
    error_message_ = sanitize_error(cause);
    reconnector_.start(now, cause);
}

// Drops the packet baseline along with the driver's evidence. A rebuilt tunnel may count from zero
// again, and comparing it with the old tunnel's numbers would mean nothing. protocol_ must still
// be set for the driver to be told.
void VpnHandler::reset_traffic_watch() {
    traffic_ = {};
    if (protocol_) driver(*protocol_).forget_evidence();
}

namespace {

// Fewer unanswered packets than this are a lookup or two to a dead host, not a dead tunnel.
constexpr std::uint64_t kSilentPackets = 3;

}  // namespace

// Ends the grace period of a held tunnel. It was never taken down, so it gets its old
// connected_since_ back and the status shows one unbroken connection. Stopping the reconnector is
// what prevents the rebuild already scheduled.
void VpnHandler::traffic_back() {
    if (state_ != VpnState::Reconnecting || !held_since_) return;
    logger->info("Traffic passes through the tunnel again");
    set_state(VpnState::Connected);
    connected_since_ = std::exchange(held_since_, std::nullopt);
    error_message_.reset();
    reconnector_.stop();
}

// Returns true only in the round that declares the tunnel silent, so the caller tries its cheap
// remedy once. With looks at 10, 11, 12 and 13 s, one or two new packets sent before each and
// nothing received, the silence starts at 10 s. At 13 s both the 3 packets and the 3 s are
// reached, and the driver's evidence is asked for.
asio::awaitable<bool> VpnHandler::watch_traffic(Clock::time_point now) {
    TunnelDriver& tunnel = driver(*protocol_);
    auto counts = tunnel.packets();
    if (!counts) co_return false;
    auto& w = traffic_;
    // The baseline moves at each look, so the differences below cover one interval; the running
    // total is kept in unanswered.
    const auto last = std::exchange(w.last, counts);
    if (!last) {
        // The first look only sets the baseline, on a path that works.
        co_await tunnel.begin_evidence();
        co_return false;
    }
    // Anything received clears the suspicion. A count that fell means the counters began anew, and
    // it is caught here because the unsigned subtraction below would turn it into a huge number of
    // sent packets.
    if (counts->rx != last->rx || counts->tx < last->tx) {
        w.unanswered_since.reset();
        w.unanswered = 0;
        tunnel.forget_evidence();
        traffic_back();
        co_return false;
    }
    // Only a tunnel that is being used and answers nothing is silent; an idle one is not.
    const std::uint64_t sent = counts->tx - last->tx;
    // An idle look keeps the earlier count and its start time. It neither clears a suspicion nor
    // acts on one.
    if (sent == 0) co_return false;
    if (!w.unanswered_since) w.unanswered_since = now;
    w.unanswered += sent;
    // Both limits must be met: many packets in a moment are not silence yet, and two packets stay
    // below the count however long ago they were sent.
    if (w.unanswered < kSilentPackets || now - *w.unanswered_since < timings_.silence_limit)
        co_return false;
    // Anyone can send to an address that never answers: the counters only say where to look,
    // the tunnel's own evidence decides.
    const PathEvidence evidence = co_await tunnel.evidence(now);
    // The path works although the counters show no reply, so counting starts over, and a tunnel
    // held in its grace period returns to Connected.
    if (evidence.verdict == PathEvidence::Verdict::Answers) {
        w.unanswered_since.reset();
        w.unanswered = 0;
        traffic_back();
        co_return false;
    }
    // A held tunnel is in Reconnecting already, and declaring it silent again would push its
    // rebuild back at each look. A verdict that is neither Answers nor Dead keeps the count, so
    // the next look with new packets asks again.
    if (state_ != VpnState::Connected || evidence.verdict != PathEvidence::Verdict::Dead)
        co_return false;
    // One poll is added because the first unanswered packet left somewhere in the interval before
    // it was noticed: noticed at 10 s and judged at 13 s with a 1 s poll, the message says 4 s.
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - *w.unanswered_since +
                                                                        timings_.liveness_poll);
    std::string cause =
        fmt::format("The tunnel passes no traffic: {} packets sent and nothing came back for {} s",
                    w.unanswered, quiet.count());
    logger->error("VPN error: {} ({}); reconnecting unless it recovers", cause, evidence.reason);
    // The tunnel stays up for its grace period: it may come back by itself.
    held_since_ = connected_since_;
    // The start time is saved in held_since_ just before, since connected_since_ is cleared here
    // and traffic_back needs it.
    set_state(VpnState::Reconnecting);
    connected_since_.reset();
    error_message_ = cause;
    // The start lies in the future, by silence_grace, so that supervise finds no attempt due while
    // the tunnel may still recover.
    reconnector_.start(now + timings_.silence_grace, cause);
    co_return true;
}

// Moves the routes that went through the old gateway, both in the kernel and in the saved intent.
// The intent is changed even for a route that could not be moved, so a restart tries it through
// the new gateway.
asio::awaitable<void> VpnHandler::repoint_bypass_routes(std::string from, std::string to) {
    // The addresses are copied out first, because adding a route may change the list that is being
    // walked.
    std::vector<std::string> moved;
    for (const auto& route : routes_.entries()) {
        if (route.gateway == from) moved.push_back(route.ip);
    }
    for (const auto& ip : moved) {
        if (auto r = co_await routes_.add_bypass_route(ip, to); !r) {
            logger->warn("Failed to move the bypass route for {} to {}: {}", ip, to, r.error());
        }
    }
    bool changed = false;
    for (auto& b : intent_.bypass) {
        if (b.gateway == from) {
            b.gateway = to;
            changed = true;
        }
    }
    if (changed) persist_intent();
}

// uplink_ is an optional in an optional: the outer one is empty until the first report, the inner
// one is empty when there is no default route. The first report sets the starting point and leaves
// the tunnel alone. Later ones move routes, then let the tunnel follow, wait or be rebuilt.
asio::awaitable<void> VpnHandler::network_changed(std::optional<DefaultRoute> uplink,
                                                  const ClockFn& now) {
    const bool first = !uplink_;
    if (!first && *uplink_ == uplink) co_return;
    const bool had_uplink = !first && uplink_->has_value();
    uplink_ = uplink;
    // Excluded programs use the uplink directly, so their routing follows it whatever the tunnel's
    // state, and also when the uplink is gone.
    co_await split_.follow(split_uplink());
    // An attempt in progress is left to end by itself: it either comes up or fails and is
    // scheduled again. Touching the driver here would interfere with its bring-up.
    const bool tunnel_wanted = intent_.connected() && protocol_ && !attempt_running_ &&
                               (state_ == VpnState::Connected || state_ == VpnState::Reconnecting);
    if (!uplink) {
        // Without one from the start, the server may well sit on a local network: only losing
        // the uplink means waiting for another.
        if (!had_uplink || !tunnel_wanted) co_return;
        logger->warn("No default route: waiting for a network");
        // Nothing to reconnect over: protection holds, attempts wait for an uplink.
        if (state_ == VpnState::Connected) held_since_ = connected_since_;
        // The tunnel is not taken down. If it was Connected its start time is held, so it can go
        // on unbroken should the driver manage to follow the next uplink.
        set_state(VpnState::Reconnecting);
        connected_since_.reset();
        error_message_ = std::string(kWaitingForNetwork);
        reconnector_.stop();
        reset_traffic_watch();
        // Keeps supervise from making attempts, and from watching the held tunnel for traffic,
        // until an uplink is reported.
        waiting_for_network_ = true;
        co_return;
    }
    logger->info("Uplink: default route {}dev {}",
                 uplink->gateway ? "via " + *uplink->gateway + " " : std::string(), uplink->device);
    // last_gateway_ survives a time without an uplink. If gateway A goes, nothing follows for a
    // while and B comes, the routes are still moved from A to B.
    const auto old_gateway = last_gateway_;
    if (uplink->gateway) last_gateway_ = uplink->gateway;
    if (first) co_return;
    if (old_gateway && uplink->gateway && *old_gateway != *uplink->gateway)
        co_await repoint_bypass_routes(*old_gateway, *uplink->gateway);
    const bool was_waiting = std::exchange(waiting_for_network_, false);
    if (!tunnel_wanted) co_return;

    // In these two cases the old tunnel may still be running, so the driver is asked to move it
    // before a rebuild is considered. A tunnel already found dead is not asked.
    if (state_ == VpnState::Connected || held_since_) {
        TunnelDriver& tunnel = driver(*protocol_);
        bool followed = false;
        auto gone = co_await tunnel.alive();
        if (!gone) followed = co_await tunnel.follow_network();
        if (followed) {
            // Counts from the old path say nothing about the new one. After a wait the state also
            // goes back to Connected; without one it is left as it is, so a silent tunnel must
            // still prove itself through watch_traffic.
            reset_traffic_watch();
            if (was_waiting) {
                set_state(VpnState::Connected);
                connected_since_ = std::exchange(held_since_, std::nullopt);
                error_message_.reset();
            }
            co_return;
        }
        // A default route where there was none: the tunnel's path went no old way.
        if (!had_uplink && !was_waiting) co_return;
        // Its path to the server went the old way (OpenVPN's route, the proxy's host route).
        begin_reconnecting(now(), "The network changed: reconnecting over the new uplink");
        co_return;
    }
    // Already rebuilding: the new uplink is tried at once, not after the pause.
    const std::string cause =
        was_waiting ? std::string("The network is back: reconnecting") : reconnector_.cause();
    error_message_ = sanitize_error(cause);
    // Starting again with the current time replaces the pause that was running for the old uplink.
    reconnector_.start(now(), cause);
}

// saved_intent_ is the record last known to be on disk, and a write happens only when the new one
// differs. last changes only while Connected, so a request that never came up does not replace the
// one that auto-connect would take up.
void VpnHandler::persist_intent() {
    // A file that could not be trusted stays as it is, so the next start blocks too, until the
    // user says what they want.
    if (untrusted_intent_) return;
    // What is up now is what auto-connect takes up again.
    if (state_ == VpnState::Connected && intent_.connect)
        intent_.last = ConnectRequest{*intent_.connect, intent_.kill_switch, intent_.bypass};
    // Most state changes leave the record as it was: the file already holds it, and a synced
    // write costs the connect about a millisecond each.
    std::string record = encode_intent(intent_);
    std::error_code ec;
    // The file's presence is checked as well: if someone removed it, the same record is written
    // again.
    if (saved_intent_ && *saved_intent_ == record && fs::exists(paths_.intent_file(), ec)) return;
    // Forgotten before the write, because after a failed one it is unknown what the file holds.
    // The next call then writes whatever the record says.
    saved_intent_.reset();
    if (auto r = save_intent_record(paths_.intent_file(), record); !r) {
        logger->error("Failed to save the connection state: {}", r.error());
        return;
    }
    saved_intent_ = std::move(record);
}

// Keeps one entry per address, the newest gateway winning. Nothing is written here: the callers
// persist once after their last change. Without a wish to be connected nothing is remembered, as
// there is no connection to restore the route for.
void VpnHandler::remember_bypass(const std::string& ip, const std::string& gateway) {
    if (!intent_.connected()) return;
    std::erase_if(intent_.bypass, [&](const BypassRoute& b) { return b.ip == ip; });
    intent_.bypass.push_back({ip, gateway});
}

// One round of the watch: look at the tunnel, bring lockdown in line with what was found, then
// make a reconnect attempt if one is due. A round that meets a running attempt does nothing, since
// both would work on the same driver. look_at_traffic lets the caller run a round that checks only
// whether the tunnel is alive.
asio::awaitable<void> VpnHandler::supervise(const ClockFn& now, bool look_at_traffic) {
    if (attempt_running_ || stopping_) co_return;
    // A silent tunnel is still watched through its grace period: it may come back by itself.
    const bool held = state_ == VpnState::Reconnecting && held_since_ && !waiting_for_network_;
    if ((state_ == VpnState::Connected || held) && protocol_ && intent_.connected()) {
        TunnelDriver& tunnel = driver(*protocol_);
        auto gone = co_await tunnel.alive();
        if (!gone && state_ == VpnState::Connected && ipv6_guard_.enabled()) {
            // A tunnel's IPv6 address may come after the tunnel (sing-box's TUN), or go: the
            // guard follows what the kernel shows now, and does nothing when that is unchanged.
            if (auto r = co_await ipv6_guard_.hold(ipv6_rules()); !r)
                logger->warn("Failed to enable IPv6 guard: {}", r.error());
        }
        if (gone) {
            begin_reconnecting(now(), *gone);
        } else if (look_at_traffic) {
            // A tunnel found alive can still carry nothing, so traffic is judged only after
            // alive() has found no cause.
            const bool silent = co_await watch_traffic(now());
            // Perhaps only the path moved: the cheap remedy first, the rebuild after the grace.
            if (silent) (void)co_await tunnel.follow_network();
        }
    } else {
        // Reached mostly in states with nothing to watch, where it returns at once. A Connected
        // tunnel without an intent is still checked and ends in Error when it dies.
        co_await check_tunnel();
    }
    // The checks above may have changed the state, and the lockdown rules depend on it, so they
    // are renewed before an attempt sends anything.
    co_await enforce_lockdown();
    if (waiting_for_network_ || state_ != VpnState::Reconnecting || !reconnector_.due(now()))
        co_return;
    co_await attempt(now);
    co_await enforce_lockdown();
}

// Needs protocol_ and intent_.connect, which a caller in Reconnecting has. attempt_running_ covers
// the whole bring-up, so supervise and network_changed leave the driver alone across the
// co_awaits. The outcome is Connected, a complete disconnect on cancel, or another attempt
// scheduled.
asio::awaitable<void> VpnHandler::attempt(const ClockFn& now) {
    TunnelDriver& tunnel = driver(*protocol_);
    logger->info("Reconnecting (attempt {})...", reconnector_.attempt());
    cancel_flag_->store(false);
    attempt_running_ = true;
    // The old tunnel is about to be taken down, so it can no longer recover by itself and its
    // start time has no further use.
    held_since_.reset();
    reset_traffic_watch();
    // The kill switch and the IPv6 guard stay as they are: only the tunnel is redone.
    co_await tunnel.down();
    // The plan read and resolved at the connect: no name lookup past the kill switch.
    if (!plan_) plan_ = admit(*intent_.connect);
    UpResult result = co_await tunnel.bring_up(*plan_);
    attempt_running_ = false;
    switch (result.kind) {
        case UpResult::Kind::Connected:
            set_state(VpnState::Connected);
            // A rebuilt tunnel counts as a new connection and gets a new start time, unlike one
            // restored by traffic_back.
            connected_since_ = now_rfc3339();
            error_message_.reset();
            reconnector_.stop();
            // These come after the bring-up because the tunnel's name servers and the server it
            // really talks to are known only then.
            co_await keep_dns_inside();
            co_await follow_server();
            if (auto r = co_await ipv6_guard_.hold(ipv6_rules()); !r)
                logger->warn("Failed to enable IPv6 guard: {}", r.error());
            co_await resume_exclusions();
            logger->info("{}", result.text);
            co_return;
        case UpResult::Kind::Cancelled:
            // When the daemon is stopping, only the tunnel goes. The intent and the protection
            // stay, so the next run can continue the connection.
            if (stopping_) {
                co_await tunnel.down();
                co_return;
            }
            // Otherwise only the user cancels: a Disconnect or the cancel file.
            if (!result.text.empty()) logger->info("{}", result.text);
            (void)co_await disconnect();
            // Without this the saved record would still ask for a connection, and a restart would
            // bring back what the user has cancelled.
            intent_.forget();
            persist_intent();
            co_return;
        case UpResult::Kind::Failed:
            break;
    }
    // A half-built tunnel is removed before the pause, while the kill switch and the IPv6 guard
    // keep holding. The state stays Reconnecting, and supervise tries again once the reconnector
    // says so.
    co_await tunnel.down();
    logger->warn("Reconnect attempt {} failed: {}", reconnector_.attempt(), result.text);
    error_message_ = sanitize_error(result.text);
    reconnector_.failed(now(), result.text);
}

// Unlike cleanup_stale_state, this leaves the kill switch and IPv6 guard tables alone, so it can
// run while they protect a connection that is being restored.
asio::awaitable<void> VpnHandler::clean_tunnels() {
    for (auto& tunnel : drivers_) co_await tunnel->clean_stale();
    // Marking left by a dead run would send excluded programs past a kill switch not told of it.
    co_await split_.clean_stale();
    co_await resolver_.restore();
    co_await routes_.clear_bypass_routes();
    co_await routes_.remove_recorded_routes();
}

// Traffic is blocked before the leftovers are cleaned, so that removing a dead run's tunnel opens
// no gap.
asio::awaitable<void> VpnHandler::block(const std::string& reason) {
    logger->error(
        "Saved connection state cannot be used ({}): only loopback and local networks are "
        "reachable until the user disconnects",
        reason);
    if (auto r = co_await kill_switch_.lock_down(); !r)
        logger->error("Failed to block traffic: {}", r.error());
    if (auto r = co_await ipv6_guard_.hold(ipv6_rules()); !r)
        logger->warn("Failed to enable IPv6 guard: {}", r.error());
    co_await clean_tunnels();
    intent_ = {};
    // Must be set before set_state, which calls persist_intent: otherwise the emptied intent would
    // overwrite the unusable file and the next start would no longer block.
    untrusted_intent_ = true;
    set_state(VpnState::Error);
    error_message_ = fmt::format(
        "Saved connection state is unusable ({}); traffic is blocked until you disconnect", reason);
}

// Ends in one of three ways: cleaned up when no connection is wanted, blocked when the saved
// record cannot be used, or Reconnecting. It brings up no tunnel itself; that is left to the
// attempts made by supervise. The settings come first because both lockdown and auto-connect
// depend on them.
asio::awaitable<void> VpnHandler::start_up(const ClockFn& now) {
    // Lockdown before anything else: the block replaces whatever a dead daemon left in one step.
    settings_ = read_effective_settings(paths_.settings_file());
    if (settings_.error) logger->error("{}", *settings_.error);
    co_await enforce_lockdown();
    // An error means that a record exists but cannot be used, and blocks. An empty result means
    // that nothing was saved, and leaves the intent at its default.
    auto loaded = load_intent(paths_.intent_file());
    if (!loaded) co_return co_await block(loaded.error());
    if (*loaded) intent_ = std::move(**loaded);
    if (!intent_.connected()) {
        if (!settings_.auto_connect() || !intent_.last) co_return co_await cleanup_stale_state();
        logger->info("Auto-connect: taking up the last connection");
        // Turns the last good connection into the current wish and saves it, so a daemon that dies
        // during this start comes back to the same request.
        intent_.resume();
        persist_intent();
    }

    TunnelPlan plan = admit(*intent_.connect);
    if (plan.refusal)
        co_return co_await block("the saved connect request is refused: " + *plan.refusal);
    // Set before the protection is built, since the lockdown and IPv6 rules are worked out from
    // the tunnel's protocol and interface.
    protocol_ = plan.protocol;
    // The saved addresses: the dead daemon's tables still block name lookups.
    if (auto r = co_await resolve(plan); !r)
        co_return co_await block("the saved connect request names no server: " + r.error());
    // The kill switch rules below take their servers and interface from plan_, so it must hold the
    // resolved addresses by now.
    plan_ = std::move(plan);

    // Protection first. The dead daemon's tables still block; they are replaced in one step.
    if (kill_switch_wanted()) {
        // A kill switch the client asked for by its own command is rebuilt from that saved
        // command. Otherwise the rules come from the connect request.
        std::expected<KillSwitchRules, std::string> rules;
        if (intent_.kill_switch) {
            rules = kill_switch_rules(*intent_.kill_switch);
        } else {
            const auto* p = ipc::connect_protection(*intent_.connect);
            rules = plan_kill_switch(p->bypass_ips, p->allow_split_tunnel);
        }
        std::expected<void, std::string> enabled = std::unexpected(rules ? "" : rules.error());
        if (rules) enabled = co_await kill_switch_.enable(*rules);
        // A wanted kill switch that cannot be restored turns into a complete block, so the failure
        // leaves traffic stopped and not open.
        if (!enabled) {
            logger->error("Failed to restore the kill switch: {}", enabled.error());
            (void)co_await kill_switch_.lock_down();
        }
    } else if (kill_switch_.mode() != KillSwitch::Mode::Lockdown) {
        // kill_switch_ does not hold the dead run's table, so the table is removed by name. In
        // lockdown mode it is in use and stays.
        NftTable left(kKillSwitchTable, tools_);
        (void)co_await left.remove();
    }
    if (auto r = co_await ipv6_guard_.hold(ipv6_rules()); !r)
        logger->warn("Failed to enable IPv6 guard: {}", r.error());

    logger->info("Cleaning up stale VPN state...");
    co_await clean_tunnels();
    // Has to follow clean_tunnels, which clears the bypass routes. The saved gateways are used
    // here; network_changed moves the routes when it later sees a gateway change.
    for (const auto& b : intent_.bypass) {
        if (auto r = co_await routes_.add_bypass_route(b.ip, b.gateway); !r)
            logger->warn("Failed to restore bypass route: {}", r.error());
    }
    logger->info("Stale cleanup done");
    logger->info("Restoring the connection the user asked for");
    set_state(VpnState::Reconnecting);
    error_message_ = "Restoring the connection after a restart";
    reconnector_.start(now(), *error_message_);
    co_await enforce_lockdown();  // the server's endpoint, for the attempts
}

// Takes down the tunnel but changes neither state_ nor the intent, so the saved record still asks
// for the connection. That is the difference from stop, which disconnects and forgets it.
asio::awaitable<void> VpnHandler::stop_for_restart() {
    reconnector_.stop();
    stop_following_apps();
    if (protocol_) {
        co_await driver(*protocol_).down();
    } else {
        // With no protocol known there is no one driver to ask, so the real drivers each clear up
        // what they find.
        for (auto& tunnel : drivers_) co_await tunnel->sweep();
    }
    // The next run finds them and takes them over; nothing leaks in between.
    kill_switch_.keep();
    ipv6_guard_.keep();
    routes_.keep();
    logger->info("Restarting: tunnel down, protection and connection state kept");
}

// The daemon goes for good: the connection is undone and forgotten, so the next start does not
// resume it.
asio::awaitable<void> VpnHandler::stop() {
    (void)co_await disconnect();
    intent_.forget();
    persist_intent();
    // Lockdown holds while no daemon runs.
    if (kill_switch_.mode() == KillSwitch::Mode::Lockdown) kill_switch_.keep();
}

// Looks at the tunnel first, so the reply does not call a tunnel Connected that has just died.
// This may itself start reconnecting.
asio::awaitable<ServiceResponse> VpnHandler::get_status() {
    co_await check_tunnel();
    co_return co_await peek_status();
}

// Reports the state as it is, without checking the tunnel or changing anything. Counters are read
// only when Connected, and stay at their defaults otherwise.
asio::awaitable<ServiceResponse> VpnHandler::peek_status() {
    TrafficCounters counters;
    if (state_ == VpnState::Connected && protocol_)
        counters = co_await driver(*protocol_).traffic();
    co_return status_with(counters);
}

// The counters come in as an argument because reading them takes a co_await, and this method does
// not wait. connect can thus pass those it has read already.
ServiceResponse VpnHandler::status_with(const TrafficCounters& counters) const {
    ipc::VpnServiceStatus status;
    status.state = state_;
    status.protocol = protocol_;
    status.connected_since = connected_since_;
    status.error_message = error_message_;
    if (state_ == VpnState::Connected && protocol_) {
        status.bytes_in = counters.bytes_in;
        status.bytes_out = counters.bytes_out;
    }
    // While waiting for a network no attempt is made, so none is counted.
    if (state_ == VpnState::Reconnecting && reconnector_.active())
        status.reconnect_attempt = reconnector_.attempt();
    if (state_ == VpnState::Connected) status.dns_servers = resolver_.servers();
    status.dns_overridden = resolver_.overridden();
    // Lockdown blocks whenever no tunnel is Connected, so this is also true while connecting or
    // reconnecting.
    status.lockdown_blocking = settings_.lockdown() && state_ != VpnState::Connected;
    status.settings_error = settings_.error;
    status.lan_blocked = !settings_.settings.allow_lan;
    // True only for a kill switch built around a tunnel. A block by lockdown is reported through
    // lockdown_blocking instead.
    status.kill_switch = kill_switch_.mode() == KillSwitch::Mode::Rules;
    status.bypass_routes = routes_.routes();
    // The server is also shown in Error and while reconnecting, as long as the request is kept.
    if (state_ != VpnState::Disconnected && intent_.connect) {
        if (const auto* p = ipc::connect_protection(*intent_.connect)) status.server = p->server;
    }
    return ServiceResponse::with_status(std::move(status));
}

// The log gets the complete text, the client and the status the sanitized one. Nothing is undone
// here, so callers clear up before they call it.
ServiceResponse VpnHandler::fail(std::string_view error) {
    logger->error("VPN error: {}", error);
    std::string clean = sanitize_error(error);
    set_state(VpnState::Error);
    error_message_ = clean;
    return ServiceResponse::failure(std::move(clean));
}

// Must run before begin_connecting, which clears the flag and the file and would lose the cancel.
// The cancel is used up here, so it does not abort the next connect as well.
bool VpnHandler::cancelled_before_start(std::string_view message) {
    if (!is_cancelled()) return false;
    logger->info("{}", message);
    cancel_flag_->store(false);
    remove_cancel_file();
    set_state(VpnState::Disconnected);
    return true;
}

asio::awaitable<void> VpnHandler::begin_connecting(VpnProtocol protocol) {
    set_state(VpnState::Connecting);
    // From here on a disconnect addresses this driver alone and no longer sweeps them all.
    protocol_ = protocol;
    error_message_.reset();
    cancel_flag_->store(false);
    remove_cancel_file();
    co_await enforce_lockdown();  // the server's endpoint, before the tunnel program reaches for it
}

// The state becomes Connected first, because the IPv6 rules and the resumed exclusions are worked
// out from it: before that, the tunnel does not count as up.
asio::awaitable<ServiceResponse> VpnHandler::finish_connected(std::string message,
                                                              TrafficCounters counters) {
    set_state(VpnState::Connected);
    reset_traffic_watch();
    connected_since_ = now_rfc3339();
    // In place since the connect began; a tunnel that carries IPv6 opens it through itself.
    if (auto r = co_await ipv6_guard_.hold(ipv6_rules()); !r)
        logger->warn("Failed to enable IPv6 guard: {}", r.error());
    co_await resume_exclusions();
    logger->info("{}", message);
    // The tunnel was looked at a moment ago: the reply does not wait for another look.
    co_return status_with(counters);
}

// The command must be a connect: the protocol is taken from it unchecked. A refusal comes back
// inside the plan, so callers look at plan.refusal before using it.
TunnelPlan VpnHandler::admit(const ipc::ServiceCommand& command) {
    return driver(*requested_protocol(command)).admit(command);
}

// Takes a host's addresses from the plan, from a literal address, from the saved intent or from a
// lookup, in that order. The saved ones come before the lookup because name lookups may be blocked
// at start-up. A server without an address is left out, and the call fails only when none is left.
asio::awaitable<std::expected<void, std::string>> VpnHandler::resolve(TunnelPlan& plan) {
    plan.addresses.clear();
    std::string unresolved;
    for (const auto& server : plan.servers) {
        // A reference into the map, so a host listed twice is looked up once: the same name with
        // ports 443 and 1194 gives one lookup and two server addresses.
        auto& ips = plan.resolved[server.host];
        if (ips.empty()) {
            if (auto ip = parse_ipv4(server.host)) {
                ips.push_back(*ip);
            } else if (auto saved = intent_.resolved.find(server.host);
                       saved != intent_.resolved.end()) {
                for (const auto& text : saved->second)
                    if (auto ip = parse_ipv4(text)) ips.push_back(*ip);
            } else {
                auto found = co_await resolve_ipv4(server.host);
                ips = std::move(found);
            }
        }
        if (ips.empty()) {
            logger->warn("VPN server {} has no IPv4 address: left out", server.host);
            if (unresolved.empty()) unresolved = server.host;
            continue;
        }
        for (auto ip : ips) {
            ServerAddress a{ip, server.port, server.transport};
            // Two names may lead to the same address, port and transport, which then needs only
            // one entry in the rules.
            if (std::find(plan.addresses.begin(), plan.addresses.end(), a) == plan.addresses.end())
                plan.addresses.push_back(a);
        }
    }
    if (plan.addresses.empty())
        co_return std::unexpected("Cannot resolve the VPN server's address: " + unresolved);
    // Kept with the intent: a restart or a reconnect looks nothing up past the kill switch.
    intent_.resolved.clear();
    // Only names are saved. A literal address can be read from the request again without a lookup.
    for (const auto& [host, ips] : plan.resolved) {
        if (parse_ipv4(host)) continue;
        auto& saved = intent_.resolved[host];
        for (auto ip : ips) saved.push_back(format_ipv4(ip));
    }
    co_return std::expected<void, std::string>{};
}

// The addresses the tunnel may be reached at: those of the plan, and the one really in use if the
// plan does not have it. The kill switch, lockdown and the bypass routes build on this list, so
// plan_ and in_use_ must be set before they are renewed.
std::vector<ServerAddress> VpnHandler::protected_servers() const {
    std::vector<ServerAddress> servers;
    if (plan_) servers = plan_->addresses;
    if (in_use_ && std::find(servers.begin(), servers.end(), *in_use_) == servers.end())
        servers.push_back(*in_use_);
    return servers;
}

// Any of three is enough: the client's separate command, the daemon's setting, or the flag in the
// connect request.
bool VpnHandler::kill_switch_wanted() const {
    if (intent_.kill_switch || settings_.settings.kill_switch) return true;
    const auto* p = intent_.connect ? ipc::connect_protection(*intent_.connect) : nullptr;
    return p && p->kill_switch;
}

// Works from plan_ and not from the client's word for servers and interface, so plan_ must be
// current. Bypass addresses that are not IPv4 are skipped.
KillSwitchRules VpnHandler::plan_kill_switch(const std::vector<std::string>& bypass_ips,
                                             bool allow_split_tunnel) const {
    KillSwitchRules rules;
    rules.servers = protected_servers();
    if (plan_) rules.tunnel_interface = std::string(driver(plan_->protocol).interface_name());
    for (const auto& ip : bypass_ips)
        if (auto parsed = parse_ipv4(ip)) rules.bypass_ips.push_back(*parsed);
    if (allow_split_tunnel) {
        // The permit is tied to marked packets, so it is given only when the driver does mark its
        // split traffic. Otherwise the request is logged and the rules stay closed.
        if (plan_ && driver(plan_->protocol).marks_split_traffic()) {
            rules.allow_split_tunnel = true;
        } else {
            logger->warn(
                "Kill switch: split tunnel permit requested without an active sing-box tunnel, "
                "ignoring");
        }
    }
    rules.allow_lan = settings_.settings.allow_lan;
    rules.excluded_mark = split_.active() && exclusion_allowed();
    return rules;
}

// Besides the client's addresses, the VPN servers get a route through the uplink: otherwise the
// tunnel's own packets could be routed into the tunnel. Failures are logged and do not stop the
// connect.
asio::awaitable<void> VpnHandler::add_bypass_routes(std::vector<std::string> ips) {
    for (const auto& a : protected_servers()) {
        std::string ip = format_ipv4(a.ip);
        if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
    }
    std::erase_if(ips, [](const std::string& ip) { return !parse_ipv4(ip); });
    if (ips.empty()) co_return;
    // A bypass route needs a gateway to point at, so on a network without one they are skipped
    // together.
    auto gateway = co_await routes_.default_gateway();
    if (!gateway) {
        logger->info("No default gateway: {} bypass routes skipped", ips.size());
        co_return;
    }
    for (const auto& ip : ips) {
        if (auto r = co_await routes_.add_bypass_route(ip, *gateway); !r) {
            logger->warn("Bypass route failed: {}", r.error());
            continue;
        }
        remember_bypass(ip, *gateway);
    }
}

// Only the kill switch can make this fail. Bypass routes are best effort, as a missing one costs
// reachability and not protection.
asio::awaitable<std::expected<void, std::string>> VpnHandler::protect(
    ipc::cmd::ConnectProtection protection) {
    co_await add_bypass_routes(protection.bypass_ips);
    if (!protection.kill_switch) co_return std::expected<void, std::string>{};
    auto r = co_await kill_switch_.enable(
        plan_kill_switch(protection.bypass_ips, protection.allow_split_tunnel));
    co_return r;
}

// Undoes protect after a failed connect. The kill switch is released only in Rules mode, so a
// block held by lockdown is not touched.
asio::awaitable<void> VpnHandler::unprotect() {
    co_await routes_.clear_bypass_routes();
    intent_.bypass.clear();
    if (kill_switch_.mode() == KillSwitch::Mode::Rules) co_await release_kill_switch();
}

// Runs after the tunnel is up, when its name servers are known. The route also leaves the saved
// intent, or a restart would put it back.
asio::awaitable<void> VpnHandler::keep_dns_inside() {
    // The tunnel's own name servers are reached through it, whatever the client asked to keep
    // outside: a lookup routed around the tunnel would leave in the clear.
    for (const auto& server : resolver_.servers()) {
        const bool outside = std::any_of(routes_.entries().begin(), routes_.entries().end(),
                                         [&](const BypassRoute& b) { return b.ip == server; });
        if (!outside) continue;
        logger->warn("Not keeping {} outside the tunnel: it is the tunnel's DNS server", server);
        (void)co_await routes_.remove_bypass_route(server);
        std::erase_if(intent_.bypass, [&](const BypassRoute& b) { return b.ip == server; });
    }
}

// The driver may report a server the plan did not list. If so, it is added to the protected
// servers and the rules are renewed, since the kill switch or lockdown would otherwise drop the
// tunnel's own packets.
asio::awaitable<void> VpnHandler::follow_server() {
    if (!plan_ || !protocol_) co_return;
    auto used = co_await driver(*protocol_).server_in_use();
    if (!used) co_return;
    auto known = protected_servers();
    if (std::find(known.begin(), known.end(), *used) != known.end()) co_return;
    logger->info("The tunnel talks to {}: the kill switch lets it out", describe({*used}));
    // Set before the rules are built, because protected_servers reads it.
    in_use_ = *used;
    if (kill_switch_.mode() == KillSwitch::Mode::Rules) {
        // Starts from the rules in force and replaces only the servers, so the bypass addresses
        // and permits stay as they were.
        KillSwitchRules rules = kill_switch_.rules();
        rules.servers = protected_servers();
        if (auto r = co_await kill_switch_.enable(rules); !r)
            logger->error("Failed to let the tunnel's server out: {}", r.error());
    }
    co_await enforce_lockdown();
}

boost::asio::awaitable<ServiceResponse> VpnHandler::connect(
    TunnelPlan plan, ipc::cmd::ConnectProtection protection) {
    // The driver is picked from the plan, since protocol_ is set only in begin_connecting.
    TunnelDriver& tunnel = driver(plan.protocol);
    in_use_.reset();
    plan_ = plan;
    if (cancelled_before_start(plan.cancelled_message)) co_return co_await get_status();
    co_await begin_connecting(plan.protocol);
    // Refused before anything was written.
    if (plan.refusal) co_return fail(*plan.refusal);
    intent_.resolved.clear();  // a new connect looks its servers up afresh
    if (auto r = co_await resolve(plan); !r) co_return fail(r.error());
    // Copied a second time because resolve has just filled in the addresses, and lockdown, the
    // routes and the kill switch read them from plan_ and not from the local copy.
    plan_ = plan;
    co_await enforce_lockdown();  // the servers, before the tunnel program reaches for them
    // The protection is in place before the tunnel program starts, so nothing leaves unprotected
    // while it comes up.
    if (auto r = co_await protect(protection); !r) {
        co_await unprotect();
        co_return fail(r.error());
    }

    // The IPv6 guard goes in while the tunnel comes up, in parallel: nothing of IPv6 passes
    // before the tunnel is there, and the guard costs the connect no time of its own.
    using namespace asio::experimental::awaitable_operators;
    // The operator waits for both, so the result is judged only when the guard has answered as
    // well. A guard that fails gives a warning and does not end the connect.
    auto [result, guarded] = co_await (tunnel.bring_up(plan) && ipv6_guard_.hold(ipv6_rules()));
    if (!guarded) logger->warn("Failed to enable IPv6 guard: {}", guarded.error());
    switch (result.kind) {
        case UpResult::Kind::Connected: {
            co_await keep_dns_inside();
            // The server in use and the counters for the reply, read together.
            const TrafficCounters counters = co_await (follow_server() && tunnel.traffic());
            // Whatever fails here undoes the connect.
            auto followed = co_await follow_apps();
            if (!followed) {
                // Turned into a failed result so that it takes the same way out as a failed
                // bring-up: programs the user named must not silently stay where they are.
                result = UpResult::failed(followed.error());
                break;
            }
            co_return co_await finish_connected(result.text, counters);
        }
        // A cancel is not an error: the complete disconnect undoes everything and leaves the state
        // Disconnected.
        case UpResult::Kind::Cancelled:
            if (!result.text.empty()) logger->info("{}", result.text);
            co_return co_await disconnect();
        case UpResult::Kind::Failed:
            break;
    }
    // Every failed connect leaves nothing running, written or put in place behind.
    stop_following_apps();
    // The tunnel goes before the IPv6 guard and the kill switch, so traffic stays blocked until
    // the tunnel is gone.
    co_await split_.deactivate();
    co_await tunnel.down();
    co_await ipv6_guard_.disable();
    co_await unprotect();
    co_return fail(result.text);
}

// quick is for a connect with no tunnel before it: steps for protection that is not in place, and
// the pause at the end, are skipped. The flag is raised first, so a bring-up still running gives
// up at its next poll.
boost::asio::awaitable<ServiceResponse> VpnHandler::disconnect(bool quick) {
    cancel_flag_->store(true);
    stop_following_apps();
    reconnector_.stop();
    waiting_for_network_ = false;
    held_since_.reset();
    // Must come before protocol_ is emptied, or the driver would not be told to forget its
    // evidence.
    reset_traffic_watch();
    set_state(VpnState::Disconnecting);
    plan_.reset();
    in_use_.reset();
    auto protocol = std::exchange(protocol_, std::nullopt);
    if (protocol) {
        TunnelDriver& tunnel = driver(*protocol);
        co_await tunnel.down();
    } else {
        for (auto& tunnel : drivers_) co_await tunnel->sweep();
    }
    co_await routes_.clear_bypass_routes();
    if (!quick || ipv6_guard_.enabled()) co_await ipv6_guard_.disable();
    co_await split_.deactivate();
    // With lockdown on, the release runs even when the mode is Off, because the rules then have to
    // be worked out anew for a state without a tunnel.
    if (!quick || kill_switch_.mode() != KillSwitch::Mode::Off || settings_.lockdown())
        co_await release_kill_switch();
    set_state(VpnState::Disconnected);
    connected_since_.reset();
    error_message_.reset();
    // Lowered only at the end, so that a bring-up cancelled by this call sees it while the tunnel
    // goes down, and the next connect starts without it.
    cancel_flag_->store(false);
    remove_cancel_file();
    if (!quick) co_await sleep_for(timings_.disconnect_pause);
    logger->info("VPN disconnected");
    co_return co_await get_status();
}

// With resolved servers in plan_, the client's server, port and interface serve only for checks
// and log lines. Without them the client's server is used, though a port known from the plan still
// wins: if the client sends 51820 and the plan says 443, the rules let out 443.
std::expected<KillSwitchRules, std::string> VpnHandler::kill_switch_rules(
    const ipc::cmd::EnableKillSwitch& c) {
    auto server = parse_ipv4(c.server_ip);
    if (!server) return std::unexpected("Invalid server IP address");
    if (!valid_interface_name(c.tunnel_interface))
        return std::unexpected("Invalid tunnel interface name: " + c.tunnel_interface);
    // The client's server, port and interface are hints: with a tunnel admitted, the daemon's
    // own reading of it says what may leave.
    if (plan_ && !plan_->addresses.empty()) {
        KillSwitchRules rules = plan_kill_switch(c.bypass_ips, c.allow_split_tunnel);
        if (plan_->endpoint_port && *plan_->endpoint_port != c.server_port)
            logger->info(
                "Kill switch: using endpoint port {} from the active config (client sent {})",
                *plan_->endpoint_port, c.server_port);
        // Decides only whether a line is logged. The rules are the plan's in either case.
        const bool named = std::any_of(rules.servers.begin(), rules.servers.end(),
                                       [&](const ServerAddress& a) { return a.ip == *server; });
        if (!named)
            logger->info("Kill switch: letting out the servers of the active config ({}), not {}",
                         describe(rules.servers), c.server_ip);
        return rules;
    }
    // Nothing admitted to go by (or a refused one): the client's server, at the port the last
    // configuration named.
    std::uint16_t port = c.server_port;
    if (plan_ && plan_->endpoint_port && *plan_->endpoint_port != c.server_port) {
        port = *plan_->endpoint_port;
        logger->info("Kill switch: using endpoint port {} from the active config (client sent {})",
                     port, c.server_port);
    }
    KillSwitchRules rules = plan_kill_switch(c.bypass_ips, c.allow_split_tunnel);
    // Replaces what plan_kill_switch filled in, since there are no resolved servers to go by. Both
    // transports are let out because no plan says which one the tunnel uses.
    rules.servers = {ServerAddress{*server, port, Transport::Both}};
    rules.tunnel_interface = c.tunnel_interface;
    return rules;
}

// The client's command is saved, not the finished rules, so start_up can work them out from a
// fresh plan. It is saved only after the rules are in force and while a connection is wanted.
asio::awaitable<ServiceResponse> VpnHandler::enable_kill_switch(ipc::cmd::EnableKillSwitch c) {
    auto rules = kill_switch_rules(c);
    if (!rules) co_return ServiceResponse::failure(rules.error());
    if (auto r = co_await kill_switch_.enable(*rules); !r)
        co_return ServiceResponse::failure(r.error());
    if (intent_.connected()) {
        intent_.kill_switch = c;
        persist_intent();
    }
    co_return ServiceResponse::ok();
}

boost::asio::awaitable<ServiceResponse> VpnHandler::user_connect(ipc::ServiceCommand command) {
    // Before the tunnel up now goes: a refusal changes nothing.
    if (auto refused = refuse_apps(command)) co_return ServiceResponse::failure(*refused);
    untrusted_intent_ = false;
    // quick when no protocol is set, which means no tunnel has to go down first.
    co_await disconnect(/*quick=*/!protocol_);
    TunnelPlan plan = admit(command);
    // Saved before anything runs: a daemon killed half-way comes back to this request.
    intent_.forget();
    // The copy is taken before the setting below changes the command, so the record keeps what the
    // user asked for. kill_switch_wanted looks at the setting separately.
    intent_.connect = command;
    persist_intent();
    // The kill switch as a setting: every connect gets it, asked for or not.
    if (settings_.settings.kill_switch) ipc::connect_protection(command)->kill_switch = true;
    ServiceResponse reply = co_await connect(std::move(plan), *ipc::connect_protection(command));
    // A connect that failed or was cancelled is forgotten, so a restart does not try it again by
    // itself.
    if (state_ != VpnState::Connected) intent_.forget();
    persist_intent();
    co_return reply;
}

// Clears untrusted_intent_ first: this is the word from the user that the block waits for, and
// persist_intent would otherwise leave the unusable file in place.
boost::asio::awaitable<ServiceResponse> VpnHandler::user_disconnect() {
    untrusted_intent_ = false;
    co_await disconnect();
    intent_.forget();
    persist_intent();
    co_return co_await get_status();
}

// Only excluding a process needs to know who asks, so the caller is passed on for that command
// alone. The others take the usual way through dispatch.
boost::asio::awaitable<ServiceResponse> VpnHandler::handle_command_from(
    ipc::ServiceCommand command, std::optional<uid_t> caller) {
    if (auto* c = std::get_if<ipc::cmd::ExcludeProcess>(&command)) {
        ServiceResponse reply = co_await exclude_process(c->pid, caller);
        co_await enforce_lockdown();
        co_return reply;
    }
    co_return co_await handle_command(command);
}

// Decides the direction of the split: true when programs are named for the tunnel alone, so that
// the rest go outside. place_named then moves matches in, not out.
bool VpnHandler::only_named() const {
    const auto* asked = intent_.connect ? ipc::connect_protection(*intent_.connect) : nullptr;
    // Programs named to exclude win over those named alone for the tunnel, as on the client.
    return asked && apps::Matcher(asked->exclude_apps).empty() &&
           !apps::Matcher(asked->only_apps).empty();
}

// Lockdown lets nothing out beside the tunnel, and for a proxy tunnel the split is made by its own
// sing-box document, so neither can use the marking.
bool VpnHandler::exclusion_allowed() const {
    return !settings_.lockdown() &&
           (protocol_ == VpnProtocol::WireGuard || protocol_ == VpnProtocol::OpenVpn);
}

// Gives nothing both when no uplink has been reported yet and when there is no default route.
std::optional<SplitUplink> VpnHandler::split_uplink() const {
    if (!uplink_ || !*uplink_) return std::nullopt;
    return SplitUplink{(*uplink_)->gateway, (*uplink_)->device};
}

// To be called after the split or lockdown has changed, so that marked packets pass only while
// marking is active and allowed. The rules are loaded again only if the flag differs. Without
// Rules mode there is nothing to change, and plan_kill_switch sets the flag at the next enable.
asio::awaitable<std::expected<void, std::string>> VpnHandler::sync_kill_switch() {
    if (kill_switch_.mode() != KillSwitch::Mode::Rules)
        co_return std::expected<void, std::string>{};
    const bool wanted = split_.active() && exclusion_allowed();
    if (kill_switch_.rules().excluded_mark == wanted) co_return std::expected<void, std::string>{};
    auto rules = kill_switch_.rules();
    rules.excluded_mark = wanted;
    co_return co_await kill_switch_.enable(rules);
}

// Checks first, then activates the marking, opens the kill switch for it and only then moves the
// process: moved earlier, its packets would be dropped. A failure takes back only what this call
// put in place.
asio::awaitable<ServiceResponse> VpnHandler::exclude_process(std::uint32_t pid,
                                                             std::optional<uid_t> caller) {
    if (!caller)
        co_return ServiceResponse::failure(
            "Cannot exclude programs: the system would not say who asked");
    if (state_ == VpnState::Connecting || state_ == VpnState::Disconnecting)
        co_return ServiceResponse::failure(fmt::format("VPN is busy ({})", ipc::to_string(state_)));
    if (state_ != VpnState::Connected || !protocol_)
        co_return ServiceResponse::failure("Cannot exclude programs: no tunnel is up");
    if (protocol_ == VpnProtocol::Xray)
        co_return ServiceResponse::failure(
            "Cannot exclude programs from a proxy tunnel: name them with connect --exclude-apps");
    if (settings_.lockdown())
        co_return ServiceResponse::failure(
            "Cannot exclude programs while lockdown is on: nothing leaves outside the tunnel");
    // pid_t is signed, so a larger number would turn negative in the cast below: 4294967295 would
    // become -1.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        co_return ServiceResponse::failure(fmt::format("Process {} does not exist", pid));
    const auto target = static_cast<pid_t>(pid);
    // Looked at before anything is put in place, so a refusal leaves nothing behind.
    if (auto ok = split_.check(target, *caller); !ok)
        co_return ServiceResponse::failure(ok.error());
    const bool was_active = split_.active();
    if (auto r = co_await split_.activate(split_uplink(), only_named()); !r)
        co_return ServiceResponse::failure(r.error());
    if (auto r = co_await sync_kill_switch(); !r) {
        if (!was_active) co_await split_.suspend();
        co_return ServiceResponse::failure("Cannot exclude programs: " + r.error());
    }
    if (auto moved = split_.move(target, *caller); !moved) {
        // The marking is suspended only if this call turned it on and the list is still empty, as
        // another program may have been placed during the co_awaits above.
        if (!was_active && split_.list().empty()) {
            co_await split_.suspend();
            (void)co_await sync_kill_switch();
        }
        co_return ServiceResponse::failure(moved.error());
    }
    co_return ServiceResponse::ok();
}

ServiceResponse VpnHandler::list_excluded() const {
    ServiceResponse reply = ServiceResponse::ok();
    // Makes an empty list, so that the reply differs from one without a list when nothing is
    // excluded.
    reply.excluded.emplace();
    for (auto& p : split_.list())
        reply.excluded->push_back({static_cast<std::uint32_t>(p.pid), std::move(p.name)});
    return reply;
}

// Brings exclusions back after a connect, a rebuilt tunnel or a change of settings. A missing
// watch, as after a daemon restart, is started first. Here a failure is only logged, while in
// connect the same failure ends the connect.
asio::awaitable<void> VpnHandler::resume_exclusions() {
    const bool up = state_ == VpnState::Connected || state_ == VpnState::Reconnecting;
    if (up && !app_watch_) {
        auto followed = co_await follow_apps();
        if (!followed)
            logger->error("The programs named to exclude stay in the tunnel: {}", followed.error());
    }
    if (split_.active() || !up || !exclusion_allowed() || (split_.list().empty() && !app_watch_))
        co_return;
    if (auto r = co_await split_.activate(split_uplink(), only_named()); !r) {
        logger->warn("Programs excluded before stay in the tunnel: {}", r.error());
        co_return;
    }
    // Whatever was named and not placed meanwhile would now be marked out.
    if (only_named() && app_names_) {
        // Forgetting what was seen makes the scan below judge the running processes again,
        // including those it would skip as unchanged.
        looked_at_.clear();
        place_named({list_processes(paths_.proc_dir), true});
    }
    if (auto r = co_await sync_kill_switch(); !r)
        logger->error("Failed to let excluded programs out: {}", r.error());
}

namespace {

// Until the watch closes; after that the handler it places for may be gone.
asio::awaitable<void> follow_starts(std::shared_ptr<ProcessWatch> watch,
                                    std::function<void(const ProcessBatch&)> place) {
    for (;;) {
        auto batch = co_await watch->next();
        // The watch may have been closed while a batch was on its way. The place callback points
        // at the handler, so it must not run after that.
        if (!batch || watch->closed()) co_return;
        place(*batch);
    }
}

}  // namespace

// Success also covers having nothing to do: a watch already running, no names, or lockdown. An
// error means that the named programs cannot be kept apart, and connect then fails.
asio::awaitable<std::expected<void, std::string>> VpnHandler::follow_apps() {
    const auto* asked = intent_.connect ? ipc::connect_protection(*intent_.connect) : nullptr;
    if (app_watch_ || !asked) co_return std::expected<void, std::string>{};
    const bool only = only_named();
    const auto& listed = only ? asked->only_apps : asked->exclude_apps;
    apps::Matcher names(listed);
    if (names.empty()) co_return std::expected<void, std::string>{};
    if (!exclusion_allowed()) {
        if (only)
            logger->warn("Lockdown is on: every program stays in the tunnel");
        else
            logger->warn("Lockdown is on: the programs named to exclude stay in the tunnel");
        co_return std::expected<void, std::string>{};
    }
    auto activated = co_await split_.activate(split_uplink(), only);
    if (!activated) co_return std::unexpected(activated.error());
    // The kill switch must know of the mark before programs are moved, or their traffic would be
    // dropped.
    auto told = co_await sync_kill_switch();
    if (!told) co_return std::unexpected("Cannot exclude programs: " + told.error());
    auto executor = co_await asio::this_coro::executor;
    // Open before the running ones are looked at, so that nothing starts unseen in between.
    auto watch = std::make_shared<ProcessWatch>(executor, paths_.proc_dir, timings_.app_scan);
    const std::size_t count = apps::normalize(listed).size();
    const char* kept = only ? "alone in the tunnel" : "kept outside the tunnel";
    if (watch->connector())
        logger->info(
            "Following program starts through the kernel's process events: {} program name(s) "
            "{}",
            count, kept);
    else
        logger->info(
            "The kernel's process events are refused here ({}): every process is looked at every "
            "{} ms for the {} program name(s) {}",
            watch->refusal(), timings_.app_scan.count(), count, kept);
    // The names must be set before place_named, which returns at once without them. The programs
    // already running are then placed, and those that start later come through the coroutine
    // spawned below.
    app_names_ = std::move(names);
    app_watch_ = watch;
    looked_at_.clear();
    place_named({list_processes(paths_.proc_dir), true});
    asio::co_spawn(executor,
                   follow_starts(watch, [this](const ProcessBatch& b) { place_named(b); }),
                   asio::detached);
    co_return std::expected<void, std::string>{};
}

// The spawned coroutine may outlive the handler, and closing the watch is the sign it goes by to
// stop calling into it.
VpnHandler::~VpnHandler() {
    stop_following_apps();
}

// Can be called at any time, also twice. The watch is closed and not just released, because
// follow_starts holds a reference of its own that keeps it alive.
void VpnHandler::stop_following_apps() {
    if (app_watch_) app_watch_->close();
    app_watch_.reset();
    app_names_.reset();
    looked_at_.clear();
}

// Takes both kinds of batch: a scan that lists everyone, and process events that name only some.
// Failed moves are logged at debug level and not reported, since a program may end before it is
// moved.
void VpnHandler::place_named(const ProcessBatch& batch) {
    if (!app_names_) return;
    if (batch.everyone) {
        // Processes that are gone are forgotten, so a number given to a new process later is not
        // mistaken for one already looked at.
        std::unordered_set<pid_t> present(batch.pids.begin(), batch.pids.end());
        std::erase_if(looked_at_, [&](const auto& seen) { return !present.contains(seen.first); });
    }
    const pid_t self = ::getpid();
    for (pid_t pid : batch.pids) {
        // Neither the init process nor the daemon itself is ever moved, even if a given name
        // matches.
        if (pid == 1 || pid == self) continue;
        auto name = read_process_name(paths_.proc_dir, pid);
        // The process may have ended since the batch was made.
        if (!name) continue;
        // A scan sees everyone again: only a process that runs something new is looked at.
        if (batch.everyone) {
            // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc"
            // would look the same.
            std::string now = name->comm + '\0' + name->exe;
            auto& last = looked_at_[pid];
            if (last == now) continue;
            last = std::move(now);
        }
        if (!app_names_->matches(name->comm, name->exe)) continue;
        // Also while lockdown pauses the marking: it would find them outside after.
        if (only_named()) {
            if (auto moved = split_.include(pid); !moved)
                logger->debug("Not moving {} ({}) into the tunnel: {}", pid, name->exe,
                              moved.error());
            continue;
        }
        // Uses user 0 as the caller, because these names came with the connect request and not
        // from a single user's command as in exclude_process.
        if (auto moved = split_.move(pid, 0); !moved)
            logger->debug("Not excluding {} ({}): {}", pid, name->exe, moved.error());
    }
}

// Asked before the present tunnel is taken down. It returns the reason for refusing, or nothing
// when no program is named or the split can be made.
std::optional<std::string> VpnHandler::refuse_apps(const ipc::ServiceCommand& command) const {
    const auto* asked = ipc::connect_protection(command);
    if (!asked ||
        (apps::Matcher(asked->exclude_apps).empty() && apps::Matcher(asked->only_apps).empty()))
        return std::nullopt;
    if (std::holds_alternative<ipc::cmd::ConnectXray>(command))
        return "Cannot exclude programs from a proxy tunnel: its sing-box document names them";
    if (settings_.lockdown())
        return "Cannot exclude programs while lockdown is on: nothing leaves outside the tunnel";
    if (auto tree = find_unified_tree(paths_.cgroup_mounts); !tree)
        return "Cannot exclude programs: " + tree.error();
    return std::nullopt;
}

// Nearly any command may change the state, the servers or the settings that lockdown is built
// from, so it is renewed before the reply goes out, also after a refusal.
boost::asio::awaitable<ServiceResponse> VpnHandler::handle_command(
    const ipc::ServiceCommand& command) {
    ServiceResponse reply = co_await dispatch(command);
    co_await enforce_lockdown();
    co_return reply;
}

// Goes in three steps: the rate limit for connects, the busy check, then the command itself.
// Commands let through while busy are those that must work in the middle of a connect, Disconnect
// above all.
boost::asio::awaitable<ServiceResponse> VpnHandler::dispatch(const ipc::ServiceCommand& command) {
    using namespace ipc::cmd;
    const bool is_connect = requested_protocol(command).has_value();
    if (is_connect) {
        auto now = clock_();
        auto elapsed =
            now > last_connect_at_ ? now - last_connect_at_ : std::chrono::steady_clock::duration{};
        if (elapsed < timings_.rate_limit) {
            // The time passed is cut to whole seconds, so the wait is rounded up: after 1.7 s of a
            // 5 s limit the client is told 4 s.
            auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            auto limit =
                std::chrono::duration_cast<std::chrono::seconds>(timings_.rate_limit).count();
            co_return ServiceResponse::failure(
                fmt::format("Rate limited: wait {}s before connecting again", limit - whole));
        }
        // Noted before the busy check, so a connect refused as busy starts the limit again, while
        // one refused by the limit does not.
        last_connect_at_ = now;
    }
    // Settings never touch the tunnel: lockdown can be lifted whatever the tunnel does.
    const bool passes_busy =
        std::holds_alternative<Disconnect>(command) || std::holds_alternative<GetStatus>(command) ||
        std::holds_alternative<Ping>(command) || std::holds_alternative<GetSettings>(command) ||
        std::holds_alternative<SetSettings>(command) ||
        std::holds_alternative<ListExcluded>(command);
    if (!passes_busy && (state_ == VpnState::Connecting || state_ == VpnState::Disconnecting)) {
        co_return ServiceResponse::failure(fmt::format("VPN is busy ({})", ipc::to_string(state_)));
    }

    if (is_connect) co_return co_await user_connect(command);
    if (std::holds_alternative<Disconnect>(command)) co_return co_await user_disconnect();
    if (std::holds_alternative<GetStatus>(command)) co_return co_await get_status();
    if (auto* c = std::get_if<AddBypassRoute>(&command)) {
        auto r = co_await routes_.add_bypass_route(c->ip, c->gateway);
        // Saved only when the route is in place and a connection is wanted, so that a restart
        // restores just these.
        if (r && intent_.connected()) {
            remember_bypass(c->ip, c->gateway);
            persist_intent();
        }
        co_return r ? ServiceResponse::ok() : ServiceResponse::failure(r.error());
    }
    if (auto* c = std::get_if<AddBypassRoutes>(&command)) {
        std::string errors;
        // One bad address does not stop the others. Those that worked are kept and remembered, and
        // the errors come back joined in one reply.
        for (const auto& ip : c->ips) {
            if (auto r = co_await routes_.add_bypass_route(ip, c->gateway); !r) {
                if (!errors.empty()) errors += "; ";
                errors += r.error();
            } else {
                remember_bypass(ip, c->gateway);
            }
        }
        if (intent_.connected()) persist_intent();
        co_return errors.empty() ? ServiceResponse::ok()
                                 : ServiceResponse::failure(std::move(errors));
    }
    if (auto* c = std::get_if<RemoveBypassRoute>(&command)) {
        auto r = co_await routes_.remove_bypass_route(c->ip);
        if (r && intent_.connected()) {
            std::erase_if(intent_.bypass, [&](const BypassRoute& b) { return b.ip == c->ip; });
            persist_intent();
        }
        co_return r ? ServiceResponse::ok() : ServiceResponse::failure(r.error());
    }
    if (auto* c = std::get_if<EnableKillSwitch>(&command))
        co_return co_await enable_kill_switch(*c);
    if (std::holds_alternative<GetSettings>(command))
        co_return ServiceResponse::with_settings(settings_record());
    if (auto* c = std::get_if<SetSettings>(&command)) {
        auto reply = co_await set_settings(*c);
        co_return reply;
    }
    // This way in carries no caller, so exclude_process refuses. The call that works comes through
    // handle_command_from.
    if (auto* c = std::get_if<ExcludeProcess>(&command))
        co_return co_await exclude_process(c->pid, std::nullopt);
    if (std::holds_alternative<ListExcluded>(command)) co_return list_excluded();
    if (std::holds_alternative<DisableKillSwitch>(command)) {
        co_await release_kill_switch();
        if (intent_.connected()) {
            intent_.kill_switch.reset();
            persist_intent();
        }
        co_return ServiceResponse::ok();
    }
    co_return ServiceResponse::ok();  // Ping
}

// For a start with no connection to restore. Unlike clean_tunnels it also removes the kill switch
// and IPv6 guard tables a dead run left, as there is nothing for them to protect.
boost::asio::awaitable<void> VpnHandler::cleanup_stale_state() {
    logger->info("Cleaning up stale VPN state...");
    for (auto& tunnel : drivers_) co_await tunnel->clean_stale();
    co_await resolver_.restore();
    // The lockdown block start-up put in place stays.
    // Named, not temporaries: g++ 12 ends a temporary's life at a co_await inside its expression.
    NftTable left_kill_switch(kKillSwitchTable, tools_), left_guard(kIpv6GuardTable, tools_);
    if (kill_switch_.mode() != KillSwitch::Mode::Lockdown) (void)co_await left_kill_switch.remove();
    (void)co_await left_guard.remove();
    co_await split_.clean_stale();
    co_await routes_.clear_bypass_routes();
    co_await routes_.remove_recorded_routes();
    logger->info("Stale cleanup done");
}

// The snapshot from which lockdown, the IPv6 guard and the release of the kill switch are worked
// out. wanted is already true while connecting, so the servers can be let out before the tunnel
// exists; up is true only when Connected.
TunnelFacts VpnHandler::tunnel_facts() const {
    TunnelFacts facts;
    facts.wanted = (state_ == VpnState::Connecting || state_ == VpnState::Reconnecting ||
                    state_ == VpnState::Connected) &&
                   protocol_ && intent_.connect;
    facts.up = state_ == VpnState::Connected && protocol_;
    if (protocol_) facts.interface = std::string(driver(*protocol_).interface_name());
    facts.servers = protected_servers();
    return facts;
}

LockdownRules VpnHandler::lockdown_rules() const {
    return service::lockdown_rules(settings_.settings, tunnel_facts());
}

void VpnHandler::resolv_conf_changed() {
    (void)resolver_.keep();
}

Ipv6GuardRules VpnHandler::ipv6_rules() const {
    return protection_.ipv6_rules(tunnel_facts());
}

asio::awaitable<void> VpnHandler::apply_lan_setting() {
    co_await protection_.apply_lan_setting(tunnel_facts());
}

asio::awaitable<void> VpnHandler::enforce_lockdown() {
    co_await protection_.enforce_lockdown(tunnel_facts());
}

asio::awaitable<void> VpnHandler::release_kill_switch() {
    co_await protection_.release_kill_switch(tunnel_facts());
}

// asked points into intent_, so changing it changes the request that is saved and used by later
// reconnects.
asio::awaitable<void> VpnHandler::apply_kill_switch_setting() {
    auto* asked = intent_.connect ? ipc::connect_protection(*intent_.connect) : nullptr;
    if (!settings_.settings.kill_switch) {
        // Off means off: the tunnel up now loses its kill switch too (lockdown, if on, holds).
        if (asked) asked->kill_switch = false;
        intent_.kill_switch.reset();
        if (kill_switch_.mode() == KillSwitch::Mode::Rules) co_await release_kill_switch();
        persist_intent();
        co_return;
    }
    // On: the tunnel up now is protected at once, as if its connect had asked.
    if (!asked || !plan_ || plan_->addresses.empty() ||
        kill_switch_.mode() == KillSwitch::Mode::Rules)
        co_return;
    // Saved before the rules are loaded, so a daemon that dies in between restores the connection
    // with its kill switch.
    asked->kill_switch = true;
    persist_intent();
    auto r = co_await kill_switch_.enable(
        plan_kill_switch(asked->bypass_ips, asked->allow_split_tunnel));
    if (!r) logger->error("Failed to enable the kill switch: {}", r.error());
}

ipc::DaemonSettings VpnHandler::settings_record() const {
    return {settings_.lockdown(), settings_.auto_connect(), settings_.error,
            settings_.settings.allow_lan, settings_.settings.kill_switch};
}

// Fields the client did not send keep their value. The new settings are checked and saved before
// settings_ changes, so a refusal or a failed write leaves the daemon working as before.
asio::awaitable<ServiceResponse> VpnHandler::set_settings(ipc::cmd::SetSettings c) {
    // From a file that could not be used, lockdown stays on unless the user turns it off.
    Settings next = settings_.settings;
    if (settings_.error) {
        next = Settings{};
        next.lockdown = true;
    }
    if (c.lockdown) next.lockdown = *c.lockdown;
    if (c.allow_lan) next.allow_lan = *c.allow_lan;
    if (c.auto_connect) next.auto_connect = *c.auto_connect;
    if (c.kill_switch) next.kill_switch = *c.kill_switch;
    if (c.api_addresses) {
        auto checked = check_api_addresses(*c.api_addresses);
        if (!checked)
            co_return ServiceResponse::failure("Invalid API addresses: " + checked.error());
        next.api_addresses = std::move(*checked);
    }
    if (auto r = save_settings(paths_.settings_file(), next); !r)
        co_return ServiceResponse::failure("Failed to save the settings: " + r.error());
    // Compared before settings_ is replaced below, as afterwards there is no old value to compare
    // with.
    const bool lan_changed = next.allow_lan != settings_.settings.allow_lan;
    const bool kill_switch_changed = next.kill_switch != settings_.settings.kill_switch;
    // Empties the error as well: the file now holds a usable record.
    settings_ = {std::move(next), std::nullopt};
    logger->info(
        "Settings: lockdown {}, auto-connect {}, local network {}, kill switch {}, {} API "
        "addresses",
        settings_.settings.lockdown ? "on" : "off", settings_.settings.auto_connect ? "on" : "off",
        settings_.settings.allow_lan ? "allowed" : "blocked",
        settings_.settings.kill_switch ? "on" : "off", settings_.settings.api_addresses.size());
    if (lan_changed) co_await apply_lan_setting();
    if (kill_switch_changed) co_await apply_kill_switch_setting();
    // Lockdown lets nothing out beside the tunnel: excluded programs go through it meanwhile.
    if (!exclusion_allowed()) co_await split_.suspend();
    if (auto r = co_await sync_kill_switch(); !r)
        logger->error("Failed to apply the lockdown setting to excluded programs: {}", r.error());
    // If lockdown has just been lifted, programs excluded or named earlier go outside again. While
    // it is on, this does nothing for them.
    co_await resume_exclusions();
    co_return ServiceResponse::with_settings(settings_record());
}

}  // namespace corvale::service
