// WireGuard driver: configuration screening, the server's port and the handshake check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

// The server port of a configuration's first Endpoint line.
std::optional<std::uint16_t> wireguard_endpoint_port(std::string_view config);

// The first directive (key as written) that would make wg-quick run commands, rewrite the
// file or change its routing table.
std::optional<std::string> forbidden_wireguard_directive(std::string_view config);

// Whether `wg show corvale0 latest-handshakes` reports a handshake with some peer.
bool has_handshake(std::string_view wg_output);

}  // namespace corvale::service
