// The readers both programs share, on the texts where the client and the daemon once read
// differently; each reader's full table is with the screen tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/default_gateway.hpp"
#include "common/openvpn_config.hpp"
#include "common/wireguard_config.hpp"

namespace corvale::readers {
namespace {

TEST(Readers, EndpointPorts) {
    struct Case {
        std::string config;
        std::optional<std::uint16_t> wg, ovpn;
    };
    const std::vector<Case> cases = {
        {"[Peer]\nEndpoint = 1.2.3.4:51821\n", 51821, std::nullopt},
        {"[Peer]\n  endpoint=[2001:db8::1]:51821  \nEndpoint = x:9\n", 51821, std::nullopt},
        {"Endpoint = host:+443\n", 443, std::nullopt},
        {"Endpoint = host:70000\nEndpoint = host:1\n", std::nullopt, std::nullopt},
        {"[Peer]\nPublicKey = k\n", std::nullopt, std::nullopt},
        // a bare number names no port; only the first Endpoint line counts, even without '='
        {"Endpoint = 51821\n", std::nullopt, std::nullopt},
        {"Endpoint 1.2.3.4:5\nEndpoint = h:6\n", std::nullopt, std::nullopt},
        {"client\nremote vpn.example 1194 udp\nremote b 443\n", std::nullopt, 1194},
        {"remote\tvpn.example\t+1195\n", std::nullopt, 1195},
        {"remote vpn.example\nremote b 443\n", std::nullopt, std::nullopt},
        {"remote-random\nremote a 80\n", std::nullopt, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(read_wireguard_config(c.config).endpoint_port, c.wg);
        EXPECT_EQ(read_openvpn_config(c.config).endpoint_port, c.ovpn);
    }
}

// The host comes from the same line as the port, so the two always name one endpoint.
TEST(Readers, EndpointHosts) {
    struct Case {
        std::string config;
        std::optional<std::string> wg, ovpn;
    };
    const std::vector<Case> cases = {
        {"[Peer]\nEndpoint = 203.0.113.5:51820\nEndpoint = 1.1.1.1:1\n", "203.0.113.5", {}},
        {"  endpoint=[2001:db8::1]:51821  \n", "[2001:db8::1]", {}},
        {"Endpoint = vpn.example.com:x\n", "vpn.example.com", {}},
        {"Endpoint = vpn.example.com\nEndpoint = 1.1.1.1:1\n", {}, {}},
        {"Endpoint = :51820\n", {}, {}},
        {"client\nremote 203.0.113.7 1195 udp\nremote b 443\n", {}, "203.0.113.7"},
        {"remote\tvpn.example\n", {}, "vpn.example"},
        {"remote-random\nremote\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(read_wireguard_config(c.config).endpoint_host, c.wg);
        EXPECT_EQ(read_openvpn_config(c.config).endpoint_host, c.ovpn);
        EXPECT_EQ(openvpn_endpoint(c.config).host, c.ovpn);
    }
}

TEST(Readers, DefaultGateway) {
    struct Case {
        const char* output;
        std::optional<std::string> gateway;
    } cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1"},
        {"default via 10.0.0.1 dev eth0 proto dhcp metric 100\ndefault via 10.0.0.2 dev eth1\n",
         "10.0.0.1"},
        {"", std::nullopt},
        {"default dev tun0\n", std::nullopt},
        {"default dev wg0 scope link\ndefault via 10.1.1.1 dev eth0\n", "10.1.1.1"},
        // a line that ends at "via" is malformed: no later line is taken instead
        {"default via\n", std::nullopt},
        {"default dev eth0 via\ndefault via 10.1.1.1 dev eth0\n", std::nullopt},
        {"default   via\t172.16.0.1  dev eth1", "172.16.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_default_gateway(c.output), c.gateway) << c.output;
}

// The daemon hands each program the addresses it let out; every other byte stays as written.
TEST(Readers, ServerNamesReplacedByTheirAddresses) {
    auto wg_address = [](const std::string& host) -> std::optional<std::string> {
        if (host == "vpn.example") return "203.0.113.5";
        return std::nullopt;
    };
    const std::string wg =
        "[Interface]\nPrivateKey = k\n# Endpoint = vpn.example:1\n[Peer]\nEndpoint = "
        "vpn.example:51820 # c\r\n[Peer]\nendpoint=other.example:2\n";
    const std::string wg_done = with_endpoint_addresses(wg, wg_address);
    EXPECT_EQ(wg_done,
              "[Interface]\nPrivateKey = k\n# Endpoint = vpn.example:1\n[Peer]\nEndpoint = "
              "203.0.113.5:51820\n[Peer]\nendpoint=other.example:2\n");
    // What was written is still the same configuration to the screen.
    EXPECT_FALSE(read_wireguard_config(wg_done).error);
    EXPECT_EQ(read_wireguard_config(wg_done).peer_endpoints.front(),
              (WireGuardEndpoint{"203.0.113.5", 51820}));

    auto ovpn_addresses = [](const std::string& host) -> std::vector<std::string> {
        if (host == "vpn.example") return {"203.0.113.5", "203.0.113.6"};
        if (host == "proxy.example") return {"198.51.100.1", "198.51.100.2"};
        return {};
    };
    const std::string ovpn =
        "client\nremote vpn.example 1194 udp # near\nremote 192.0.2.1\n<ca>\nremote "
        "vpn.example\n</ca>\n<connection>\nremote vpn.example 443 tcp\n</connection>\n"
        "http-proxy proxy.example 3128 auto\n";
    const std::string ovpn_done = with_remote_addresses(ovpn, ovpn_addresses);
    EXPECT_EQ(ovpn_done,
              "client\nremote 203.0.113.5 1194 udp\nremote 203.0.113.6 1194 udp\nremote "
              "192.0.2.1\n<ca>\nremote vpn.example\n</ca>\n<connection>\nremote 203.0.113.5 443 "
              "tcp\n</connection>\nhttp-proxy 198.51.100.1 3128 auto\n");
}

}  // namespace
}  // namespace corvale::readers
