// Every tunnel kind, one driver each: the controller loops over them and names none.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "common/ipc.hpp"
#include "service/src/tunnels/tunnel_driver.hpp"

namespace corvale::service {

// Indexed by ipc::VpnProtocol.
using TunnelDrivers = std::array<std::unique_ptr<TunnelDriver>, 3>;
TunnelDrivers make_tunnel_drivers(const DriverContext& context);

// The kind a connect command asks for; nothing for every other command.
std::optional<ipc::VpnProtocol> requested_protocol(const ipc::ServiceCommand& command);

}  // namespace corvale::service
