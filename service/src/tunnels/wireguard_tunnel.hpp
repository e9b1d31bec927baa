// WireGuard driver: wg-quick brings corvale0 up, the first handshake proves it works.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"
#include "common/wireguard_config.hpp"
#include "service/src/tunnels/kernel_link.hpp"
#include "service/src/tunnels/tunnel_driver.hpp"

namespace corvale::service {

// Whether `wg show corvale0 latest-handshakes` reports a handshake with some peer.
bool has_handshake(std::string_view wg_output);

struct PeerEndpoint {
    std::string public_key;
    std::string endpoint;
    bool operator==(const PeerEndpoint&) const = default;
};
// The peers of `wg show corvale0 endpoints` that have an endpoint, each as wg prints it.
std::vector<PeerEndpoint> parse_peer_endpoints(std::string_view wg_output);

// The servers of every peer's Endpoint; the refusal when one cannot be let out by address.
std::optional<std::string> wireguard_servers(const readers::WireGuardConfig& read,
                                             std::vector<ServerName>& servers);

class WireGuardTunnel : public TunnelDriver {
  public:
    using TunnelDriver::TunnelDriver;

    // `read` has passed the screen.
    boost::asio::awaitable<UpResult> up(const readers::WireGuardConfig& read);
    TunnelPlan admit(const ipc::ServiceCommand& request) override;
    boost::asio::awaitable<UpResult> bring_up(TunnelPlan plan) override;
    // The first peer's endpoint as wg shows it: WireGuard follows a server that roams.
    boost::asio::awaitable<std::optional<ServerAddress>> server_in_use() override;
    boost::asio::awaitable<void> down() override;
    boost::asio::awaitable<std::optional<std::string>> alive() override;
    boost::asio::awaitable<void> clean_stale() override;
    std::optional<PacketCounts> packets() override;
    // The peer's transfer counters as `wg show` gives them.
    boost::asio::awaitable<TrafficCounters> traffic() override;
    // WireGuard roams by itself, but keeps sending from the address it last used until a new
    // handshake is overdue (some 15 s). Setting each peer's endpoint again forgets that address
    // now, so the next packet leaves from the new uplink and the server follows it.
    boost::asio::awaitable<bool> follow_network() override;
    std::string_view interface_name() const override { return names::kWireGuardInterface; }

  private:
    boost::asio::awaitable<void> wg_quick_down(std::string path);

    std::optional<LinkSnapshot> up_;  // corvale0 as the kernel showed it once up
};

}  // namespace corvale::service
