// WireGuard driver: wg-quick brings corvale0 up, the first handshake proves it works.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// What `wg show corvale0 latest-handshakes` and `wg show corvale0 transfer` show of the peers:
// the newest handshake (seconds since the epoch, 0 for none) and the bytes received from them.
// Only a peer that holds the keys makes either move; its keepalives count in the bytes.
struct PeerProof {
    std::optional<std::int64_t> handshake;
    std::optional<std::uint64_t> received;
};
std::optional<std::int64_t> newest_handshake(std::string_view wg_output);
std::optional<std::uint64_t> bytes_received(std::string_view wg_transfer_output);

// Judges a WireGuard path by the protocol's own timers, from the looks taken while packets go in
// unanswered. A peer that gets our data answers within KEEPALIVE_TIMEOUT (10 s), with a keepalive
// if it has nothing else to send; without one by KEEPALIVE_TIMEOUT + REKEY_TIMEOUT WireGuard starts
// a handshake itself, which a working path completes within another REKEY_TIMEOUT (5 s). So
// 20 s of sending with nothing from the peer, or 10 s with a handshake older than
// REJECT_AFTER_TIME (180 s, when no key is left to carry anything), is a dead path.
class HandshakeWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kAnswerWindow{20};
    static constexpr std::chrono::seconds kRetryWindow{10};
    static constexpr std::int64_t kRejectAfterSeconds = 180;

    // `epoch_now` is the wall clock the handshake times are read against.
    PathEvidence look(const PeerProof& proof, Clock::time_point now, std::int64_t epoch_now);
    void forget() { since_.reset(); }

  private:
    PeerProof last_;
    std::optional<Clock::time_point> since_;  // when the peer last showed itself, or we began
};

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
    // The peer's handshakes and the bytes it sends, against WireGuard's timers.
    boost::asio::awaitable<PathEvidence> evidence(
        std::chrono::steady_clock::time_point now) override;
    void forget_evidence() override { handshakes_.forget(); }
    std::string_view interface_name() const override { return names::kWireGuardInterface; }

  private:
    boost::asio::awaitable<void> wg_quick_down(std::string path);

    std::optional<LinkSnapshot> up_;  // corvale0 as the kernel showed it once up
    HandshakeWatch handshakes_;
};

}  // namespace corvale::service
