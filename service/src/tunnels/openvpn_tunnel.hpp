// OpenVPN driver: openvpn in its own process group, up once the management interface says so.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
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
    // An echo of our own through corvale-tun to the tunnel's gateways and DNS servers; only a
    // tunnel whose targets answered once can be judged by their silence.
    boost::asio::awaitable<void> begin_evidence() override;
    boost::asio::awaitable<PathEvidence> evidence(
        std::chrono::steady_clock::time_point now) override;
    void forget_evidence() override { probes_missed_ = 0; }
    std::string_view interface_name() const override { return names::kTunInterface; }

    SupervisedProgram& program() { return openvpn_; }

  private:
    // Nothing when there is nothing to probe or no probe could be sent.
    boost::asio::awaitable<std::optional<bool>> probe();

    struct Admitted {
        std::string config;
        readers::OpenVpnConfig read;
    };
    SupervisedProgram openvpn_;
    bool probes_answered_ = false;  // in this tunnel's life
    int probes_missed_ = 0;         // in a row
};

}  // namespace corvale::service
