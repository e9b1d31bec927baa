// What the controller asks of every tunnel kind. Each driver owns its programs, files and
// routes; the controller keeps the state machine, the lock, the rate limit and the cancel flag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipc.hpp"
#include "service/src/base/paths.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/resolver.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/tunnels/traffic.hpp"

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

// What the controller learns of a connect request before anything runs.
struct Admission {
    std::optional<std::uint16_t> endpoint_port;
    std::optional<std::string> refusal;        // the screen's verdict
    std::string_view cancelled_message;        // logged when a cancel comes before the start
    std::optional<std::string> endpoint_host;  // the server as the configuration names it
    std::uint16_t usual_port = 0;              // the kind's server port when none is named
};

// What drivers share with the controller.
struct DriverContext {
    const ServicePaths& paths;
    const ServiceTimings& timings;
    ToolRunner& tools;
    RouteManager& routes;
    Resolver& resolver;
    std::function<bool()> is_cancelled;
};

class TunnelDriver {
  public:
    explicit TunnelDriver(DriverContext context) : ctx_(std::move(context)) {}
    virtual ~TunnelDriver() = default;
    // Reads a connect command of this driver's kind once, through its screen, and keeps what
    // `bring_up` needs.
    virtual Admission admit(const ipc::ServiceCommand& request) = 0;
    // Brings up the tunnel of the command `admit` took last; a refusal there is an ordinary
    // failure here.
    virtual boost::asio::awaitable<UpResult> bring_up() = 0;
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
