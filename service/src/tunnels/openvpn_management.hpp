// OpenVPN's management interface as the daemon uses it: one short connection per look.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace corvale::service {

// Whether the answer to "state" says the tunnel is up.
bool management_reports_connected(std::string_view answer);

struct ManagementEndpoint {
    std::string socket_path;
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds read_timeout{1000};
};

struct ManagementAnswer {
    bool logged_in = false;  // the interface accepted our password, so openvpn has read mgmt.pw
    bool connected = false;
    std::string log;  // once connected: the answer to "log all"
};

// One fresh connection to the management socket: password, "state", answer; once connected also
// "log all". Never throws.
boost::asio::awaitable<ManagementAnswer> query_management(std::string password,
                                                          ManagementEndpoint endpoint);

}  // namespace corvale::service
