/*
 * Checks where each kind of tunnel gets its byte counts. The WireGuard tunnel runs wg and hands
 * the text to parse_wg_transfer, the proxy tunnel reads the interface's statistics files, and the
 * OpenVPN tunnel reports nothing. Counts are optional, which keeps an unknown count apart from
 * zero.
 */
#include "service/src/tunnels/traffic.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/src/tunnels/openvpn_tunnel.hpp"
#include "service/src/tunnels/proxy_tunnel.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using testing::run_sync;

// Only the first line counts, and its two columns are parsed apart: "+7" and "x" give 7 and
// nothing. 18446744073709551615 is the largest 64-bit value; one more gives no count instead of
// wrapping to 0.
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
    testing::FakeTools tools;
    RouteManager routes(system_tools());
    Resolver resolver(paths, system_tools());
    DriverContext context{paths, timings, system_tools(), routes, resolver, [] { return false; }};

    auto xray = run_sync(ProxyTunnel(context).traffic());
    EXPECT_EQ(xray.bytes_in, 100u);
    EXPECT_EQ(xray.bytes_out, 42u);
    auto ovpn = run_sync(OpenVpnTunnel(context).traffic());
    EXPECT_FALSE(ovpn.bytes_in || ovpn.bytes_out);
    // The log is still empty after both calls, so neither tunnel ran a tool.
    EXPECT_EQ(tools.log(), "");

    tools.set("CORVALE_FAKE_WG_OUT", "key\\t10\\t20\\n");
    auto wg = run_sync(WireGuardTunnel(context).traffic());
    EXPECT_EQ(wg.bytes_in, 10u);
    EXPECT_EQ(wg.bytes_out, 20u);
    // An exact match: one wg call serves both counts.
    EXPECT_EQ(tools.log(), "wg show corvale0 transfer\n");
}

}  // namespace
}  // namespace corvale::service
