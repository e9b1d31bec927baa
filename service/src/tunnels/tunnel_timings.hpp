// How long the tunnel drivers wait for their programs and how often they look. Defaults are the
// production values; tests use shorter ones.
#pragma once

#include <chrono>

namespace corvale::service {

struct TunnelTimings {
    std::chrono::milliseconds tunnel_poll{500};  // WireGuard handshake, OpenVPN state, sing-box TUN
    int wireguard_polls = 50;
    int openvpn_polls = 60;
    std::chrono::milliseconds management_timeout{500};
    std::chrono::milliseconds socks_poll{150};
    int socks_polls = 40;
    int tun_polls = 40;
    std::chrono::milliseconds singbox_term_grace{2000};
    std::chrono::milliseconds singbox_poll{100};
    // A probe of our own through the tunnel waits this long for its answer; this many unanswered
    // in a row, from targets that answered before, are a dead path.
    std::chrono::milliseconds probe_timeout{1000};
    int probe_misses = 3;

    // How long each driver waits for its tunnel, as its failure message says.
    std::chrono::milliseconds wireguard_wait() const { return tunnel_poll * wireguard_polls; }
    std::chrono::milliseconds openvpn_wait() const { return tunnel_poll * openvpn_polls; }
    std::chrono::milliseconds tun_wait() const { return tunnel_poll * tun_polls; }
};

}  // namespace corvale::service
