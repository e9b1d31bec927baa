// OpenVPN driver: openvpn in its own process group, up once the management interface says so.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/names.hpp"
#include "common/openvpn_config.hpp"
#include "service/src/tunnels/kernel_link.hpp"
#include "service/src/tunnels/openvpn_management.hpp"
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
    boost::asio::awaitable<std::optional<std::string>> alive() override;
    boost::asio::awaitable<void> clean_stale() override;
    std::optional<PacketCounts> packets() override;
    // An echo of our own through corvale-tun to the tunnel's gateways and DNS servers; only a
    // tunnel whose targets answered once can be judged by their silence.
    boost::asio::awaitable<void> begin_evidence() override;
    boost::asio::awaitable<PathEvidence> evidence(
        std::chrono::steady_clock::time_point now) override;
    void forget_evidence() override { probes_missed_ = 0; }
    std::string_view interface_name() const override { return names::kTunInterface; }

    // The server address (IPv4, host order) and port openvpn says it talks to, while connected.
    boost::asio::awaitable<std::optional<std::pair<std::uint32_t, std::uint16_t>>> remote_in_use();
    // The remote openvpn reports it talks to, with the transport the plan gave that address and
    // port (both when the plan did not name it).
    boost::asio::awaitable<std::optional<ServerAddress>> server_in_use() override;

    SupervisedProgram& program() { return openvpn_; }

  private:
    // Nothing when there is nothing to probe or no probe could be sent.
    boost::asio::awaitable<std::optional<bool>> probe();

    struct Admitted {
        std::string config;
        readers::OpenVpnConfig read;
    };
    // corvale-tun as the kernel shows it, or why it falls short of a tunnel with `addresses`.
    boost::asio::awaitable<std::expected<LinkSnapshot, std::string>> kernel_tunnel(
        std::vector<std::string> addresses);
    // The pushed DNS servers the kernel routes through the tunnel; the others are logged.
    boost::asio::awaitable<std::vector<std::string>> servers_in_tunnel(
        std::vector<std::string> servers);
    ManagementEndpoint management_endpoint() const;
    // openvpn's state as it last told it on the kept management connection (opened again when
    // openvpn dropped it); nothing when it cannot be asked.
    boost::asio::awaitable<std::optional<OpenVpnState>> current_state();

    SupervisedProgram openvpn_;
    std::vector<ServerAddress> planned_;  // what the last bring_up let out
    std::string password_;                // of the running openvpn's management interface
    std::optional<LinkSnapshot> up_;      // what the kernel showed as it came up
    // The connect's management connection, kept: openvpn pushes its state changes on it, and
    // looks at it cost openvpn no log lines.
    std::optional<ManagementSession> watch_;
    std::optional<OpenVpnState> state_;  // the last record on `watch_`
    bool probes_answered_ = false;       // in this tunnel's life
    int probes_missed_ = 0;              // in a row
};

}  // namespace corvale::service
