// The connect operation on top of the catalog and configuration code: server choice, the daemon
// command for each protocol with the protection asked for, and the manager's view of the tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc.hpp"
#include "common/names.hpp"
#include "core/src/catalog/manager.hpp"
#include "core/src/catalog/protocol.hpp"
#include "core/src/catalog/records.hpp"
#include "core/src/catalog/server_match.hpp"
#include "core/src/connect/service_client.hpp"
#include "core/src/error.hpp"
#include "core/src/proxy/xray.hpp"

namespace corvale::core {

inline constexpr std::uint16_t kOpenVpnDefaultPort = 443;
inline constexpr std::uint16_t kXrayDefaultPort = 443;
inline constexpr std::uint16_t kWireGuardDefaultPort = 51820;
inline constexpr std::uint16_t kShadowsocksDefaultPort = 2053;

inline bool is_full_tunnel(TunnelProtocol p) {
    return p == TunnelProtocol::OpenVpn || p == TunnelProtocol::WireGuard;
}

// Runs `ip route show default`; nothing when it cannot run or names no gateway.
std::optional<std::string> default_gateway();

// The chosen server of match_server, or nothing.
std::optional<Server> select_server(const std::vector<Server>& servers, std::string_view query,
                                    TunnelProtocol protocol);

// A premium choice for an account whose plan is free gives way to a free candidate; false when
// there is none. A plan the backend does not tell leaves the choice as it is.
bool fit_plan(const VpnManager& manager, ServerMatch& match);

// Split-tunnel request from the two option lists: exclude wins over only.
std::optional<vpn::SplitTunnel> split_request(const std::vector<std::string>& exclude_apps,
                                              const std::vector<std::string>& only_apps);

// What the user adds to a connect: the kill switch, and one address kept outside the tunnel.
struct ConnectOptions {
    bool kill_switch = false;
    std::optional<std::string> bypass;
};

// The protection a connect asks the daemon for: the kill switch as chosen; outside the tunnel the
// API addresses (so the backend stays reachable) followed by the user's bypass address; the
// sing-box mark only for a proxy tunnel whose split-tunnel request has apps. The daemon finds the
// servers, ports and interface itself.
ipc::cmd::ConnectProtection connect_protection(const ConnectOptions& options,
                                               std::vector<std::string> api_addresses,
                                               TunnelProtocol protocol,
                                               const std::optional<vpn::SplitTunnel>& split);

// The daemon command for the configuration record, with the protection asked for.
Result<ipc::ServiceCommand> build_connect_command(const Server& server,
                                                  const VpnConfigResponse& config,
                                                  TunnelProtocol protocol,
                                                  const std::optional<vpn::SplitTunnel>& split,
                                                  ipc::cmd::ConnectProtection protection = {});

struct TunnelView {
    ipc::VpnState state = ipc::VpnState::Disconnected;
    std::optional<Server> server;
    std::optional<TunnelProtocol> protocol;
    std::optional<std::uint16_t> port;
};

using GatewayFn = std::function<std::optional<std::string>()>;

// The connect operation and the tunnel view of one manager. Copies share the manager's state;
// the service must outlive them.
class TunnelConnector {
  public:
    TunnelConnector(VpnManager manager, const ServiceSender& service,
                    GatewayFn gateway = default_gateway)
        : manager_(std::move(manager)), service_(&service), gateway_(std::move(gateway)) {}

    // One Connect request: the daemon brings the tunnel up with the protection asked for, or
    // undoes the whole of it.
    Result<void> connect(const std::string& server_id, TunnelProtocol protocol,
                         const std::optional<vpn::SplitTunnel>& split,
                         const ConnectOptions& options = {}) const;
    // Called when connect starts waiting for the daemon's answer to the connect command; what
    // it returns is dropped as soon as the answer is in (a progress display, for example).
    using WaitScopeFn = std::function<std::shared_ptr<void>()>;
    void on_daemon_wait(WaitScopeFn fn) { wait_scope_ = std::move(fn); }
    TunnelView status() const;

    const VpnManager& manager() const { return manager_; }
    const ServiceSender& service() const { return *service_; }
    std::optional<std::string> gateway() const { return gateway_(); }

  private:
    VpnManager manager_;
    const ServiceSender* service_;
    GatewayFn gateway_;
    WaitScopeFn wait_scope_;
};

}  // namespace corvale::core
