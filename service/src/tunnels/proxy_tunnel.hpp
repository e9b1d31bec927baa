// Xray-core and sing-box driver: the proxy server's address and the start of both programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/names.hpp"
#include "service/src/screens/proxy_screen.hpp"
#include "service/src/tunnels/kernel_link.hpp"
#include "service/src/tunnels/supervised_program.hpp"
#include "service/src/tunnels/tunnel_driver.hpp"

namespace corvale::service {

// IPv4 text of the proxy server: a dotted quad as written, else the first IPv4 address the
// system resolver gives for the name.
// Asked on the event loop through Asio's resolver.
boost::asio::awaitable<std::optional<std::string>> resolve_endpoint_ipv4(std::string host);

// The same for the first server of an Xray-core document.
boost::asio::awaitable<std::optional<std::string>> xray_endpoint_address(std::string xray_json);

// How each of the two programs is run and found again after a crash.
ProgramSpec xray_spec(const ServicePaths& paths);
ProgramSpec singbox_spec(const ServicePaths& paths, const TunnelTimings& timings);

// Xray-core offers SOCKS on loopback, sing-box turns corvale-tun into that proxy.
class ProxyTunnel : public TunnelDriver {
  public:
    explicit ProxyTunnel(DriverContext context);

    // `doc` is the screened Xray-core document; `admit` screened the sing-box one beside it.
    // The route around the tunnel goes to `server_address`, else to what the name resolves to.
    boost::asio::awaitable<UpResult> up(const XrayDocument& doc, const std::string& xray_json,
                                        const std::string& singbox_json,
                                        std::optional<std::string> server_address = std::nullopt);
    TunnelPlan admit(const ipc::ServiceCommand& request) override;
    boost::asio::awaitable<UpResult> bring_up(TunnelPlan plan) override;
    boost::asio::awaitable<void> down() override;
    boost::asio::awaitable<void> sweep() override;
    boost::asio::awaitable<std::optional<std::string>> alive() override;
    boost::asio::awaitable<void> clean_stale() override;
    // The bytes through corvale-tun.
    boost::asio::awaitable<TrafficCounters> traffic() override;
    std::string_view interface_name() const override { return names::kTunInterface; }
    // sing-box marks what its routing sends direct.
    bool marks_split_traffic() const override { return true; }

    SupervisedProgram& xray() { return xray_; }
    SupervisedProgram& singbox() { return singbox_; }

  private:
    bool tun_exists() const;
    boost::asio::awaitable<void> add_endpoint_route(std::optional<std::string> address);

    SupervisedProgram xray_;
    SupervisedProgram singbox_;
    struct Admitted {
        XrayDocument doc;
        std::string xray_json;
        std::string singbox_json;
    };
    std::optional<std::string> endpoint_route_;  // the server's host route this connect added
    std::optional<LinkSnapshot> up_;             // corvale-tun as the kernel showed it once up
};

}  // namespace corvale::service
