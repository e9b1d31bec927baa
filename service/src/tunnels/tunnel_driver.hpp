// What the controller asks of every tunnel kind. Each driver owns its programs, files and
// routes; the controller keeps the state machine, the lock, the rate limit and the cancel flag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc.hpp"
#include "service/src/base/paths.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/kill_switch_linux.hpp"
#include "service/src/protection/resolver.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/tunnels/traffic.hpp"
#include "service/src/tunnels/tunnel_timings.hpp"

namespace corvale::service {

// How a driver's `up` ended.
struct UpResult {
    enum class Kind { Connected, Failed, Cancelled };
    Kind kind;
    // Connected: the line to log; Failed: the error text; Cancelled: the line to log, if any.
    std::string text;

    static UpResult connected(std::string line) { return {Kind::Connected, std::move(line)}; }
    static UpResult failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    static UpResult cancelled(std::string line = {}) { return {Kind::Cancelled, std::move(line)}; }
};

// A server the tunnel program may talk to, as its configuration names it.
struct ServerName {
    std::string host;  // an IPv4 address or a host name
    std::uint16_t port = 0;
    Transport transport = Transport::Both;
    bool operator==(const ServerName&) const = default;
};

// A connect request as its driver read it, once: what the controller protects, and the driver's
// own reading, which `bring_up` consumes.
struct TunnelPlan {
    ipc::VpnProtocol protocol = ipc::VpnProtocol::WireGuard;
    std::optional<std::string> refusal;  // the screen's verdict
    std::string_view cancelled_message;  // logged when a cancel comes before the start
    // The port of the configuration's first server, as the kill switch reported it so far.
    std::optional<std::uint16_t> endpoint_port;
    // Every server the program may talk to.
    std::vector<ServerName> servers;
    // Set by the controller before `bring_up`: the IPv4 addresses of each server's host, and
    // what the kill switch lets out.
    std::map<std::string, std::vector<std::uint32_t>> resolved;
    std::vector<ServerAddress> addresses;
    std::shared_ptr<const void> reading;  // the driver's own
};

// What the tunnel's own peer shows of its path, which no other local user can forge: asked while
// packets go into the tunnel and nothing comes back, which alone proves nothing (anyone may send
// to an address that never answers).
struct PathEvidence {
    enum class Verdict {
        Answers,  // the peer proved the path works
        Unknown,  // nothing proves it either way yet
        Dead,     // by the tunnel's own rules the path passes nothing
    };
    Verdict verdict = Verdict::Unknown;
    std::string reason;  // Dead: what showed it, for the log

    static PathEvidence answers() { return {Verdict::Answers, {}}; }
    static PathEvidence unknown() { return {Verdict::Unknown, {}}; }
    static PathEvidence dead(std::string why) { return {Verdict::Dead, std::move(why)}; }
};

// What drivers share with the controller.
struct DriverContext {
    const ServicePaths& paths;
    const TunnelTimings& timings;
    ToolRunner& tools;
    RouteManager& routes;
    Resolver& resolver;
    std::function<bool()> is_cancelled;
};

class TunnelDriver {
  public:
    explicit TunnelDriver(DriverContext context) : ctx_(std::move(context)) {}
    virtual ~TunnelDriver() = default;
    // Reads a connect command of this driver's kind once, through its screen.
    virtual TunnelPlan admit(const ipc::ServiceCommand& request) = 0;
    // Brings up the tunnel `admit` planned; a refusal there is an ordinary failure here.
    virtual boost::asio::awaitable<UpResult> bring_up(TunnelPlan plan) = 0;
    // The server address the running program talks to, when it can tell.
    virtual boost::asio::awaitable<std::optional<ServerAddress>> server_in_use() {
        co_return std::nullopt;
    }
    // Tears down whatever `up` started; safe to call at any point and more than once. Every
    // failed connect ends here too, so nothing outlives it.
    virtual boost::asio::awaitable<void> down() = 0;
    // A disconnect that knows of no tunnel: what of this kind may still be left. By default all
    // that `down` clears.
    virtual boost::asio::awaitable<void> sweep() { co_await down(); }
    // Nothing while the tunnel runs, else why it is gone: the kernel's view decides, not what the
    // tunnel's program says.
    virtual boost::asio::awaitable<std::optional<std::string>> alive() = 0;
    // Clears what a daemon killed with this tunnel up left behind.
    virtual boost::asio::awaitable<void> clean_stale() = 0;
    // The packets through the tunnel's interface, when it has one to count.
    virtual std::optional<PacketCounts> packets() { return std::nullopt; }
    // The tunnel has just been found up: what its evidence looks like on a working path is
    // learnt now, before any silence (a probe target that never answers proves nothing later).
    virtual boost::asio::awaitable<void> begin_evidence() { co_return; }
    // Asked at each look while the counters show packets going in and nothing coming back. A
    // kind with nothing of its own to show never lets that silence count.
    virtual boost::asio::awaitable<PathEvidence> evidence(std::chrono::steady_clock::time_point) {
        co_return PathEvidence::unknown();
    }
    // Traffic came back or the tunnel is redone: the next silence is looked at afresh.
    virtual void forget_evidence() {}
    // The bytes through the tunnel while it is up, when this kind counts them.
    virtual boost::asio::awaitable<TrafficCounters> traffic() { co_return TrafficCounters{}; }
    // The uplink changed under the running tunnel: true when the tunnel moved onto the new path
    // itself, false when it must be rebuilt (its route to the server went the old way).
    virtual boost::asio::awaitable<bool> follow_network() { co_return false; }
    // The interface the tunnel's traffic leaves by: lockdown lets it out there.
    virtual std::string_view interface_name() const = 0;
    // Whether what the split tunnel sends around the tunnel carries the split-tunnel mark, which
    // the kill switch may then let out.
    virtual bool marks_split_traffic() const { return false; }

  protected:
    DriverContext ctx_;
};

}  // namespace corvale::service
