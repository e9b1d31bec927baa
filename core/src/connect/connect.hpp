// The connect operation on top of the catalog and configuration code: server choice, the routes
// that keep the backend and the server outside the tunnel, the daemon command for each protocol,
// and the manager's view of the tunnel.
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

// Addresses to route around the tunnel: API hosts, the server, and for full tunnels two
// well-known resolvers; no repeats.
std::vector<std::string> connect_bypass_list(std::vector<std::string> api_addresses,
                                             const Server& server, TunnelProtocol protocol);

struct ConnectCommand {
    ipc::ServiceCommand command;
    std::uint16_t port = 0;
};
// The daemon command for the configuration record and the port the tunnel will use.
Result<ConnectCommand> build_connect_command(const Server& server, const VpnConfigResponse& config,
                                             TunnelProtocol protocol,
                                             const std::optional<vpn::SplitTunnel>& split);

// What "EnableKillSwitch" asks for once a connect succeeded: the server's address; the port the
// connect left, else 51820 for WireGuard and 443 for the rest; the protocol's interface; the API
// addresses followed by the user's bypass address; the sing-box mark only for a proxy tunnel
// whose split-tunnel request has apps.
ipc::cmd::EnableKillSwitch kill_switch_request(const std::string& server_ip,
                                               TunnelProtocol protocol,
                                               std::optional<std::uint16_t> tunnel_port,
                                               std::vector<std::string> api_addresses,
                                               const std::optional<std::string>& bypass,
                                               const std::optional<vpn::SplitTunnel>& split);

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

    Result<void> connect(const std::string& server_id, TunnelProtocol protocol,
                         const std::optional<vpn::SplitTunnel>& split) const;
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
