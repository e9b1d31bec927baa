// OpenVPN driver: openvpn in its own process group, up once the management interface says so.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/names.hpp"
#include "common/openvpn_config.hpp"
#include "service/src/tunnels/supervised_program.hpp"
#include "service/src/tunnels/tunnel_driver.hpp"

namespace corvale::service {

// How openvpn is run and found again after a crash.
ProgramSpec openvpn_spec(const ServicePaths& paths);

class OpenVpnTunnel : public TunnelDriver {
  public:
    explicit OpenVpnTunnel(DriverContext context);

    // `config` is the text `read` was read from, and `read` admitted it.
    boost::asio::awaitable<UpResult> up(const std::string& config,
                                        const readers::OpenVpnConfig& read);
    TunnelPlan admit(const ipc::ServiceCommand& request) override;
    boost::asio::awaitable<UpResult> bring_up(TunnelPlan plan) override;
    boost::asio::awaitable<void> down() override;
    std::optional<std::string> alive() override;
    boost::asio::awaitable<void> clean_stale() override;
    std::optional<PacketCounts> packets() override;
    std::string_view interface_name() const override { return names::kTunInterface; }

    SupervisedProgram& program() { return openvpn_; }

  private:
    struct Admitted {
        std::string config;
        readers::OpenVpnConfig read;
    };
    SupervisedProgram openvpn_;
};

}  // namespace corvale::service
