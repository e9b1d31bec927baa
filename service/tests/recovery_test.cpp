// The tunnel comes back by itself and protection outlives the daemon: the saved intent, the
// reconnection schedule and the controller's state machine over a stand-in tunnel and clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "common/wireguard_config.hpp"
#include "service/src/daemon/intent.hpp"
#include "service/src/daemon/reconnect.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/system/netlink_watch.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"
#include "service/tests/fake_tools.hpp"
#include "service/tests/scripted_tunnel.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::kill_switch_table_deleted_alone;
using testing::ScriptedTunnel;
using testing::use_scripted_tunnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kWireGuardConfig =
    "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.8.0.2/32\n[Peer]\nPublicKey = "
    "aGVsbG8=\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n";

TEST(Reconnector, ScheduleGrowsToCapWithBoundedJitter) {
    const auto t0 = Clock::time_point{} + 100s;
    Reconnector r({0ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms}, 0.0, [] { return 0.5; });
    EXPECT_FALSE(r.active());
    r.start(t0, "gone");
    EXPECT_TRUE(r.due(t0));  // the first attempt at once
    EXPECT_EQ(r.attempt(), 1u);
    const std::chrono::milliseconds expected[] = {1000ms,  2000ms,  4000ms,  8000ms,
                                                  16000ms, 30000ms, 30000ms, 30000ms};
    auto now = t0;
    for (auto pause : expected) {
        r.failed(now, "still gone");
        EXPECT_FALSE(r.due(now + pause - 1ms)) << r.attempt();
        EXPECT_TRUE(r.due(now + pause)) << r.attempt();
        now += pause;
    }
    EXPECT_EQ(r.attempt(), 9u);  // no limit
    EXPECT_EQ(r.cause(), "still gone");
    r.stop();
    EXPECT_FALSE(r.active());
    EXPECT_FALSE(r.due(now + 1h));

    // Jitter lengthens or shortens a pause by at most its fraction, never the immediate first.
    for (double u : {0.0, 0.999}) {
        Reconnector j({0ms, 10000ms}, 0.2, [u] { return u; });
        j.start(t0, "x");
        EXPECT_TRUE(j.due(t0));
        j.failed(t0, "x");
        auto pause = *j.next() - t0;
        EXPECT_GE(pause, 8000ms);
        EXPECT_LE(pause, 12000ms);
        EXPECT_NE(pause, 10000ms);
    }
}

TEST(Intent, RoundTripAndStrictParsing) {
    Intent connected{ipc::ServiceCommand{cmd::ConnectWireGuard{"[Peer]\n\"quoted\"\n"}},
                     cmd::EnableKillSwitch{"203.0.113.5", 51820, "corvale0", {"1.1.1.1"}, false},
                     {{"198.51.100.7", "192.168.1.1"}},
                     std::nullopt,
                     {{"vpn.example.com", {"203.0.113.5", "203.0.113.6"}}}};
    for (const Intent& i : {Intent{}, connected,
                            Intent{ipc::ServiceCommand{cmd::ConnectXray{"{}", "{\"a\":1}"}},
                                   std::nullopt,
                                   {},
                                   std::nullopt,
                                   {}}}) {
        auto back = parse_intent(encode_intent(i));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, i);
    }
    const char* refused[] = {
        "",
        "[]",
        R"({"version":2,"intent":"disconnected"})",
        R"({"version":1,"intent":"maybe"})",
        R"({"version":1,"intent":"connected"})",
        R"({"version":1,"intent":"connected","connect":{"type":"Disconnect"}})",
        R"({"version":1,"intent":"connected","connect":{"type":"ConnectWireGuard"}})",
        R"({"version":1,"intent":"connected","connect":{"type":"ConnectWireGuard","config":""},"kill_switch":{"type":"Ping"}})",
        R"({"version":1,"intent":"connected","connect":{"type":"ConnectWireGuard","config":""},"bypass":[{"ip":1}]})",
        R"({"version":1,"intent":"connected","connect":{"type":"ConnectWireGuard","config":""},"resolved":{"a":["x"]}})",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_intent(text)) << text;
}

TEST(Intent, FileIsOwnerOnlyAndNeverTrustedThroughALinkOrWhenOthersCanWrite) {
    TempDir dir;
    const std::string path = dir.path + "/intent";
    auto none = load_intent(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // first start

    ASSERT_TRUE(save_intent(path, Intent{}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(load_intent(path));

    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(load_intent(path).error(), "writable by others");

    const std::string target = dir.path + "/elsewhere";
    fs::rename(path, target);
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, path);
    EXPECT_EQ(load_intent(path).error(), "it is a symbolic link");
    // Saving replaces the link itself, never the file it points at.
    ASSERT_TRUE(save_intent(path, Intent{ipc::ServiceCommand{cmd::ConnectOpenVpn{"client\n"}},
                                         std::nullopt,
                                         {},
                                         std::nullopt,
                                         {}}));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(parse_intent(testing::read_file(target))->connect == std::nullopt);
}

class Recovery : public ::testing::Test {
  protected:
    Recovery() { timings.supervisor.reconnect_jitter = 0; }

    ServiceResponse send(VpnHandler& h, ServiceCommand c) { return run_sync(h.handle_command(c)); }
    void supervise(VpnHandler& h) {
        run_sync(h.supervise([this] { return now; }));
    }
    void uplink(VpnHandler& h, std::optional<DefaultRoute> route) {
        run_sync(h.network_changed(std::move(route), [this] { return now; }));
    }
    ScriptedTunnel& stand_in(VpnHandler& h) {
        return use_scripted_tunnel(tunnel, h, paths, timings, tools);
    }
    // Whether the kill switch's table was ever deleted on its own since the log was cleared.
    bool kill_switch_gap() const { return kill_switch_table_deleted_alone(tools.log()); }

    TempDir dir;
    RecordingTools tools;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
    Clock::time_point now = Clock::now();  // the status looks at the real clock too
    std::unique_ptr<ScriptedTunnel> tunnel;
};

TEST_F(Recovery, LostTunnelComesBackWhileProtectionHolds) {
    VpnHandler h(paths, timings, tools);
    auto& t = stand_in(h);
    ASSERT_EQ(send(h, cmd::ConnectWireGuard{kWireGuardConfig}).status->state, VpnState::Connected);
    ASSERT_TRUE(
        send(h, cmd::EnableKillSwitch{"203.0.113.5", 51820, "corvale0", {}, false}).success);
    tools.clear_log();

    // Each row: time passes, the watchdog looks; what the status says afterwards.
    struct Step {
        std::chrono::milliseconds after;
        std::optional<UpResult> next_outcome;
        VpnState state;
        std::optional<std::uint32_t> attempt;
        int ups;
    } steps[] = {
        {0ms, UpResult::failed("wg-quick up failed: no route"), VpnState::Reconnecting, 2, 1},
        {999ms, std::nullopt, VpnState::Reconnecting, 2, 1},  // waits its 1 s
        {1ms, UpResult::failed("handshake timeout"), VpnState::Reconnecting, 3, 2},
        {1000ms, std::nullopt, VpnState::Reconnecting, 3, 2},  // now 2 s
        {1000ms, UpResult::connected("WireGuard tunnel is active"), VpnState::Connected,
         std::nullopt, 3},
    };
    t.dead = "WireGuard tunnel went down: interface corvale0 is gone";
    for (const auto& s : steps) {
        now += s.after;
        if (s.next_outcome) t.outcomes.push_back(*s.next_outcome);
        supervise(h);
        auto status = run_sync(h.get_status()).status;
        EXPECT_EQ(status->state, s.state) << s.ups;
        EXPECT_EQ(status->reconnect_attempt, s.attempt) << s.ups;
        EXPECT_EQ(status->protocol, ipc::VpnProtocol::WireGuard);
        EXPECT_EQ(t.ups, s.ups + 1);  // plus the user's connect
        if (s.state == VpnState::Reconnecting) {
            EXPECT_FALSE(status->connected_since);
            EXPECT_TRUE(status->error_message);
        }
    }
    EXPECT_EQ(run_sync(h.get_status()).status->error_message, std::nullopt);
    EXPECT_TRUE(run_sync(h.get_status()).status->connected_since);
    EXPECT_TRUE(h.kill_switch().enabled());
    EXPECT_FALSE(kill_switch_gap());
    EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("delete table inet corvale_v6")));
    EXPECT_TRUE(h.intent().connected());
}

// The guard follows the tunnel's IPv6 as the kernel shows it, also when the address comes or
// goes after the connect.
TEST_F(Recovery, IPv6GuardFollowsTheTunnelsAddressAfterTheConnect) {
    VpnHandler h(paths, timings, system_tools());
    stand_in(h);
    ASSERT_EQ(send(h, cmd::ConnectWireGuard{kWireGuardConfig}).status->state, VpnState::Connected);
    ASSERT_TRUE(h.ipv6_guard().enabled());
    EXPECT_EQ(h.ipv6_guard().rules().tunnel, "");
    testing::write_file(paths.if_inet6, "fd000000000000000000000000000002 06 40 00 80 corvale0\n");
    supervise(h);
    EXPECT_EQ(h.ipv6_guard().rules().tunnel, "corvale0");
    tools.clear_log();
    supervise(h);  // unchanged: nothing run
    EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("corvale_v6")));
    testing::write_file(paths.if_inet6, "fe800000000000000000000000000001 06 40 20 80 corvale0\n");
    supervise(h);
    EXPECT_EQ(h.ipv6_guard().rules().tunnel, "");
}

TEST_F(Recovery, CauseIsShownAndDisconnectEndsReconnecting) {
    VpnHandler h(paths, timings, tools);
    auto& t = stand_in(h);
    send(h, cmd::ConnectWireGuard{kWireGuardConfig});
    t.dead = "WireGuard tunnel went down: interface corvale0 is gone";
    // The status notices at once, before the watchdog's next turn.
    auto seen = run_sync(h.get_status()).status;
    EXPECT_EQ(seen->state, VpnState::Reconnecting);
    EXPECT_EQ(seen->error_message, "WireGuard tunnel went down: interface corvale0 is gone");
    EXPECT_EQ(seen->reconnect_attempt, 1u);
    EXPECT_THAT(ipc::encode_status(*seen), ::testing::HasSubstr(R"("reconnect_attempt":1)"));

    t.outcomes.push_back(UpResult::failed("wg-quick up failed: Network is unreachable"));
    now = Clock::now();
    supervise(h);
    EXPECT_EQ(run_sync(h.get_status()).status->error_message,
              "wg-quick up failed: Network is unreachable");
    auto d = send(h, cmd::Disconnect{});
    EXPECT_EQ(d.status->state, VpnState::Disconnected);
    EXPECT_FALSE(d.status->reconnect_attempt);
    const int ups = t.ups;
    now += 1h;
    supervise(h);
    EXPECT_EQ(t.ups, ups);
    EXPECT_FALSE(load_intent(paths.intent_file()).value()->connected());
}

TEST_F(Recovery, WithoutIntentATunnelLossIsAnErrorAndRefusedConfigsAreNeverRetried) {
    VpnHandler h(paths, timings, tools, [this] { return now; });
    auto& t = stand_in(h);
    // The screen refuses: the user is told, nothing is retried, the intent is "disconnected".
    EXPECT_FALSE(send(h, cmd::ConnectWireGuard{"[Interface]\nPostUp = x\n"}).success);
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_FALSE(h.intent().connected());
    supervise(h);
    EXPECT_EQ(t.ups, 0);
    // A first connect that fails is reported, not retried.
    now += timings.supervisor.rate_limit;
    t.outcomes.push_back(UpResult::failed("no handshake"));
    EXPECT_EQ(send(h, cmd::ConnectWireGuard{kWireGuardConfig}).error, "no handshake");
    EXPECT_FALSE(load_intent(paths.intent_file()).value()->connected());
    supervise(h);
    EXPECT_EQ(t.ups, 1);
}

TEST_F(Recovery, IntentFollowsTheCommands) {
    VpnHandler h(paths, timings, tools);
    stand_in(h);
    auto saved = [&] { return load_intent(paths.intent_file()).value().value(); };
    send(h, cmd::ConnectWireGuard{kWireGuardConfig});
    EXPECT_EQ(saved().connect, ServiceCommand{cmd::ConnectWireGuard{kWireGuardConfig}});
    EXPECT_FALSE(saved().kill_switch);
    const cmd::EnableKillSwitch ks{"203.0.113.5", 51820, "corvale0", {"1.1.1.1"}, false};
    send(h, ks);
    EXPECT_EQ(saved().kill_switch, ks);
    send(h, cmd::AddBypassRoutes{{"198.51.100.7", "bad"}, "192.168.1.1"});
    EXPECT_EQ(saved().bypass, (std::vector<BypassRoute>{{"198.51.100.7", "192.168.1.1"}}));
    send(h, cmd::RemoveBypassRoute{"198.51.100.7"});
    EXPECT_TRUE(saved().bypass.empty());
    send(h, cmd::DisableKillSwitch{});
    EXPECT_FALSE(saved().kill_switch);
    send(h, cmd::Disconnect{});
    EXPECT_FALSE(saved().connected());
}

// A state change that leaves the record as it was does not write it again, unless its file went
// missing behind the daemon's back.
TEST_F(Recovery, AnUnchangedIntentIsWrittenOnlyWhenItsFileIsGone) {
    VpnHandler h(paths, timings, tools, [this] { return now; });
    auto& t = stand_in(h);
    ASSERT_EQ(send(h, cmd::ConnectWireGuard{kWireGuardConfig}).status->state, VpnState::Connected);
    auto inode = [&] {
        struct stat st{};
        return ::stat(paths.intent_file().c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t connected = inode();
    ASSERT_NE(connected, 0u);
    t.dead = "WireGuard tunnel went down: interface corvale0 is gone";
    EXPECT_EQ(run_sync(h.get_status()).status->state, VpnState::Reconnecting);
    EXPECT_EQ(inode(), connected);  // a write renames a new file over it
    fs::remove(paths.intent_file());
    t.outcomes.push_back(UpResult::connected("WireGuard tunnel is active"));
    now += 1s;
    supervise(h);
    ASSERT_EQ(h.state(), VpnState::Connected);
    EXPECT_EQ(load_intent(paths.intent_file()).value()->connect,
              ServiceCommand{cmd::ConnectWireGuard{kWireGuardConfig}});
}

TEST_F(Recovery, RestartKeepsProtectionAndReconnects) {
    const cmd::EnableKillSwitch ks{"203.0.113.5", 51820, "corvale0", {}, false};
    {
        VpnHandler before(paths, timings, tools);
        stand_in(before);
        send(before, cmd::ConnectWireGuard{kWireGuardConfig});
        send(before, ks);
        send(before, cmd::AddBypassRoute{"198.51.100.7", "192.168.1.1"});
        tools.clear_log();
        run_sync(before.stop_for_restart());
    }
    // Neither the restart nor the old controller's end lifted anything.
    EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("delete table")));
    EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("ip route del")));

    VpnHandler after(paths, timings, tools);
    auto& t = stand_in(after);
    tools.clear_log();
    run_sync(after.start_up([this] { return now; }));
    const std::string log = tools.log();
    // The first thing run is the kill switch, put in place of the old one in one transaction.
    EXPECT_EQ(log.find("nft -f -\ntable inet corvale_ks\ndelete table inet corvale_ks\n"), 0u);
    EXPECT_FALSE(kill_switch_gap());
    EXPECT_THAT(log, ::testing::HasSubstr("ip route replace 198.51.100.7/32 via 192.168.1.1"));
    EXPECT_EQ(after.state(), VpnState::Reconnecting);
    EXPECT_TRUE(after.kill_switch().enabled());
    EXPECT_TRUE(after.ipv6_guard().enabled());
    supervise(after);
    EXPECT_EQ(t.ups, 1);
    EXPECT_EQ(after.state(), VpnState::Connected);

    // An orderly stop lifts everything and forgets the tunnel: the next start only cleans up.
    run_sync(after.stop());
    EXPECT_FALSE(load_intent(paths.intent_file()).value()->connected());
}

TEST_F(Recovery, UntrustedIntentBlocksAllButLocalUntilDisconnect) {
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"corrupt", [&] { testing::write_file(paths.intent_file(), "{\"version\":1,"); }},
        {"writable by others",
         [&] {
             ASSERT_TRUE(save_intent(paths.intent_file(),
                                     Intent{ServiceCommand{cmd::ConnectWireGuard{kWireGuardConfig}},
                                            std::nullopt,
                                            {},
                                            std::nullopt,
                                            {}}));
             ::chmod(paths.intent_file().c_str(), 0666);
         }},
    };
    for (const auto& c : cases) {
        fs::create_directories(paths.state_dir);
        c.plant();
        VpnHandler h(paths, timings, tools);
        auto& t = stand_in(h);
        tools.clear_log();
        run_sync(h.start_up([this] { return now; }));
        EXPECT_THAT(tools.log(), ::testing::HasSubstr(lockdown_ruleset())) << c.name;
        auto status = run_sync(h.get_status()).status;
        EXPECT_EQ(status->state, VpnState::Error) << c.name;
        EXPECT_TRUE(status->error_message->starts_with("Saved connection state is unusable"))
            << *status->error_message;
        supervise(h);
        EXPECT_EQ(t.ups, 0) << c.name;
        EXPECT_TRUE(h.kill_switch().enabled());
        send(h, cmd::Disconnect{});
        EXPECT_FALSE(h.kill_switch().enabled());
        EXPECT_FALSE(load_intent(paths.intent_file()).value()->connected()) << c.name;
    }
}

TEST(Uplink, DefaultRouteAndPeerEndpointsAreReadStrictly) {
    struct Case {
        const char* output;
        std::optional<DefaultRoute> route;
    } cases[] = {
        {"", std::nullopt},
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\ndefault via 10.0.0.1 dev wlan0\n",
         DefaultRoute{"192.168.1.1", "eth0"}},
        {"default dev ppp0 scope link\n", DefaultRoute{std::nullopt, "ppp0"}},
        {"unreachable default metric 4278198272\n", std::nullopt},
        {"10.0.0.0/8 via 10.1.1.1 dev eth0\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_default_route(c.output), c.route) << c.output;

    const std::string key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    EXPECT_EQ(
        parse_peer_endpoints(key + "\t203.0.113.5:51820\n" + key + "\t(none)\n" + key +
                             "\t[2001:db8::1]:51820\n-" + key.substr(1) +
                             "\t203.0.113.5:1\nshort\t203.0.113.5:1\n" + key + "\t--help\n"),
        (std::vector<PeerEndpoint>{{key, "203.0.113.5:51820"}, {key, "[2001:db8::1]:51820"}}));
}

class NetworkChange : public Recovery {
  protected:
    // A WireGuard stand-in connected with the kill switch and a bypass route via 192.168.1.1.
    ScriptedTunnel& connected(VpnHandler& h) {
        auto& t = stand_in(h);
        EXPECT_EQ(send(h, cmd::ConnectWireGuard{kWireGuardConfig}).status->state,
                  VpnState::Connected);
        EXPECT_TRUE(
            send(h, cmd::EnableKillSwitch{"203.0.113.5", 51820, "corvale0", {}, false}).success);
        EXPECT_TRUE(send(h, cmd::AddBypassRoute{"198.51.100.7", "192.168.1.1"}).success);
        uplink(h, DefaultRoute{"192.168.1.1", "eth0"});  // the first look only records it
        tools.clear_log();
        return t;
    }
};

TEST_F(NetworkChange, NewUplinkMovesBypassRoutesAndTheTunnelNoUplinkWaits) {
    VpnHandler h(paths, timings, tools);
    auto& t = connected(h);
    auto since = run_sync(h.get_status()).status->connected_since;
    const DefaultRoute eth{"192.168.1.1", "eth0"}, wifi{"192.168.2.1", "wlan0"},
        lte{"10.20.0.1", "wwan0"};
    const std::string changed = "The network changed: reconnecting over the new uplink";
    const std::string waiting(kWaitingForNetwork);
    const std::string gone = "WireGuard tunnel went down: interface corvale0 is gone";
    const auto C = VpnState::Connected, R = VpnState::Reconnecting;
    // Each row: the uplink the kernel reports (nothing: no default route), whether the tunnel
    // can follow it by itself, whether it died meanwhile; then what the status says, how many
    // times the tunnel was rebuilt and asked to follow, where the bypass route goes.
    struct Step {
        std::optional<DefaultRoute> uplink;
        bool roams;
        std::optional<std::string> dead;
        VpnState state;
        std::optional<std::string> error;
        std::optional<std::uint32_t> attempt;
        int ups, follows;
        const char* bypass_gateway;
    } steps[] = {
        // the same uplink again (a message about something else): nothing happens
        {eth, true, {}, C, {}, {}, 0, 0, "192.168.1.1"},
        // WireGuard follows a new gateway without a rebuild
        {wifi, true, {}, C, {}, {}, 0, 1, "192.168.2.1"},
        // a tunnel whose path went the old way is rebuilt at once
        {lte, false, {}, R, changed, 1u, 0, 2, "10.20.0.1"},
        // no uplink: protection holds, no attempt is made however long it lasts
        {std::nullopt, true, {}, R, waiting, {}, 0, 2, "10.20.0.1"},
        // it comes back and the tunnel follows it
        {wifi, true, {}, C, {}, {}, 0, 3, "192.168.2.1"},
        // gone again, and the tunnel dies meanwhile: rebuilt once a network is back
        {std::nullopt, true, gone, R, waiting, {}, 0, 3, "192.168.2.1"},
        {lte, true, {}, R, changed, 1u, 0, 3, "10.20.0.1"},
    };
    int ups = t.ups;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.uplink ? s.uplink->device : "none");
        t.roams = s.roams;
        if (s.dead) t.dead = s.dead;
        uplink(h, s.uplink);
        auto status = run_sync(h.get_status()).status;
        EXPECT_EQ(status->state, s.state);
        EXPECT_EQ(status->error_message, s.error);
        EXPECT_EQ(status->reconnect_attempt, s.attempt);
        EXPECT_EQ(t.ups - ups, s.ups);
        EXPECT_EQ(t.follows, s.follows);
        EXPECT_EQ(h.intent().bypass,
                  (std::vector<BypassRoute>{{"198.51.100.7", s.bypass_gateway}}));
        EXPECT_EQ(h.routes().entries(),
                  (std::vector<BypassRoute>{{"198.51.100.7", s.bypass_gateway}}));
        // A tunnel that followed was never down: it keeps its time.
        if (s.state == VpnState::Connected) {
            EXPECT_EQ(status->connected_since, since);
        }
        // The watchdog then: a due attempt runs, except while there is no network.
        now += 1h;
        supervise(h);
        EXPECT_EQ(t.ups - ups, s.uplink ? (s.state == VpnState::Reconnecting ? 1 : 0) : 0);
        if (!s.uplink) {
            EXPECT_EQ(h.state(), VpnState::Reconnecting);
        }
        ups = t.ups;
        if (h.state() == VpnState::Connected)
            since = run_sync(h.get_status()).status->connected_since;
    }
    EXPECT_EQ(h.state(), VpnState::Connected);
    EXPECT_THAT(tools.log(),
                ::testing::HasSubstr("ip route replace 198.51.100.7/32 via 192.168.2.1"));
    EXPECT_TRUE(h.kill_switch().enabled());
    EXPECT_FALSE(kill_switch_gap());
    EXPECT_EQ(load_intent(paths.intent_file()).value()->bypass,
              (std::vector<BypassRoute>{{"198.51.100.7", "10.20.0.1"}}));
    // Disconnect ends the wait too: nothing is held for a tunnel nobody wants.
    uplink(h, std::nullopt);
    EXPECT_EQ(send(h, cmd::Disconnect{}).status->state, VpnState::Disconnected);
    EXPECT_FALSE(h.waiting_for_network());
    uplink(h, lte);
    EXPECT_EQ(h.state(), VpnState::Disconnected);
}

TEST_F(NetworkChange, RestartWhileTheUplinkIsGoneRetriesAtOnceWhenItReturns) {
    {
        VpnHandler before(paths, timings, tools);
        connected(before);
        run_sync(before.stop_for_restart());
    }
    VpnHandler h(paths, timings, tools);
    auto& t = stand_in(h);
    t.outcomes.push_back(UpResult::failed("wg-quick up failed: Network is unreachable"));
    run_sync(h.start_up([this] { return now; }));
    // No default route from the start is no reason to wait: the server may be on the LAN.
    uplink(h, std::nullopt);
    supervise(h);
    EXPECT_EQ(t.ups, 1);
    EXPECT_EQ(run_sync(h.get_status()).status->reconnect_attempt, 2u);
    EXPECT_TRUE(h.kill_switch().enabled());
    // A network appears: the next attempt is due now, not after its pause.
    uplink(h, DefaultRoute{"192.168.1.1", "eth0"});
    EXPECT_EQ(run_sync(h.get_status()).status->reconnect_attempt, 1u);
    supervise(h);
    EXPECT_EQ(t.ups, 2);
    EXPECT_EQ(h.state(), VpnState::Connected);
}

TEST_F(NetworkChange, FirstDefaultRouteLeavesAWorkingTunnelAlone) {
    VpnHandler h(paths, timings, tools);
    auto& t = stand_in(h);
    t.roams = false;
    uplink(h, std::nullopt);  // a server on the local network needs no gateway
    send(h, cmd::ConnectWireGuard{kWireGuardConfig});
    uplink(h, DefaultRoute{"192.168.1.1", "eth0"});
    EXPECT_EQ(h.state(), VpnState::Connected);
    EXPECT_EQ(t.ups, 1);
}

TEST_F(NetworkChange, SilenceIsJudgedOnTheTunnelsOwnEvidence) {
    timings.supervisor.liveness_poll = 1000ms;
    timings.supervisor.silence_limit = 3000ms;
    timings.supervisor.silence_grace = 2000ms;
    // One look a second at the packets received and sent, and what the tunnel's own evidence
    // says if it is asked at that look ('A' the peer answers, 'U' nothing shows, 'D' dead); 'C'
    // connected, 'R' reconnecting.
    const std::vector<PacketCounts> unanswered{{5, 5},  {5, 10}, {5, 20}, {5, 30}, {5, 40},
                                               {5, 50}, {5, 60}, {5, 70}, {5, 80}};
    struct Case {
        const char* name;
        std::vector<PacketCounts> looks;
        const char* evidence;
        const char* states;
        int rebuilds;
        int asked;  // how often the evidence was asked: never while the counters show nothing
    } cases[] = {
        {"idle",
         {{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}},
         "DDDDDDD",
         "CCCCCCC",
         0,
         0},
        {"busy",
         {{5, 5}, {9, 9}, {20, 30}, {40, 50}, {41, 60}, {50, 70}},
         "DDDDDD",
         "CCCCCC",
         0,
         0},
        // a few lookups to a dead host, then quiet: not even worth a look
        {"few unanswered",
         {{5, 5}, {5, 6}, {5, 7}, {5, 7}, {5, 7}, {5, 7}},
         "DDDDDD",
         "CCCCCC",
         0,
         0},
        {"answered just in time",
         {{5, 5}, {5, 10}, {5, 20}, {5, 30}, {6, 40}},
         "DDDDD",
         "CCCCC",
         0,
         0},
        // someone sends to an address that never answers; the peer still answers the tunnel
        {"flood, peer answers", unanswered, "AAAAAAAAA", "CCCCCCCCC", 0, 2},
        // nothing of the tunnel's own shows either way: the counters alone decide nothing
        {"flood, nothing shows", unanswered, "UUUUUUUUU", "CCCCCCCCC", 0, 5},
        // asked on through the grace, in case the peer is heard from again
        {"dead path", unanswered, "DDDDDDDDD", "CCCCRRCCC", 1, 3},
        {"dead once evidence shows", unanswered, "UUUUUDDDD", "CCCCCRRCC", 1, 4},
        // the peer is heard from again within the grace
        {"answers in the grace", unanswered, "UUUUDAUUU", "CCCCRCCCC", 0, 2},
        {"traffic back in the grace",
         {{5, 5}, {5, 10}, {5, 20}, {5, 30}, {5, 40}, {9, 50}, {9, 50}},
         "DDDDDDD",
         "CCCCRCC",
         0,
         1},
    };
    const auto verdict = [](char c) {
        return c == 'A'   ? PathEvidence::answers()
               : c == 'D' ? PathEvidence::dead("no answer")
                          : PathEvidence::unknown();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VpnHandler h(paths, timings, tools);
        auto& t = stand_in(h);
        send(h, cmd::ConnectWireGuard{kWireGuardConfig});
        const auto since = run_sync(h.get_status()).status->connected_since;
        std::string states;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            t.counts = c.looks[i];
            t.path = verdict(c.evidence[i]);
            supervise(h);
            auto status = run_sync(h.get_status()).status;
            states += status->state == VpnState::Connected ? 'C' : 'R';
            if (status->state == VpnState::Reconnecting) {
                EXPECT_TRUE(status->error_message->starts_with("The tunnel passes no traffic: "))
                    << *status->error_message;
            }
            now += 1s;
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(t.ups - 1, c.rebuilds);
        EXPECT_EQ(t.evidence_asked, c.asked);
        // Each fresh tunnel lets its evidence learn the working path first.
        EXPECT_EQ(t.evidence_begun, 1 + c.rebuilds);
        // A silent WireGuard tunnel is first asked to move onto the uplink again.
        EXPECT_EQ(t.follows, std::string(c.states).find('R') == std::string::npos ? 0 : 1);
        if (c.rebuilds == 0) {
            EXPECT_EQ(run_sync(h.get_status()).status->connected_since, since);
        }
        send(h, cmd::Disconnect{});
    }
}

}  // namespace
}  // namespace corvale::service
