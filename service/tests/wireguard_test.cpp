#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "service/src/vpn_handler.hpp"
#include "service/src/wireguard_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

namespace fs = std::filesystem;
using ipc::VpnState;
using testing::FakeTools;
using testing::LogCapture;
using testing::run_sync;
using testing::TempDir;

TEST(WireGuardScreen, ForbiddenDirectives) {
    struct Case {
        const char* config;
        std::optional<std::string> key;
    } cases[] = {
        {"[Interface]\nPostUp = iptables -A x\n", "PostUp"},
        {" postup=x\n", "postup"},
        {"# PostUp = x\n; PreDown = y\n", std::nullopt},
        {"Table = off\n", "Table"},
        {"SaveConfig = true\n", "SaveConfig"},
        {"PreUpX = 1\n", std::nullopt},
        {"PreUp\n", "PreUp"},
        {"PostDown\t= rm -rf /\r\n", "PostDown"},
        {"[Interface]\nPrivateKey = abc=\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = 1.2.3.4:51820\n", std::nullopt},
        {"\n\n  \n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forbidden_wireguard_directive(c.config), c.key) << c.config;
}

TEST(WireGuardHandshake, Table) {
    EXPECT_TRUE(has_handshake("key1\t0\nkey2\t1700000000\n"));
    EXPECT_FALSE(has_handshake("key1\t0\nkey2\t0\n"));
    EXPECT_FALSE(has_handshake("key1\n"));
    EXPECT_FALSE(has_handshake(""));
    EXPECT_TRUE(has_handshake("key 00\n"));  // anything but the single character 0
}

class WireGuardDriver : public ::testing::Test {
protected:
    ServiceTimings timings() {
        auto t = testing::quick_timings();
        t.tunnel_poll = std::chrono::milliseconds(10);
        t.wireguard_polls = 5;
        return t;
    }
    ipc::ServiceResponse connect(VpnHandler& h, const std::string& config) {
        return run_sync(h.handle_command(ipc::cmd::ConnectWireGuard{config}));
    }

    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    const std::string config = "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.5:51820\n";
};

TEST_F(WireGuardDriver, HandshakeConnects) {
    LogCapture logs("corvale_service::vpn_handler");
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    VpnHandler h(paths, timings());
    tools.clear_log();
    auto r = connect(h, config);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.status->state, VpnState::Connected);
    EXPECT_EQ(r.status->protocol, ipc::VpnProtocol::WireGuard);
    ASSERT_TRUE(r.status->connected_since);
    EXPECT_TRUE(r.status->connected_since->ends_with("+00:00"));
    EXPECT_EQ(testing::read_file(paths.wireguard_config()), config);
    struct stat st {};
    ASSERT_EQ(::stat(paths.wireguard_config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string calls = tools.log();
    auto down = calls.find("wg-quick down " + paths.wireguard_config() + "\nwg-quick up " + paths.wireguard_config());
    EXPECT_NE(down, std::string::npos) << calls;
    EXPECT_NE(calls.find("wg show corvale0 latest-handshakes"), std::string::npos);
    EXPECT_NE(calls.find("table inet corvale_v6 {"), std::string::npos);
    EXPECT_NE(logs.text().find("info WireGuard tunnel is active"), std::string::npos);
}

TEST_F(WireGuardDriver, RefusedConfigWritesNothing) {
    VpnHandler h(paths, timings());
    auto r = connect(h, "[Interface]\nPostUp = touch /tmp/owned\n");
    EXPECT_EQ(r.error, "WireGuard config contains forbidden directive: 'PostUp'");
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_EQ(tools.log().find("wg-quick up"), std::string::npos);
}

TEST_F(WireGuardDriver, WgQuickFailures) {
    tools.set("CORVALE_FAKE_WG_QUICK_STATUS", "1");
    tools.set("CORVALE_FAKE_WG_QUICK_ERR", "  RTNETLINK answers: Operation not permitted\\n");
    VpnHandler h(paths, timings());
    auto r = connect(h, config);
    EXPECT_EQ(r.error, "wg-quick up failed: RTNETLINK answers: Operation not permitted");
    EXPECT_TRUE(fs::exists(paths.wireguard_config()));

    auto t = timings();
    t.rate_limit = std::chrono::milliseconds(0);
    VpnHandler missing(paths, t);
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto m = connect(missing, config);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(m.error);
    EXPECT_TRUE(m.error->starts_with("Failed to run wg-quick (is wireguard-tools installed?): No such file or directory"))
        << *m.error;
}

TEST_F(WireGuardDriver, NoHandshakeTimesOutAndTakesInterfaceDown) {
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t0\\n");
    VpnHandler h(paths, timings());
    tools.clear_log();
    auto r = connect(h, config);
    EXPECT_EQ(r.error, "WireGuard tunnel did not become active within 25 seconds");
    std::string calls = tools.log();
    std::size_t polls = 0;
    for (std::size_t at = calls.find("latest-handshakes"); at != std::string::npos; at = calls.find("latest-handshakes", at + 1))
        ++polls;
    EXPECT_EQ(polls, 5u);
    EXPECT_TRUE(calls.ends_with("wg-quick down " + paths.wireguard_config() + "\n")) << calls;
    EXPECT_TRUE(fs::exists(paths.wireguard_config()));  // until the next disconnect
    EXPECT_EQ(h.state(), VpnState::Error);
}

TEST_F(WireGuardDriver, CancelFileDuringWaitDisconnects) {
    LogCapture logs("corvale_service::vpn_handler");
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t0\\n");
    auto t = timings();
    t.wireguard_polls = 500;
    VpnHandler h(paths, t);
    std::thread creator([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        testing::write_file(paths.cancel_file(), "");
    });
    auto r = connect(h, config);
    creator.join();
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    EXPECT_NE(logs.text().find("WireGuard connect cancelled by user"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));
    EXPECT_FALSE(fs::exists(paths.cancel_file()));
}

}  // namespace
}  // namespace corvale::service
