// WireGuard driver: the handshake check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

// Whether `wg show corvale0 latest-handshakes` reports a handshake with some peer.
bool has_handshake(std::string_view wg_output);

}  // namespace corvale::service
