// OpenVPN driver: the argument vector and the management-interface state query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::service {

// Arguments after the program path.
std::vector<std::string> openvpn_arguments(const std::string& config_path,
                                           const std::string& password_path);

// Whether the answer to "state" says the tunnel is up.
bool management_reports_connected(std::string_view answer);

struct ManagementEndpoint {
    std::uint16_t port = 7505;
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds read_timeout{1000};
};

struct ManagementAnswer {
    bool logged_in = false;  // the interface accepted our password, so openvpn has read mgmt.pw
    bool connected = false;
};

// One fresh connection to 127.0.0.1: password, "state", answer. Never throws.
boost::asio::awaitable<ManagementAnswer> query_management(std::string password,
                                                          ManagementEndpoint endpoint);

// Where the driver looks for openvpn. Empty (the default) means the fixed system locations;
// tests point it at a stand-in.
std::vector<std::string>& openvpn_program_override();

}  // namespace corvale::service
