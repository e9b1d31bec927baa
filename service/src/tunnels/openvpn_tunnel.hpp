// OpenVPN driver: the argument vector and the management-interface state query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/openvpn_config.hpp"
#include "service/src/tunnels/tunnel_driver.hpp"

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

class OpenVpnTunnel : public TunnelDriver {
  public:
    explicit OpenVpnTunnel(DriverContext context) : TunnelDriver(std::move(context)) {}

    // `config` is the text `read` was read from, and `read` admitted it.
    boost::asio::awaitable<UpResult> up(const std::string& config,
                                        const readers::OpenVpnConfig& read);
    boost::asio::awaitable<UpResult> bring_up(const ipc::ServiceCommand& request) override;
    boost::asio::awaitable<void> down() override;
    std::optional<std::string> alive() override;
    boost::asio::awaitable<void> clean_stale() override;
    std::optional<PacketCounts> packets() override;
};

}  // namespace corvale::service
