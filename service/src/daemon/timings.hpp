// The controller's own waits, and every component's timings as the daemon hands them out.
// Defaults are the production values; tests use shorter ones.
#pragma once

#include <chrono>
#include <vector>

#include "service/src/daemon/socket_server_timings.hpp"
#include "service/src/tunnels/tunnel_timings.hpp"

namespace corvale::service {

// The controller: the connect rate limit, the teardown, and watching a connected tunnel and the
// uplink, reconnecting when they fail.
struct SupervisorTimings {
    std::chrono::milliseconds rate_limit{5000};
    std::chrono::milliseconds disconnect_pause{300};
    // How often a connected tunnel is checked for a dead program or a vanished interface.
    std::chrono::milliseconds liveness_poll{1000};
    // Pauses before each attempt to bring a lost tunnel back; the last one repeats.
    std::vector<std::chrono::milliseconds> reconnect_delays{
        std::chrono::milliseconds(0),    std::chrono::milliseconds(1000),
        std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
        std::chrono::milliseconds(8000), std::chrono::milliseconds(16000),
        std::chrono::milliseconds(30000)};
    double reconnect_jitter = 0.2;
    // How long the kernel's link, address and route messages must pause before the uplink is
    // looked at: a new network arrives as a burst of them.
    std::chrono::milliseconds network_settle{300};
    // Packets sent into a tunnel with nothing coming back for this long: the tunnel's own
    // evidence is asked at every liveness_poll from then on, and decides.
    std::chrono::milliseconds silence_limit{3000};
    // Then it has this long to come back by itself before it is rebuilt.
    std::chrono::milliseconds silence_grace{2000};
    // Where the kernel's process events are refused, how often every process is looked at for a
    // program to keep outside the tunnel.
    std::chrono::milliseconds app_scan{200};
};

struct ServiceTimings {
    SupervisorTimings supervisor;
    TunnelTimings tunnels;
    ServerTimings server;
};

}  // namespace corvale::service
