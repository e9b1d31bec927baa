/*
 * Runs a connect in a fixed order and gathers its outcome in one ConnectReport. Each step feeds
 * the next: the manager yields the catalog, the catalog the server, and the connector the gateway
 * and port that later requests carry. A step that cannot go on returns through `stop`, which keeps
 * what earlier steps put in the report. Once the tunnel is up, a refusal by the daemon is only
 * recorded as a FollowUp, while a request without an answer ends the run.
 */
#include "core/src/connect/connect_sequence.hpp"

#include <utility>

namespace corvale::core {

namespace {

// Takes only a reply that arrived. `{}` stands for Outcome::Done with no error, by the defaults of
// FollowUp.
FollowUp follow_up(const ipc::ServiceResponse& reply) {
    if (reply.success) return {};
    return FollowUp{FollowUp::Outcome::Refused, reply.error};
}

}  // namespace

ConnectReport connect_to_server(const ConnectRequest& request, const ServiceSender& service,
                                const ManagerSource& open_manager, const ConnectProgress& progress,
                                const GatewayFn& gateway) {
    ConnectReport report;
    // Moves the report out, so `report` must not be used after a call: write it as `return
    // stop(...)`.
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
        // Recorded on this path too, so the caller can name the server that the plan ruled out.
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
    // Looked up once, before the tunnel comes up, so both bypass requests name the same gateway.
    const auto found_gateway = connector.gateway();
    // Protects the user's remote session while the tunnel comes up; its answer does not matter.
    if (request.bypass && found_gateway)
        (void)service.send(ipc::cmd::AddBypassRoute{*request.bypass, *found_gateway});

    if (auto done = connector.connect(server->id, request.protocol, request.split); !done)
        return stop(ConnectStop::Tunnel, done.error());
    // From here on a stop leaves `connected` true, so a report can hold a failure and a live
    // tunnel.
    report.connected = true;
    if (progress.connected) progress.connected();

    if (request.bypass) {
        if (found_gateway) {
            auto reply = service.send(ipc::cmd::AddBypassRoute{*request.bypass, *found_gateway});
            if (!reply) return stop(ConnectStop::BypassRoute, reply.error());
            report.bypass = follow_up(*reply);
        } else {
            report.bypass = FollowUp{FollowUp::Outcome::NoGateway, std::nullopt};
        }
    }

    if (request.kill_switch) {
        // The tunnel stays up: the user sees it connected and the kill switch missing.
        if (!server->ip) return stop(ConnectStop::NoServerAddress);
        const auto port = connector.status().port;
        auto reply = service.send(kill_switch_request(*server->ip, request.protocol, port,
                                                      manager->api_bypass_addresses(),
                                                      request.bypass, request.split));
        if (!reply) return stop(ConnectStop::KillSwitch, reply.error());
        report.kill_switch = follow_up(*reply);
    }
    return report;
}

}  // namespace corvale::core
