// A tunnel driver whose outcomes a test scripts, for the controller's state machine without any
// tunnel program: each `bring_up` takes the next outcome (connected when none is left).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/ipc.hpp"
#include "common/names.hpp"
#include "common/wireguard_config.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/tunnels/tunnel_driver.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"

namespace corvale::service::testing {

class ScriptedTunnel : public TunnelDriver {
  public:
    using TunnelDriver::TunnelDriver;
    TunnelPlan admit(const ipc::ServiceCommand& request) override {
        auto read =
            readers::read_wireguard_config(std::get<ipc::cmd::ConnectWireGuard>(request).config);
        TunnelPlan plan;
        plan.cancelled_message = "WireGuard connect cancelled before start";
        plan.endpoint_port = read.endpoint_port;
        plan.refusal = read.error;
        auto unnamed = wireguard_servers(read, plan.servers);
        if (!plan.refusal) plan.refusal = std::move(unnamed);
        return plan;
    }
    boost::asio::awaitable<UpResult> bring_up(TunnelPlan plan) override {
        plans.push_back(plan);
        ++ups;
        if (at_up) at_up();
        UpResult r = outcomes.empty() ? UpResult::connected("up") : outcomes.front();
        if (!outcomes.empty()) outcomes.pop_front();
        if (r.kind == UpResult::Kind::Connected) dead.reset();
        co_return r;
    }
    boost::asio::awaitable<void> down() override {
        ++downs;
        co_return;
    }
    boost::asio::awaitable<std::optional<std::string>> alive() override { co_return dead; }
    boost::asio::awaitable<void> clean_stale() override { co_return; }
    std::optional<PacketCounts> packets() override { return counts; }
    boost::asio::awaitable<void> begin_evidence() override {
        ++evidence_begun;
        co_return;
    }
    boost::asio::awaitable<PathEvidence> evidence(std::chrono::steady_clock::time_point) override {
        ++evidence_asked;
        co_return path;
    }
    boost::asio::awaitable<bool> follow_network() override {
        ++follows;
        co_return roams;
    }
    std::string_view interface_name() const override { return names::kWireGuardInterface; }

    std::deque<UpResult> outcomes;
    std::vector<TunnelPlan> plans;       // what each bring_up was given
    std::function<void()> at_up;         // runs inside each bring_up, before its outcome
    std::optional<std::string> dead;     // what alive() reports until the next connected up
    std::optional<PacketCounts> counts;  // the interface's counters, if it has any
    bool roams = true;                   // follow_network's answer
    PathEvidence path;                   // what the tunnel's own evidence says when asked
    int ups = 0;
    int downs = 0;
    int follows = 0;
    int evidence_begun = 0;
    int evidence_asked = 0;
};

// Puts a scripted tunnel in `slot` and in place of the controller's WireGuard driver, with the
// controller's own tool runner.
inline ScriptedTunnel& use_scripted_tunnel(std::unique_ptr<ScriptedTunnel>& slot, VpnHandler& h,
                                           const ServicePaths& paths, const ServiceTimings& timings,
                                           ToolRunner& tools) {
    slot = std::make_unique<ScriptedTunnel>(DriverContext{paths, timings.tunnels, tools, h.routes(),
                                                          h.resolver(),
                                                          [&h] { return h.is_cancelled(); }});
    h.use_driver(ipc::VpnProtocol::WireGuard, *slot);
    return *slot;
}

// Whether the stand-in nft's log shows the kill switch's table deleted on its own, not as the
// first line of a transaction that loads it again: a moment without protection.
inline bool kill_switch_table_deleted_alone(const std::string& tool_log) {
    for (auto at = tool_log.find("delete table inet corvale_ks"); at != std::string::npos;
         at = tool_log.find("delete table inet corvale_ks", at + 1)) {
        if (at < 22 || tool_log.compare(at - 22, 22, "table inet corvale_ks\n") != 0) return true;
    }
    return false;
}

}  // namespace corvale::service::testing
