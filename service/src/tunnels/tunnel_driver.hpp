// What the controller asks of every tunnel kind. Each driver owns its child processes, files
// and routes; the controller keeps the state machine, the lock, the rate limit and the cancel
// flag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "common/ipc.hpp"
#include "service/src/daemon/paths.hpp"
#include "service/src/protection/resolver.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/tunnels/child_processes.hpp"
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

// What drivers share with the controller.
struct DriverContext {
    const ServicePaths& paths;
    const ServiceTimings& timings;
    ChildProcesses& children;
    RouteManager& routes;
    Resolver& resolver;
    std::function<bool()> is_cancelled;
};

class TunnelDriver {
  public:
    explicit TunnelDriver(DriverContext context) : ctx_(std::move(context)) {}
    virtual ~TunnelDriver() = default;
    // Brings up the tunnel of a connect command of this driver's kind; the command passed the
    // screens before, so a refusal here is an ordinary failure.
    virtual boost::asio::awaitable<UpResult> bring_up(const ipc::ServiceCommand& request) = 0;
    // Tears down whatever `up` started; safe to call at any point and more than once. Every
    // failed connect ends here too, so nothing outlives it.
    virtual boost::asio::awaitable<void> down() = 0;
    // Nothing while the tunnel runs, else why it is gone.
    virtual std::optional<std::string> alive() = 0;
    // Clears what a daemon killed with this tunnel up left behind.
    virtual boost::asio::awaitable<void> clean_stale() = 0;
    // The packets through the tunnel's interface, when it has one to count.
    virtual std::optional<PacketCounts> packets() { return std::nullopt; }
    // The uplink changed under the running tunnel: true when the tunnel moved onto the new path
    // itself, false when it must be rebuilt (its route to the server went the old way).
    virtual boost::asio::awaitable<bool> follow_network() { co_return false; }

  protected:
    DriverContext ctx_;
};

}  // namespace corvale::service
