#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "service/src/daemon/intent.hpp"
#include "service/src/daemon/settings.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

// One peer with a handshake is enough. A line without a second field counts as no handshake, and
// so does empty output.
TEST(WireGuardHandshake, Table) {
    EXPECT_TRUE(has_handshake("key1\t0\nkey2\t1700000000\n"));
    EXPECT_FALSE(has_handshake("key1\t0\nkey2\t0\n"));
    EXPECT_FALSE(has_handshake("key1\n"));
    EXPECT_FALSE(has_handshake(""));
    EXPECT_TRUE(has_handshake("key 00\n"));  // anything but the single character 0
}

// The newest handshake is the largest time over the peers, and the bytes are the sum of the first
// number column, 100 + 23 = 123, leaving the sent bytes out. Zero and nothing differ: 0 means that
// wg listed peers without a handshake, nullopt that no line held a usable number. Negative numbers
// are not usable.
TEST(WireGuardPeerProof, NewestHandshakeAndBytesReceivedOverAllPeers) {
    EXPECT_EQ(newest_handshake("k1\t1700000000\nk2\t1700000100\nk3\t0\n"), 1700000100);
    EXPECT_EQ(newest_handshake("k1\t0\n"), 0);
    EXPECT_EQ(newest_handshake("k1\n-\t-5\nk2\tsoon\n"), std::nullopt);
    EXPECT_EQ(newest_handshake(""), std::nullopt);
    EXPECT_EQ(bytes_received("k1\t100\t900\nk2\t23\t5\n"), 123u);
    EXPECT_EQ(bytes_received("k1\t-1\t9\nk2\n"), std::nullopt);
}

// Feeds the watch a series of looks and checks its verdict after each. More bytes or a newer
// handshake than before mean that the path answers. Silence turns to dead after 20 s while the
// keys are young, and after 10 s when they have expired or there was no handshake at all.
TEST(WireGuardPeerProof, HandshakeWatchJudgesByWireGuardsTimers) {
    using namespace std::chrono_literals;
    // Two clocks run side by side: the steady one times the silence, the epoch seconds give the
    // handshake's age.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const std::int64_t epoch = 1700000000;
    // Each look: seconds since the first, the newest handshake's age, bytes received from the
    // peer (-1: wg could not be read); then what the watch says.
    struct Look {
        // The age grows along with the time when the handshake stays the same: age 30 at 0 s and
        // age 39 at 9 s are both the handshake of epoch - 30. An age that does not keep pace, as
        // 119 and then 0 in the rekey case, means a new one.
        int at;
        std::int64_t handshake_age;
        std::int64_t received;
        PathEvidence::Verdict verdict;
    };
    using V = PathEvidence::Verdict;
    struct Case {
        const char* name;
        std::vector<Look> looks;
    } cases[] = {
        // a keepalive within WireGuard's 10 s answers for the path
        {"keepalives",
         {{0, 30, 500, V::Unknown},
          {9, 39, 500, V::Unknown},
          {10, 40, 532, V::Answers},
          {29, 59, 532, V::Unknown},
          {30, 60, 564, V::Answers}}},
        // a fresh handshake does too
        {"rekey", {{0, 119, 500, V::Unknown}, {19, 0, 500, V::Answers}}},
        // nothing for 20 s: neither a keepalive nor the handshake WireGuard starts at 15 s
        {"cut",
         {{0, 30, 500, V::Unknown},
          {10, 40, 500, V::Unknown},
          {19, 49, 500, V::Unknown},
          {20, 50, 500, V::Dead}}},
        // past the keys' life no packet passes: two handshake attempts are enough
        {"keys expired",
         {{0, 600, 500, V::Unknown}, {9, 609, 500, V::Unknown}, {10, 610, 500, V::Dead}}},
        // a handshake of 0 is none at all
        {"never", {{0, epoch, 0, V::Unknown}, {10, epoch, 0, V::Dead}}},
        // what cannot be read proves nothing and decides nothing
        {"unreadable",
         {{0, 30, 500, V::Unknown}, {25, 30, -1, V::Unknown}, {26, 56, 500, V::Dead}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeWatch watch;
        for (const auto& l : c.looks) {
            SCOPED_TRACE(l.at);
            PeerProof proof;
            // An age equal to epoch marks a peer without a handshake. It needs its own branch,
            // since the sum would give 0 at the first look but 10 at the second.
            proof.handshake = l.handshake_age == epoch ? 0 : epoch + l.at - l.handshake_age;
            // For -1 the field stays unset. In the unreadable case that look neither counts as an
            // answer nor restarts the wait, so the next one, 26 s after the first, is dead.
            if (l.received >= 0) proof.received = static_cast<std::uint64_t>(l.received);
            auto e = watch.look(proof, t0 + std::chrono::seconds(l.at), epoch + l.at);
            EXPECT_EQ(e.verdict, l.verdict);
            // A reason comes with the dead verdict and with no other.
            EXPECT_EQ(e.reason.empty(), l.verdict != V::Dead) << e.reason;
        }
    }
    // Forgotten once traffic came back: the next silence is timed from its own first look.
    HandshakeWatch watch;
    PeerProof proof{epoch, 500};
    EXPECT_EQ(watch.look(proof, t0, epoch).verdict, V::Unknown);
    // Without this the look at 20 s would be the 20th second of silence and give dead. With it
    // that look is a first one, 39 s is 19 s into the new silence, and 40 s completes the 20.
    watch.forget();
    EXPECT_EQ(watch.look(proof, t0 + 20s, epoch + 20).verdict, V::Unknown);
    EXPECT_EQ(watch.look(proof, t0 + 39s, epoch + 39).verdict, V::Unknown);
    EXPECT_EQ(watch.look(proof, t0 + 40s, epoch + 40).verdict, V::Dead);
}

// Ground for the connect tests. Handlers here get system_tools() and so really start programs; the
// FakeTools member supplies the ones they find and logs each call.
class WireGuardDriver : public ::testing::Test {
  protected:
    // Five polls of 10 ms make the wait of 0.05 seconds that the timeout message names. Tests that
    // need another limit change the copy they get.
    ServiceTimings timings() {
        auto t = testing::quick_timings();
        t.tunnels.tunnel_poll = std::chrono::milliseconds(10);
        t.tunnels.wireguard_polls = 5;
        return t;
    }
    ipc::ServiceResponse connect(VpnHandler& h, const std::string& config) {
        return run_sync(h.handle_command(ipc::cmd::ConnectWireGuard{config}));
    }

    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    const std::string config =
        "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.5:51820\n";
};

TEST_F(WireGuardDriver, HandshakeConnects) {
    LogCapture logs("corvale_service::vpn_handler");
    // The value holds the backslash sequences as typed, not a real tab and newline. A time other
    // than 0 for the one peer is what makes the connect succeed.
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    VpnHandler h(paths, timings(), system_tools());
    tools.clear_log();
    auto r = connect(h, config);
    // Stops here on failure and shows the handler's error; the status read below is there just for
    // a successful reply.
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.status->state, VpnState::Connected);
    EXPECT_EQ(r.status->protocol, ipc::VpnProtocol::WireGuard);
    ASSERT_TRUE(r.status->connected_since);
    EXPECT_TRUE(r.status->connected_since->ends_with("+00:00"));
    EXPECT_EQ(testing::read_file(paths.wireguard_config()), config);
    struct stat st{};
    ASSERT_EQ(::stat(paths.wireguard_config().c_str(), &st), 0);
    // The file holds the private key, so it is for its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string calls = tools.log();
    // Whatever corvale0 was there goes first; the IPv6 guard comes in beside wg-quick up.
    auto down = calls.find("wg-quick down " + paths.wireguard_config());
    // If the first call is missing, find gives npos, the largest value, and the comparison fails
    // as it should.
    EXPECT_LT(down, calls.find("wg-quick up " + paths.wireguard_config())) << calls;
    EXPECT_THAT(calls, ::testing::HasSubstr("wg show corvale0 latest-handshakes"));
    EXPECT_THAT(calls, ::testing::HasSubstr("table inet corvale_v6 {"));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info WireGuard tunnel is active"));
}

// One connect carries its protection: the kill switch goes in before wg-quick, from the daemon's
// own reading (the name looked up by the daemon, handed to wg-quick as the address it let out),
// and the bypass routes through the daemon's own uplink.
TEST_F(WireGuardDriver, OneConnectProtectsBeforeTheTunnel) {
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    tools.set("CORVALE_FAKE_IP_OUT", "default via 192.0.2.1 dev eth0\\n");
    VpnHandler h(paths, timings(), system_tools());
    tools.clear_log();
    // A name that resolves without a network, so the test can follow the lookup from the config to
    // the rule.
    const std::string named = "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = localhost:51821\n";
    // The protection asks for the kill switch and for two bypass addresses, one of them no address
    // at all. That one is dropped and the connect goes on.
    auto r = run_sync(h.handle_command(
        ipc::cmd::ConnectWireGuard{named, {true, {"198.51.100.7", "not an address"}, false}}));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    // wg-quick must not look the name up again: the kill switch may block the lookup, or the
    // answer may be another address than the one let out.
    EXPECT_THAT(testing::read_file(paths.wireguard_config()),
                ::testing::HasSubstr("Endpoint = 127.0.0.1:51821\n"));
    const std::string calls = tools.log();
    const auto kill_switch = calls.find("ip daddr 127.0.0.1 udp dport 51821 accept");
    ASSERT_NE(kill_switch, std::string::npos) << calls;
    EXPECT_LT(kill_switch, calls.find("wg-quick up"));
    EXPECT_THAT(calls, ::testing::HasSubstr("ip daddr 198.51.100.7 accept"));
    EXPECT_THAT(calls, ::testing::Not(::testing::HasSubstr("tcp dport 51821")));
    // The route has to be there before the tunnel takes the default route, or traffic to that
    // address would go through the tunnel for a while.
    EXPECT_LT(calls.find("ip route replace 198.51.100.7/32 via 192.0.2.1"),
              calls.find("wg-quick up"))
        << calls;
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Rules);
    // One intent record, with the addresses a restart lets out without a lookup.
    ASSERT_TRUE(h.intent().connect);
    EXPECT_TRUE(ipc::connect_protection(*h.intent().connect)->kill_switch);
    // Kept under the name from the config, for a restart to use.
    EXPECT_EQ(h.intent().resolved.at("localhost"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(std::any_of(h.intent().bypass.begin(), h.intent().bypass.end(),
                            [](const BypassRoute& b) { return b.ip == "198.51.100.7"; }));

    // Disconnect lifts all of it.
    run_sync(h.handle_command(ipc::cmd::Disconnect{}));
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Off);
    EXPECT_TRUE(h.routes().entries().empty());
}

// The kill switch as a setting: turned on, it protects the tunnel up now; every later connect
// gets it without asking; turned off, it goes.
TEST_F(WireGuardDriver, KillSwitchSetting) {
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    auto t = timings();
    // The test connects twice in a row, and the limiter would refuse the second connect.
    t.supervisor.rate_limit = std::chrono::milliseconds(0);
    VpnHandler h(paths, t, system_tools());
    ASSERT_TRUE(connect(h, config).success);
    EXPECT_FALSE(run_sync(h.get_status()).status->kill_switch);

    // Sets one field and leaves the others at their defaults, so this is a change of the kill
    // switch alone.
    ipc::cmd::SetSettings on;
    on.kill_switch = true;
    auto r = run_sync(h.handle_command(on));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_TRUE(r.settings->kill_switch);
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Rules);
    // The first connect did not ask for a kill switch, so this rule can come just from the
    // setting. It is built from the config of the tunnel that is up.
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("ip daddr 203.0.113.5 udp dport 51820 accept"));
    EXPECT_TRUE(run_sync(h.get_status()).status->kill_switch);
    // The recorded connect gets the flag as well, so that the tunnel brought back from the record
    // has the same protection.
    EXPECT_TRUE(ipc::connect_protection(*h.intent().connect)->kill_switch);

    // A connect without the flag keeps it.
    tools.clear_log();
    ASSERT_TRUE(connect(h, config).success);
    const std::string calls = tools.log();
    // On the second connect the rule comes from the saved setting, and it must again be in place
    // before wg-quick starts the tunnel.
    EXPECT_LT(calls.find("ip daddr 203.0.113.5 udp dport 51820 accept"), calls.find("wg-quick up"));
    EXPECT_TRUE(run_sync(h.get_status()).status->kill_switch);

    ipc::cmd::SetSettings off;
    off.kill_switch = false;
    ASSERT_TRUE(run_sync(h.handle_command(off)).success);
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Off);
    // Turning it off has to reach the running rules, the recorded connect and the settings file;
    // one left behind would bring the kill switch back later.
    EXPECT_FALSE(ipc::connect_protection(*h.intent().connect)->kill_switch);
    EXPECT_FALSE(load_settings(paths.settings_file()).value()->kill_switch);
}

// A provider's "DNS = 1.1.1.1" with 1.1.1.1 asked to stay outside: lookups go through the tunnel.
TEST_F(WireGuardDriver, TheTunnelsDnsServersAreNeverKeptOutside) {
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    tools.set("CORVALE_FAKE_IP_OUT", "default via 192.0.2.1 dev eth0\\n");
    VpnHandler h(paths, timings(), system_tools());
    const std::string with_dns =
        "[Interface]\nPrivateKey = k\nDNS = 198.51.100.53\n[Peer]\nEndpoint = 203.0.113.5:51820\n";
    // Both addresses are asked to stay outside, one of them the tunnel's DNS server. The request
    // is not refused; that address is just left out of the routes.
    auto r = run_sync(h.handle_command(
        ipc::cmd::ConnectWireGuard{with_dns, {false, {"198.51.100.53", "198.51.100.7"}, false}}));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    std::vector<std::string> outside;
    for (const auto& b : h.routes().entries()) outside.push_back(b.ip);
    EXPECT_THAT(outside, ::testing::Contains("198.51.100.7"));
    EXPECT_THAT(outside, ::testing::Not(::testing::Contains("198.51.100.53")));
    // The record leaves it out too, so a restart from the record does not add the route after all.
    EXPECT_TRUE(std::none_of(h.intent().bypass.begin(), h.intent().bypass.end(),
                             [](const BypassRoute& b) { return b.ip == "198.51.100.53"; }));
}

TEST_F(WireGuardDriver, FailedConnectUndoesItsProtection) {
    tools.set("CORVALE_FAKE_IP_OUT", "default via 192.0.2.1 dev eth0\\n");
    VpnHandler h(paths, timings(), system_tools());
    tools.clear_log();
    auto r = run_sync(
        h.handle_command(ipc::cmd::ConnectWireGuard{config, {true, {"198.51.100.7"}, false}}));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(h.state(), VpnState::Error);
    const std::string calls = tools.log();
    // Takes the last delete, because the teardown at the start of a connect may run one as well.
    // The one that counts comes after wg-quick up.
    EXPECT_GT(calls.rfind("delete table inet corvale_ks"), calls.find("wg-quick up")) << calls;
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Off);
    EXPECT_TRUE(h.routes().entries().empty());
    // A connect that failed is not kept as something the user wants, so a restart does not try it
    // again.
    EXPECT_FALSE(h.intent().connect);
}

// A restart finds its own kill switch blocking name lookups: the saved addresses are let out.
TEST_F(WireGuardDriver, RestartLetsOutTheSavedAddressesWithoutALookup) {
    // Names ending in .invalid are reserved and do not resolve, so the address in the rule can
    // come just from the saved map in the last field.
    Intent saved{ipc::ServiceCommand{ipc::cmd::ConnectWireGuard{
                     "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = vpn.example.invalid:51820\n",
                     {true, {}, false}}},
                 std::nullopt,
                 {},
                 std::nullopt,
                 {{"vpn.example.invalid", {"203.0.113.5"}}}};
    // The handler's constructor normally makes this directory, but the record has to be on disk
    // before the handler exists.
    fs::create_directories(paths.state_dir);
    ASSERT_TRUE(save_intent(paths.intent_file(), saved));
    VpnHandler h(paths, timings(), system_tools());
    tools.clear_log();
    // Startup reads the record and acts on it without a command from a client. The test looks at
    // the kill switch, not at whether the tunnel comes up.
    run_sync(h.start_up());
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("ip daddr 203.0.113.5 udp dport 51820 accept"));
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Rules);
}

TEST_F(WireGuardDriver, EveryStateChangeGoesThroughOneFunnel) {
    LogCapture logs("corvale_service::vpn_handler");
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    VpnHandler h(paths, timings(), system_tools());
    std::vector<VpnState> seen;
    // The listener gets each new state in turn and reads the record from disk at that moment. If
    // the handler told listeners before saving, the two would disagree here.
    h.on_state_change([&](VpnState s) {
        seen.push_back(s);
        // Saved before anyone hears of it.
        auto saved = load_intent(paths.intent_file());
        ASSERT_TRUE(saved && *saved);
        EXPECT_EQ((*saved)->connected(), h.intent().connected());
    });
    ASSERT_TRUE(connect(h, config).success);
    run_sync(h.handle_command(ipc::cmd::Disconnect{}));
    // Every connect starts with a teardown.
    EXPECT_EQ(seen, (std::vector<VpnState>{VpnState::Disconnecting, VpnState::Disconnected,
                                           VpnState::Connecting, VpnState::Connected,
                                           VpnState::Disconnecting, VpnState::Disconnected}));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info State: connecting -> connected\n"));
}

// The config is checked before it is written, so neither a file nor a wg-quick up comes from it.
// The handler still goes to the error state, as after other failed connects.
TEST_F(WireGuardDriver, RefusedConfigWritesNothing) {
    VpnHandler h(paths, timings(), system_tools());
    auto r = connect(h, "[Interface]\nPostUp = touch /tmp/owned\n");
    EXPECT_EQ(r.error, "WireGuard config contains forbidden directive: 'PostUp'");
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("wg-quick up")));
}

TEST_F(WireGuardDriver, VanishedInterfaceIsAnErrorThatKeepsProtection) {
    LogCapture logs("corvale_service::vpn_handler");
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    VpnHandler h(paths, timings(), system_tools());
    ASSERT_TRUE(connect(h, config).success);
    EXPECT_EQ(run_sync(h.get_status()).status->state, VpnState::Connected);
    // This directory takes the place of the kernel's list of network interfaces, so removing the
    // entry makes corvale0 vanish without a disconnect.
    fs::remove(paths.net_class_dir + "/corvale0");
    tools.clear_log();
    // Asking for the status is what notices the loss. Asking again must give the same answer, run
    // no command and not log the loss a second time.
    for (int i = 0; i < 3; ++i) {
        auto status = run_sync(h.get_status()).status;
        // The user still wants the tunnel: it is being brought back, protection holding.
        EXPECT_EQ(status->state, VpnState::Reconnecting);
        EXPECT_EQ(status->error_message, "WireGuard tunnel went down: interface corvale0 is gone");
        EXPECT_FALSE(status->connected_since);
    }
    EXPECT_EQ(tools.log(), "");  // nothing torn down: the kill switch holds
    const std::string text = logs.text();
    EXPECT_EQ(text.find("WireGuard tunnel went down"),
              text.rfind("WireGuard tunnel went down"));  // logged once
}

// A tunnel can have its interface and still be useless. After a good connect each case breaks one
// thing, its address, its route, its UP flag or the answer of ip itself, and the next status must
// name that one.
TEST_F(WireGuardDriver, LostAddressOrRouteIsTheTunnelsEnd) {
    const std::string addr =
        R"([{"ifname":"corvale0","flags":["POINTOPOINT","UP"],"addr_info":[{"local":"10.66.0.2"}]}])";
    const std::string routes =
        R"([{"dst":"default","table":"51820"},{"dst":"10.66.0.0/24","protocol":"kernel"}])";
    struct Case {
        std::string addr, routes, error;
    };
    for (const auto& c : std::vector<Case>{
             {R"([{"ifname":"corvale0","flags":["UP"]}])", routes,
              "WireGuard tunnel went down: corvale0 lost its address 10.66.0.2"},
             {addr, R"([{"dst":"10.66.0.0/24","protocol":"kernel"}])",
              "WireGuard tunnel went down: the route to default through corvale0 is gone"},
             {R"([{"ifname":"corvale0","flags":[],"addr_info":[{"local":"10.66.0.2"}]}])", routes,
              "WireGuard tunnel went down: corvale0 is down"},
             {"", routes, "WireGuard tunnel went down: the addresses of corvale0 cannot be read"},
         }) {
        // Puts the healthy answers back for each case, since the one before it left broken ones
        // behind.
        tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
        tools.set("CORVALE_FAKE_IP_JSON_ADDR", addr);
        tools.set("CORVALE_FAKE_IP_JSON_ROUTE", routes);
        auto t = timings();
        t.supervisor.rate_limit = std::chrono::milliseconds(0);
        VpnHandler h(paths, t, system_tools());
        ASSERT_TRUE(connect(h, config).success);
        EXPECT_EQ(run_sync(h.get_status()).status->state, VpnState::Connected);
        // An empty entry in the table stands for output that is not JSON. Not being able to read
        // the addresses counts as a loss, not as a tunnel in order.
        tools.set("CORVALE_FAKE_IP_JSON_ADDR", c.addr.empty() ? "not json" : c.addr);
        tools.set("CORVALE_FAKE_IP_JSON_ROUTE", c.routes);
        auto status = run_sync(h.get_status()).status;
        EXPECT_EQ(status->state, VpnState::Reconnecting) << c.error;
        EXPECT_EQ(status->error_message, c.error);
    }
}

// Three ways for wg-quick to fail: it exits with an error, it quotes the private key in its
// message, or it cannot be found.
TEST_F(WireGuardDriver, WgQuickFailures) {
    tools.set("CORVALE_FAKE_WG_QUICK_STATUS", "1");
    // The spaces in front and the newline at the end are trimmed before the text goes into the
    // reply.
    tools.set("CORVALE_FAKE_WG_QUICK_ERR", "  RTNETLINK answers: Operation not permitted\\n");
    VpnHandler h(paths, timings(), system_tools());
    auto r = connect(h, config);
    EXPECT_EQ(r.error, "wg-quick up failed: RTNETLINK answers: Operation not permitted");
    // A failed connect takes down whatever wg-quick left and leaves no file.
    // ... and the IPv6 guard the connect put in place.
    EXPECT_GT(tools.log().rfind("wg-quick down " + paths.wireguard_config() + "\n"),
              tools.log().find("wg-quick up"))
        << tools.log();
    EXPECT_TRUE(tools.log().ends_with("delete table inet corvale_v6\n")) << tools.log();
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));

    // wg quotes a key it cannot read; the status every local user reads must not.
    auto t = timings();
    t.supervisor.rate_limit = std::chrono::milliseconds(0);
    const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBm=";
    // The same key stands in the config and in the message, so the handler can find it there and
    // put [secret] in its place. The rest of the message stays, its inner newline too.
    tools.set("CORVALE_FAKE_WG_QUICK_ERR", "Key is not the correct length or format: `" + key +
                                               "'\\nConfiguration parsing error");
    VpnHandler keyed(paths, t, system_tools());
    auto k = connect(
        keyed, "[Interface]\nPrivateKey = " + key + "\n[Peer]\nEndpoint = 203.0.113.5:51820\n");
    EXPECT_EQ(k.error,
              "wg-quick up failed: Key is not the correct length or format: `[secret]'\n"
              "Configuration parsing error");
    EXPECT_EQ(run_sync(keyed.get_status()).status->error_message, k.error);

    VpnHandler missing(paths, t, system_tools());
    const char* old = std::getenv("PATH");
    // Copied into a string, because setenv may change the memory getenv points to.
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    // PATH is broken just for this call and restored before the checks, because a failed ASSERT
    // leaves the test at once and later tests would run without a PATH.
    auto m = connect(missing, config);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(m.error);
    EXPECT_TRUE(m.error->starts_with(
        "Failed to run wg-quick (is wireguard-tools installed?): No such file or directory"))
        << *m.error;
}

TEST_F(WireGuardDriver, NoHandshakeTimesOutAndTakesInterfaceDown) {
    // The peer is listed with a handshake time of 0, so the interface is up but nothing has
    // answered yet.
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t0\\n");
    VpnHandler h(paths, timings(), system_tools());
    tools.clear_log();
    auto r = connect(h, config);
    EXPECT_EQ(r.error, "WireGuard tunnel did not become active within 0.05 seconds");
    std::string calls = tools.log();
    std::size_t polls = 0;
    // Each look at the handshake leaves one such call in the log, so counting them counts the
    // polls.
    for (std::size_t at = calls.find("latest-handshakes"); at != std::string::npos;
         at = calls.find("latest-handshakes", at + 1))
        ++polls;
    // A look at once, then one each poll until the wait is over (fewer on a loaded machine: each
    // look runs a stand-in program).
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, 7u);
    // The teardown has to follow the last look: the interface must stay up while the handler is
    // still waiting for an answer.
    EXPECT_GT(calls.rfind("wg-quick down " + paths.wireguard_config() + "\n"),
              calls.rfind("latest-handshakes"))
        << calls;
    EXPECT_TRUE(calls.ends_with("delete table inet corvale_v6\n")) << calls;
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));
    EXPECT_EQ(h.state(), VpnState::Error);
}

TEST_F(WireGuardDriver, CancelFileDuringWaitDisconnects) {
    LogCapture logs("corvale_service::vpn_handler");
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t0\\n");
    auto t = timings();
    // 500 polls of 10 ms are 5 s, enough for the cancel file to end the wait before the timeout
    // does.
    t.tunnels.wireguard_polls = 500;
    VpnHandler h(paths, t, system_tools());
    // Once the handshake polls run, so a slow machine cannot make the file land earlier.
    std::thread creator([&] {
        testing::wait_for(
            [&] { return tools.log().find("latest-handshakes") != std::string::npos; });
        testing::write_file(paths.cancel_file(), "");
    });
    auto r = connect(h, config);
    creator.join();
    // A cancel is what the user asked for, so the reply is a success with state disconnected and
    // no protocol.
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("WireGuard connect cancelled by user"));
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));
    EXPECT_FALSE(fs::exists(paths.cancel_file()));
}

TEST_F(WireGuardDriver, DnsLinesAreOursToApplyOnceTheHandshakeProvesTheTunnel) {
    // With a handshake in wg's output the connect gets past its wait, and DNS is applied after
    // that.
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    // The system's own file before the connect; the disconnect has to bring back this exact text.
    testing::write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    // The usual config with a DNS line added, so that taking the line out must give the usual
    // config again. The line mixes a server address and a search domain, and the two have to be
    // told apart.
    const std::string with_dns =
        "[Interface]\nPrivateKey = k\nDNS = 10.66.0.1, corp.test\n[Peer]\nEndpoint = "
        "203.0.113.5:51820\n";
    VpnHandler h(paths, timings(), system_tools());
    auto r = connect(h, with_dns);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    // wg-quick never sees them, so it never looks for resolvconf.
    EXPECT_EQ(testing::read_file(paths.wireguard_config()), config);
    EXPECT_EQ(testing::read_file(paths.resolv_conf),
              resolv_conf_text({{"10.66.0.1"}, {"corp.test"}}));
    // The status lists servers, not search domains.
    EXPECT_EQ(r.status->dns_servers, std::vector<std::string>{"10.66.0.1"});
    EXPECT_EQ(run_sync(h.get_status()).status->dns_servers, std::vector<std::string>{"10.66.0.1"});

    auto d = run_sync(h.disconnect());
    EXPECT_TRUE(d.status->dns_servers.empty());
    EXPECT_EQ(testing::read_file(paths.resolv_conf), "nameserver 192.168.1.1\n");
}

// DNS comes last, when the tunnel is already up, so a failure there has the most to undo.
TEST_F(WireGuardDriver, DnsThatCannotBeSetFailsTheConnectAndUndoesIt) {
    tools.set("CORVALE_FAKE_WG_OUT", "peerkey\\t1700000000\\n");
    tools.set("CORVALE_FAKE_RESOLVECTL_STATUS", "1");
    tools.set("CORVALE_FAKE_RESOLVECTL_ERR", "Failed to connect to bus\\n");
    fs::create_directories(paths.resolved_dir);
    testing::write_file(paths.resolv_conf, "nameserver 127.0.0.53\n");
    VpnHandler h(paths, timings(), system_tools());
    tools.clear_log();
    auto r = connect(h, "[Interface]\nDNS = 10.66.0.1\n[Peer]\nEndpoint = 203.0.113.5:51820\n");
    EXPECT_EQ(
        r.error,
        "Failed to set the tunnel's DNS servers: resolvectl dns failed: Failed to connect to bus");
    const std::string calls = tools.log();
    auto revert = calls.rfind("resolvectl revert corvale0\n");
    ASSERT_NE(revert, std::string::npos) << calls;
    // Searches from the revert on, so the wg-quick down found is a later one. The revert names
    // corvale0 and needs the interface to be still there.
    EXPECT_NE(calls.find("wg-quick down " + paths.wireguard_config(), revert), std::string::npos)
        << calls;
    EXPECT_FALSE(fs::exists(paths.resolved_link()));
}

}  // namespace
}  // namespace corvale::service
