/*
 * Covers the byte counters of each tunnel kind and the helpers that probe a tunnel's path with
 * ICMP echo. Counters come from the interface's statistics files or from the output of wg, and
 * either may be absent. For the probe, gateways are read from the kernel's route table as plain
 * numbers with the first address byte on top, the same form in which the reply check takes its
 * target.
 */
#include "service/src/tunnels/traffic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "service/src/tunnels/openvpn_tunnel.hpp"
#include "service/src/tunnels/path_probe.hpp"
#include "service/src/tunnels/proxy_tunnel.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using testing::run_sync;

// Only the first line is read, and the two counters stand or fall separately: +7 and x give 7 and
// nothing. 18446744073709551615 is the largest 64-bit value; one more gives no value instead of
// wrapping.
TEST(Traffic, WgTransferFirstLine) {
    struct Case {
        const char* output;
        std::optional<std::uint64_t> in, out;
    } cases[] = {
        {"key\t1234\t5678\nkey2\t1\t2\n", 1234u, 5678u},
        {"key\t1234\t5678\r\n", 1234u, 5678u},
        {"key\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"key\t+7\tx\n", 7u, std::nullopt},
        {"key\t18446744073709551615\t18446744073709551616\n", 18446744073709551615u, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parse_wg_transfer(c.output);
        EXPECT_EQ(t.bytes_in, c.in) << c.output;
        EXPECT_EQ(t.bytes_out, c.out) << c.output;
    }
}

TEST(Traffic, PerTunnelKind) {
    testing::TempDir dir;
    ServicePaths paths = testing::paths_in(dir);
    std::string stats = paths.net_class_dir + "/corvale-tun/statistics";
    std::filesystem::create_directories(stats);
    testing::write_file(stats + "/rx_bytes", "100\n");
    testing::write_file(stats + "/tx_bytes", "42\n");
    auto timings = testing::quick_timings();
    testing::RecordingTools tools;
    RouteManager routes(tools);
    Resolver resolver(paths, tools);
    DriverContext context{paths, timings.tunnels, tools, routes, resolver, [] { return false; }};

    auto xray = run_sync(ProxyTunnel(context).traffic());
    EXPECT_EQ(xray.bytes_in, 100u);
    EXPECT_EQ(xray.bytes_out, 42u);
    auto ovpn = run_sync(OpenVpnTunnel(context).traffic());
    // The statistics files are still there, yet this driver reports neither counter.
    EXPECT_FALSE(ovpn.bytes_in || ovpn.bytes_out);
    // An empty log shows that neither driver so far ran a tool, which also lets the last check
    // expect the wg call alone.
    EXPECT_EQ(tools.log(), "");

    tools.on("wg show", {"key\t10\t20\n", "", 0});
    auto wg = run_sync(WireGuardTunnel(context).traffic());
    EXPECT_EQ(wg.bytes_in, 10u);
    EXPECT_EQ(wg.bytes_out, 20u);
    EXPECT_EQ(tools.log(), "wg show corvale0 transfer\n");
}

TEST(PathProbe, EchoReplyMatchesOnlyOurRequestFromItsTarget) {
    const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
    const auto request = icmp_echo_request(0x1234, 0x0042, payload);
    // Eight bytes of ICMP header and five of payload.
    ASSERT_EQ(request.size(), 13u);
    EXPECT_EQ(request[0], 8);
    // The reply as a raw socket reads it: an IPv4 header from 10.8.0.1, then the echo turned
    // into a reply (type 0, checksum moved by the 8 it lost).
    const auto reply = [&](std::uint8_t from_last, std::uint16_t id, std::vector<std::uint8_t> p) {
        auto icmp = icmp_echo_request(id, 0x0042, p);
        icmp[0] = 0;
        // The checksum is the complement of a sum in which the type is the high byte of the first
        // word. Taking 8 from the type therefore adds 0x0800 here, and a carry is folded back in:
        // 0xfa00 becomes 0x10200, then 0x0201.
        std::uint32_t sum = static_cast<std::uint32_t>(icmp[2] << 8 | icmp[3]) + 0x0800;
        sum = (sum & 0xffff) + (sum >> 16);
        icmp[2] = static_cast<std::uint8_t>(sum >> 8);
        icmp[3] = static_cast<std::uint8_t>(sum);
        // 0x45 means version 4 and a header of five 32-bit words, so the ICMP part starts at byte
        // 20. Byte 9 is the protocol, 1 for ICMP, and the source address begins at byte 12.
        std::vector<std::uint8_t> ip{0x45, 0, 0,  0, 0, 0,         0,  0, 64, 1,
                                     0,    0, 10, 8, 0, from_last, 10, 8, 0,  2};
        ip.insert(ip.end(), icmp.begin(), icmp.end());
        return ip;
    };
    const std::uint32_t gateway = 0x0a080001;
    EXPECT_TRUE(is_echo_reply(reply(1, 0x1234, payload), gateway, 0x1234, 0x0042, payload));
    EXPECT_FALSE(is_echo_reply(reply(9, 0x1234, payload), gateway, 0x1234, 0x0042, payload));
    EXPECT_FALSE(is_echo_reply(reply(1, 0x1235, payload), gateway, 0x1234, 0x0042, payload));
    EXPECT_FALSE(
        is_echo_reply(reply(1, 0x1234, {1, 2, 3, 4, 6}), gateway, 0x1234, 0x0042, payload));
    auto request_back = reply(1, 0x1234, payload);
    request_back[20] = 8;  // someone's echo request is no reply
    EXPECT_FALSE(is_echo_reply(request_back, gateway, 0x1234, 0x0042, payload));
    auto damaged = reply(1, 0x1234, payload);
    // Byte 22 is the high byte of the ICMP checksum, so one flipped bit there must be enough to
    // refuse the reply.
    damaged[22] ^= 1;
    EXPECT_FALSE(is_echo_reply(damaged, gateway, 0x1234, 0x0042, payload));
    auto cut = reply(1, 0x1234, payload);
    cut.pop_back();
    EXPECT_FALSE(is_echo_reply(cut, gateway, 0x1234, 0x0042, payload));
}

TEST(PathProbe, GatewaysOfTheTunnelsRoutesFromTheKernelTable) {
    // /proc/net/route on a little-endian machine: addresses as the number their bytes make.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "corvale-tun\t00000000\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
        "corvale-tun\t00000080\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
        "corvale-tun\t0000080A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "corvale-tun\t0000000A\t0500080A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "corvale-tun\t0000000B\tZZ00080A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "corvale-tun2\t00000000\t0900080A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    // The sample holds little-endian numbers, so its gateways would come out differently on a
    // big-endian machine; the empty results below do not depend on that.
    if (std::endian::native == std::endian::little) {
        EXPECT_EQ(route_gateways(table, "corvale-tun"),
                  (std::vector<std::uint32_t>{0x0a080001, 0x0a080005}));
    }
    EXPECT_TRUE(route_gateways(table, "corvale0").empty());
    EXPECT_TRUE(route_gateways("", "corvale-tun").empty());
}

}  // namespace
}  // namespace corvale::service
