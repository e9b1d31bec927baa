/*
 * Builds one driver for each VPN protocol and maps a connect command to its protocol. The two
 * functions share the enum, whose values index the driver array, so those values must stay below
 * the array's size of 3, and a new kind needs a change in both.
 */
#include "service/src/tunnels/tunnel_kinds.hpp"

#include "service/src/tunnels/openvpn_tunnel.hpp"
#include "service/src/tunnels/proxy_tunnel.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"

namespace corvale::service {

TunnelDrivers make_tunnel_drivers(const DriverContext& context) {
    TunnelDrivers drivers;
    // Slots are chosen by enumerator, not by position, so they stay right if the enumerators are
    // reordered.
    drivers[static_cast<std::size_t>(ipc::VpnProtocol::WireGuard)] =
        std::make_unique<WireGuardTunnel>(context);
    drivers[static_cast<std::size_t>(ipc::VpnProtocol::OpenVpn)] =
        std::make_unique<OpenVpnTunnel>(context);
    drivers[static_cast<std::size_t>(ipc::VpnProtocol::Xray)] =
        std::make_unique<ProxyTunnel>(context);
    return drivers;
}

std::optional<ipc::VpnProtocol> requested_protocol(const ipc::ServiceCommand& command) {
    using namespace ipc::cmd;
    if (std::holds_alternative<ConnectWireGuard>(command)) return ipc::VpnProtocol::WireGuard;
    if (std::holds_alternative<ConnectOpenVpn>(command)) return ipc::VpnProtocol::OpenVpn;
    if (std::holds_alternative<ConnectXray>(command)) return ipc::VpnProtocol::Xray;
    return std::nullopt;
}

}  // namespace corvale::service
