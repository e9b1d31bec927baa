// Byte counters of the tunnel that is up, read afresh for every status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipc.hpp"

namespace corvale::service {

struct TrafficCounters {
    std::optional<std::uint64_t> bytes_in;
    std::optional<std::uint64_t> bytes_out;
};

std::optional<std::uint64_t> parse_counter(std::string_view text);
// First peer line of `wg show corvale0 transfer`.
TrafficCounters parse_wg_transfer(std::string_view output);

// `net_class_dir` is where the kernel lists interfaces (ServicePaths::net_class_dir).
TrafficCounters read_traffic(ipc::VpnState state, std::optional<ipc::VpnProtocol> protocol,
                             const std::string& net_class_dir);

}  // namespace corvale::service
