// The socket server's limits. Defaults are the production values; tests use shorter ones.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvale::service {

struct ServerTimings {
    std::chrono::milliseconds connection_deadline{120000};
    // Clients served at once; each may hold up to 1 MiB of unread request.
    std::size_t max_clients = 64;
    std::chrono::milliseconds accept_retry{1000};
    // After a reply, how long a connection keeps reading without waiting on the event loop: a
    // client that keeps its connection open sends its next frame within microseconds, and
    // catching it here saves a sleep and wake-up of the daemon, which cost more than a Ping.
    std::chrono::microseconds next_frame_spin{20};
};

}  // namespace corvale::service
