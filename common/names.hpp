// Names and numbers the daemon and the client must agree on.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvale::names {

// The WireGuard interface, and the TUN interface sing-box creates for the proxy tunnels.
inline constexpr std::string_view kWireGuardInterface = "corvale0";
inline constexpr std::string_view kTunInterface = "corvale-tun";

// sing-box marks the packets it sends itself with this; the kill switch lets them out.
inline constexpr std::uint32_t kSingboxMark = 0x5a4d5354;

// The daemon's own probes through the tunnel carry this. A packet its program marked keeps the
// routes its program chose: marking every program but the named ones passes them by.
inline constexpr std::uint32_t kProbeMark = 0x5a4d5350;

// Xray-core's local SOCKS port: the client's documents name it, the daemon waits for it.
inline constexpr std::uint16_t kSocksPort = 10808;

// The daemon's socket, and its state directory with the token file the client reads.
inline constexpr std::string_view kSocketPath = "/run/corvale.sock";
inline constexpr std::string_view kStateDir = "/var/lib/corvale";
inline constexpr std::string_view kTokenFileName = "ipc_token";

// Who may change the VPN: root and the members of this group, when the machine has it. Any other
// user is answered with kPermissionDenied; the client recognises it to print how to join.
inline constexpr std::string_view kControlGroup = "corvale";
inline constexpr std::string_view kPermissionDenied =
    "Permission denied: only root and members of the group 'corvale' may change the VPN";

}  // namespace corvale::names
