// An ICMP echo the daemon sends itself through a tunnel's interface, to the tunnel's gateway or
// DNS server: only a reply that comes back in by that interface counts, so no other local user
// can answer for the tunnel (a forged packet from this machine arrives by loopback, and the
// identifier and payload are drawn afresh for every probe).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::service {

// An echo request (type 8) with its checksum.
std::vector<std::uint8_t> icmp_echo_request(std::uint16_t id, std::uint16_t sequence,
                                            std::span<const std::uint8_t> payload);
// Whether `packet`, as a raw ICMP socket reads it (IPv4 header first), is the echo reply from
// `from` (host order) to the request made of `id`, `sequence` and `payload`.
bool is_echo_reply(std::span<const std::uint8_t> packet, std::uint32_t from, std::uint16_t id,
                   std::uint16_t sequence, std::span<const std::uint8_t> payload);

// The gateways of the IPv4 routes that leave by `ifname`, from the kernel's /proc/net/route,
// in the table's order, each once (host order).
std::vector<std::uint32_t> route_gateways(std::string_view proc_net_route, std::string_view ifname);

// Sends one echo to each of `targets` (host order) out of `ifname` and waits up to `timeout` for
// a reply to any of them: true when one came back, false when none did, an error when no probe
// could be sent.
boost::asio::awaitable<std::expected<bool, std::string>> probe_through(
    std::string ifname, std::vector<std::uint32_t> targets, std::chrono::milliseconds timeout);

}  // namespace corvale::service
