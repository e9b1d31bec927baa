// Counters of the tunnel that is up, read afresh for every look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

struct TrafficCounters {
    std::optional<std::uint64_t> bytes_in;
    std::optional<std::uint64_t> bytes_out;
};

std::optional<std::uint64_t> parse_counter(std::string_view text);
// First peer line of `wg show corvale0 transfer`.
TrafficCounters parse_wg_transfer(std::string_view output);

// Packets through an interface, as the kernel counts them: for WireGuard only what passes the
// tunnel, never its keepalives or handshakes.
struct PacketCounts {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    bool operator==(const PacketCounts&) const = default;
};
std::optional<PacketCounts> read_packet_counts(const std::string& net_class_dir,
                                               std::string_view ifname);

// Bytes through an interface, as the kernel counts them; `net_class_dir` is where the kernel
// lists interfaces (ServicePaths::net_class_dir).
TrafficCounters read_byte_counts(const std::string& net_class_dir, std::string_view ifname);

}  // namespace corvale::service
