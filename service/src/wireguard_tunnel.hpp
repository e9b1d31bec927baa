// WireGuard driver: wg-quick brings corvale0 up, the first handshake proves it works.
#pragma once

#include <string>
#include <string_view>

#include "common/names.hpp"
#include "service/src/tunnel_driver.hpp"

namespace corvale::service {

// Whether `wg show corvale0 latest-handshakes` reports a handshake with some peer.
bool has_handshake(std::string_view wg_output);

class WireGuardTunnel : public TunnelDriver {
  public:
    using TunnelDriver::TunnelDriver;

    // `config` has passed the screen.
    boost::asio::awaitable<UpResult> up(const std::string& config);
    boost::asio::awaitable<UpResult> bring_up(const ipc::ServiceCommand& request) override;
    boost::asio::awaitable<void> down() override;
    std::optional<std::string> alive() override;
    boost::asio::awaitable<void> clean_stale() override;
};

}  // namespace corvale::service
