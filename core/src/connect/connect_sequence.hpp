// Everything `corvale connect` does once its arguments are read: the daemon check, the server
// choice, then one connect request that carries the kill switch and the bypass address. The
// command only prints what this reports.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/catalog/manager.hpp"
#include "core/src/catalog/protocol.hpp"
#include "core/src/catalog/records.hpp"
#include "core/src/connect/connect.hpp"
#include "core/src/connect/service_client.hpp"
#include "core/src/error.hpp"
#include "core/src/proxy/xray.hpp"

namespace corvale::core {

struct ConnectRequest {
    std::string server;  // the query: an id, or part of a country or city
    TunnelProtocol protocol = TunnelProtocol::WireGuard;
    std::optional<vpn::SplitTunnel> split;
    std::optional<std::string> bypass;  // an IPv4 address; the caller checks its form
    bool kill_switch = false;
};

// Where a connect stopped before its end.
enum class ConnectStop {
    DaemonNotRunning,  // no answer to "Ping"
    Catalog,           // no manager or no server list: `error`
    NoMatchingServer,  // nothing in the catalog matches the query with the protocol: `no_match`
    PlanRefused,       // the only servers that match need a premium plan the account lacks
    Tunnel,            // the tunnel did not come up, with its protection: `error`
};

struct ConnectFailure {
    ConnectStop stop = ConnectStop::DaemonNotRunning;
    std::optional<CoreError> error;
    bool operator==(const ConnectFailure&) const = default;
};

// The daemon's answer to a request made once the tunnel is up.
struct FollowUp {
    enum class Outcome { Done, Refused, NoGateway };
    Outcome outcome = Outcome::Done;
    std::optional<std::string> error;  // the daemon's reason for a refusal, when it gave one
    bool operator==(const FollowUp&) const = default;
};

struct ConnectReport {
    std::optional<Server> server;           // the chosen server
    std::vector<Server> also_matching;      // the other servers the query matched, best first
    std::optional<NoServerMatch> no_match;  // why nothing matched
    bool connected = false;
    std::optional<FollowUp> bypass;         // only with a bypass address
    std::optional<FollowUp> kill_switch;    // only when asked for
    std::optional<ConnectFailure> failure;  // set when the sequence stopped early
};

// What the caller hears while the sequence runs: the parts of it worth showing at once.
struct ConnectProgress {
    // The server is chosen; bringing the tunnel up (which can take long) follows.
    std::function<void(const Server&)> chosen;
    // The other servers the query matched, right after `chosen` (only when there are some).
    std::function<void(const std::vector<Server>&)> also_matching;
    // Held while the daemon brings the tunnel up (a progress display, for example).
    TunnelConnector::WaitScopeFn waiting;
    // The tunnel is up, with the protection asked for.
    std::function<void()> connected;
};

// The manager is opened only once the daemon answered, so a stopped daemon is reported first.
using ManagerSource = std::function<Result<VpnManager>()>;

ConnectReport connect_to_server(const ConnectRequest& request, const ServiceSender& service,
                                const ManagerSource& open_manager,
                                const ConnectProgress& progress = {},
                                const GatewayFn& gateway = default_gateway);

}  // namespace corvale::core
