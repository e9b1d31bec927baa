// OpenVPN driver: the argument vector and the management-interface state query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/src/tunnel_driver.hpp"

namespace corvale::service {

// Arguments after the program path. The server's pushed DNS options reach us only through the
// log openvpn keeps for its management interface, at verbosity 3 and up: a configuration that
// asks for less (openvpn's default is 1) is run at 3.
std::vector<std::string> openvpn_arguments(const std::string& config_path,
                                           const std::string& password_path,
                                           std::string_view config);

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
    std::string log;  // once connected: the answer to "log all"
};

// One fresh connection to 127.0.0.1: password, "state", answer; once connected also "log all".
// Never throws.
boost::asio::awaitable<ManagementAnswer> query_management(std::string password,
                                                          ManagementEndpoint endpoint);

class OpenVpnTunnel : public TunnelDriver {
  public:
    OpenVpnTunnel(DriverContext context, std::string password)
        : TunnelDriver(std::move(context)), password_(std::move(password)) {}

    // `config` has passed the screen.
    boost::asio::awaitable<UpResult> up(const std::string& config);
    boost::asio::awaitable<void> down() override;
    std::optional<std::string> alive() override;
    boost::asio::awaitable<void> clean_stale() override;

  private:
    std::string password_;
};

}  // namespace corvale::service
