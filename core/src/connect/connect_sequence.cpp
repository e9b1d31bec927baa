#include "core/src/connect/connect_sequence.hpp"

#include <utility>

namespace corvale::core {

ConnectReport connect_to_server(const ConnectRequest& request, const ServiceSender& service,
                                const ManagerSource& open_manager, const ConnectProgress& progress,
                                const GatewayFn& gateway) {
    ConnectReport report;
    auto stop = [&report](ConnectStop where, std::optional<CoreError> error = std::nullopt) {
        report.failure = ConnectFailure{where, std::move(error)};
        return std::move(report);
    };

    if (!service.is_running()) return stop(ConnectStop::DaemonNotRunning);
    auto manager = open_manager();
    if (!manager) return stop(ConnectStop::Catalog, manager.error());
    auto catalog = manager->fetch_servers();
    if (!catalog) return stop(ConnectStop::Catalog, catalog.error());
    auto match = match_server(*catalog, request.server, request.protocol);
    if (!match) {
        report.no_match = match.error();
        return stop(ConnectStop::NoMatchingServer);
    }
    if (!fit_plan(*manager, *match)) {
        report.server = match->chosen;
        return stop(ConnectStop::PlanRefused);
    }
    const std::optional<Server> server = match->chosen;
    report.server = *server;
    report.also_matching = std::move(match->others);
    if (progress.chosen) progress.chosen(*server);
    if (progress.also_matching && !report.also_matching.empty())
        progress.also_matching(report.also_matching);

    TunnelConnector connector(*manager, service, gateway);
    connector.on_daemon_wait(progress.waiting);
    // One request: the daemon routes the bypass address and puts the kill switch in place before
    // the tunnel carries anything, or undoes all of it.
    const ConnectOptions options{request.kill_switch, request.bypass};
    if (auto done = connector.connect(server->id, request.protocol, request.split, options); !done)
        return stop(ConnectStop::Tunnel, done.error());
    report.connected = true;
    if (progress.connected) progress.connected();

    // The daemon routes through its own uplink; the client's view of it only words the report.
    if (request.bypass)
        report.bypass =
            connector.gateway() ? FollowUp{} : FollowUp{FollowUp::Outcome::NoGateway, std::nullopt};
    if (request.kill_switch) report.kill_switch = FollowUp{};
    return report;
}

}  // namespace corvale::core
