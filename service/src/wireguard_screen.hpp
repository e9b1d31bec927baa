// WireGuard configuration screen: reads the text the way wg-quick's bash does, so that the keys
// checked here are the keys wg-quick and `wg setconf` act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

// The server port of a configuration's first Endpoint line.
std::optional<std::uint16_t> wireguard_endpoint_port(std::string_view config);

// The refusal text for a configuration root must not hand to wg-quick: bytes bash would drop or
// misread, a key outside what wg-quick and `wg setconf` know (hooks, Table and SaveConfig among
// them), or a value wg-quick would expand as a file pattern.
std::optional<std::string> wireguard_config_error(std::string_view config);

}  // namespace corvale::service
