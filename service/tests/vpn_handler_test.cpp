/*
 * Drives the daemon's command handler one command at a time and checks the reply, the state left
 * behind, the log and the system commands it runs, with table tests for a few text and secret
 * helpers. The fixture supplies a temporary directory, paths inside it and a recorder for tool
 * calls. Paths and timings go in through the constructor, so a test changes them before it builds
 * the handler, and it clears the recorder just before the command it wants to look at. Several
 * connects are meant to fail: a failed one still leaves its protocol, endpoint port and error for
 * later commands to meet.
 */
#include "service/src/daemon/vpn_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <thread>

#include "service/src/base/async.hpp"
#include "service/src/tunnels/proxy_tunnel.hpp"
#include "service/src/tunnels/wireguard_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

TEST(SanitizeError, DriveLetterPaths) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Failed: C:\\Program Files\\x.exe missing", "Failed: <path> Files\\x.exe missing"},
        {"open D:\\corvale\\wg.conf: denied", "open <path> denied"},
        {"no path here", "no path here"},
        {"c:\\lower is kept", "c:\\lower is kept"},
        {"X:\\", "<path>"},
        {"A: not a path", "A: not a path"},
        {"caf\xC3\xA9 Z:\\t\xC3\xA9st\tok", "caf\xC3\xA9 <path>\tok"},
    };
    // The input is printed on failure, since the loop gives the same line number for every case.
    for (const auto& c : cases) EXPECT_EQ(sanitize_error(c.in), c.out) << c.in;
}

// The fraction gets no digits, three, six or nine, whichever is the shortest that loses nothing.
// 123400000 ns is 123.4 ms, not a whole number of milliseconds, so it prints as .123400, while 5
// ns needs nine digits. A zero fraction drops the point too.
TEST(ConnectedSince, Rfc3339Fractions) {
    EXPECT_EQ(format_rfc3339_utc(1738310709, 123000000), "2025-01-31T08:05:09.123+00:00");
    EXPECT_EQ(format_rfc3339_utc(1738310709, 0), "2025-01-31T08:05:09+00:00");
    EXPECT_EQ(format_rfc3339_utc(1738310709, 123400000), "2025-01-31T08:05:09.123400+00:00");
    EXPECT_EQ(format_rfc3339_utc(1738310709, 5), "2025-01-31T08:05:09.000000005+00:00");
    EXPECT_EQ(format_rfc3339_utc(0, 1000), "1970-01-01T00:00:00.000001+00:00");
}

// The 24 bytes are cut once: the first 8 become the 16 hex digits of the OpenVPN password, the
// other 16 the 32 digits of the IPC token. The fallback generator gives the same bytes for the
// same seed, so its output can be pinned for two seeds.
TEST(Secrets, FallbackGeneratorAndSplit) {
    // Joins both parts again in byte order, so one string shows the generator's whole output.
    auto hex = [](const std::array<std::uint8_t, 24>& b) {
        return secrets_from(b).openvpn_password + secrets_from(b).ipc_token;
    };
    EXPECT_EQ(hex(lcg_bytes(0)), "bfdfb435b05a53fce09b4fd2063d341e49129b232e35cf6a");
    EXPECT_EQ(hex(lcg_bytes(12345)), "f837828554d61ba6121517b16510d50c57ef245dfaf4131b");
    auto s = secrets_from(lcg_bytes(0));
    EXPECT_EQ(s.openvpn_password, "bfdfb435b05a53fc");
    EXPECT_EQ(s.ipc_token, "e09b4fd2063d341e49129b232e35cf6a");
}

// Common ground for the handler tests. The handler itself is a local of each test, so it is
// destroyed before the recorder and the temporary directory it was given.
class Handler : public ::testing::Test {
  protected:
    // Runs the command's coroutine to its end, so a test can look at the handler's state as soon
    // as it has the reply.
    ServiceResponse send(VpnHandler& h, ServiceCommand c) { return run_sync(h.handle_command(c)); }

    TempDir dir;
    RecordingTools tools;
    // Built from dir, so it has to stay below it: members are initialized in the order of their
    // declaration.
    ServicePaths paths = testing::paths_in(dir);
};

// The constructor alone prepares the state tree and the token file; no command has to be sent
// first.
TEST_F(Handler, CreationMakesStateTreeAndToken) {
    LogCapture logs("corvale_service::vpn_handler");
    VpnHandler a(paths, testing::quick_timings(), tools);
    struct stat st{};
    ASSERT_EQ(::stat(paths.state_dir.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison. 0711 lets other users
    // pass through to a file whose name they know, but not list the directory.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    for (const auto& d : {paths.wireguard_dir(), paths.openvpn_dir(), paths.xray_dir()})
        EXPECT_TRUE(fs::is_directory(d));
    ASSERT_EQ(::stat(paths.token_file().c_str(), &st), 0);
    // Readable by other local users, who also need the directory's search bit above to get to it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string token = testing::read_file(paths.token_file());
    EXPECT_EQ(token, a.ipc_token());
    // Stops here on a wrong length, before the check of the digits, which an empty token would
    // pass.
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.openvpn_password().size(), 16u);
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("IPC token written to " + paths.token_file()));

    // A second handler on the same paths stands for a restart: it makes a new token and replaces
    // the old one in the file, so a client has to read the file again.
    VpnHandler b(paths, testing::quick_timings(), tools);
    EXPECT_NE(b.ipc_token(), a.ipc_token());
    EXPECT_EQ(testing::read_file(paths.token_file()), b.ipc_token());
}

TEST_F(Handler, UnreadableRandomSourceFallsBack) {
    LogCapture logs("corvale_service::vpn_handler");
    // Has to be set before the handler is built, because the secrets are made in its constructor.
    paths.urandom = dir.path + "/no-such-device";
    VpnHandler h(paths, testing::quick_timings(), tools);
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("warning /dev/urandom unavailable, using fallback PRNG"));
    EXPECT_EQ(h.ipc_token().size(), 32u);
}

// The token file is the way clients learn the token, but failing to write it is logged and not
// fatal: the handler is built and still holds a full token in memory.
TEST_F(Handler, TokenFileFailureKeepsRunning) {
    LogCapture logs("corvale_service::vpn_handler");
    fs::create_directories(paths.token_file());  // a directory where the file should go
    VpnHandler h(paths, testing::quick_timings(), tools);
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("error Failed to write IPC token: Is a directory"));
    EXPECT_EQ(h.ipc_token().size(), 32u);
}

// Compares whole JSON bodies, so the order of the fields and the explicit nulls are part of what
// is checked.
TEST_F(Handler, StatusAfterStartFailedConnectAndDisconnect) {
    VpnHandler h(paths, testing::quick_timings(), tools);
    EXPECT_EQ(
        ipc::encode_response_body(run_sync(h.get_status())),
        R"({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null}})");

    // The forbidden directive fails the connect, yet the handler has already noted the protocol
    // and read the port from the Endpoint line. Both stay with the error until a disconnect clears
    // them.
    auto r = send(h, cmd::ConnectWireGuard{"[Peer]\nEndpoint = 1.2.3.4:51820\nPostUp = x\n"});
    EXPECT_EQ(
        ipc::encode_response_body(r),
        R"({"success":false,"error":"WireGuard config contains forbidden directive: 'PostUp'"})");
    EXPECT_EQ(
        ipc::encode_response_body(run_sync(h.get_status())),
        R"({"success":true,"status":{"state":"error","protocol":"wireguard","connected_since":null,"error_message":"WireGuard config contains forbidden directive: 'PostUp'"}})");
    EXPECT_EQ(h.endpoint_port(), 51820);

    auto d = send(h, cmd::Disconnect{});
    EXPECT_EQ(
        ipc::encode_response_body(d),
        R"({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null}})");
    EXPECT_FALSE(h.endpoint_port());
}

// The first connect of a new handler is not limited. It starts the wait even though its config is
// refused, so a failed attempt counts like a good one, and the wait holds across protocols:
// WireGuard first, then Xray.
TEST_F(Handler, RateLimitAndFirstConnectFree) {
    VpnHandler h(paths, testing::quick_timings(), tools);
    EXPECT_EQ(send(h, cmd::ConnectWireGuard{"Table = off\n"}).error,
              "WireGuard config contains forbidden directive: 'Table'");
    auto second = send(h, cmd::ConnectXray{"{}", "{}"});
    EXPECT_EQ(second.error, "Rate limited: wait 5s before connecting again");
    // A refused connect changes nothing.
    EXPECT_EQ(h.protocol(), ipc::VpnProtocol::WireGuard);
    EXPECT_EQ(h.state(), VpnState::Error);
}

TEST_F(Handler, RateLimitCountsWholeSeconds) {
    auto timings = testing::quick_timings();
    timings.supervisor.rate_limit =
        std::chrono::milliseconds(1500);  // whole seconds of a 1.5 s limit: 1
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock is a lambda that reads now by reference, so moving now moves the handler's time
    // and the test needs no sleeping.
    VpnHandler h(paths, timings, tools, [&] { return now; });
    // An empty config fails in any case. What matters is whether the error is the rate limiter's,
    // hence the look at its first letters.
    EXPECT_FALSE(send(h, cmd::ConnectWireGuard{""}).error->starts_with("Rate"));
    now += std::chrono::milliseconds(500);
    // Half a second into a limit that counts as 1 s, the wait is given as a full second and not as
    // 0.
    EXPECT_EQ(send(h, cmd::ConnectWireGuard{""}).error,
              "Rate limited: wait 1s before connecting again");
    now += std::chrono::milliseconds(1000);
    EXPECT_FALSE(send(h, cmd::ConnectWireGuard{""}).error->starts_with("Rate"));
}

// A command can be dropped in the middle of a teardown. The state then stays at disconnecting,
// which blocks commands that would change the network, while a new disconnect must still get
// through or the handler would be stuck.
TEST_F(Handler, AbandonedCommandLeavesBusyState) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto timings = testing::quick_timings();
    // Much longer than the 300 ms timer below, so the disconnect is sure to be still waiting when
    // the timer cuts it off.
    timings.tunnels.singbox_term_grace = std::chrono::milliseconds(5000);
    VpnHandler h(paths, timings, tools);
    // A sing-box that ignores TERM keeps the teardown waiting; cut it off there, as the
    // connection deadline would.
    std::string prog = dir.path + "/sing-box";
    testing::write_file(prog, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
    fs::permissions(prog, fs::perms::owner_all);
    // The tunnel comes back as its base type; the one for Xray is a ProxyTunnel. Starting its
    // sing-box directly gives the disconnect a process to stop without going through a connect.
    auto& proxy = static_cast<ProxyTunnel&>(h.tunnel(ipc::VpnProtocol::Xray));
    auto started = proxy.singbox().start(prog, {});
    ASSERT_TRUE(started);
    // Copied now, because the cleanup at the end needs the pid after the handler has let go of the
    // process.
    const pid_t pid = *started;
    run_sync([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(300));
        // The operator waits for whichever side finishes first and cancels the other. The timer
        // wins here, so the disconnect's coroutine is cancelled inside its wait for sing-box.
        co_await (h.handle_command(cmd::Disconnect{}) || t.async_wait(boost::asio::use_awaitable));
    }());
    EXPECT_EQ(h.state(), VpnState::Disconnecting);
    EXPECT_EQ(send(h, cmd::AddBypassRoute{"1.1.1.1", "2.2.2.2"}).error,
              "VPN is busy (disconnecting)");
    EXPECT_EQ(send(h, cmd::EnableKillSwitch{"1.1.1.1", 1, "corvale0", {}, false}).error,
              "VPN is busy (disconnecting)");
    // The empty config would be an error of its own; getting the busy error shows that the state
    // is checked first.
    EXPECT_EQ(send(h, cmd::ConnectWireGuard{""}).error, "VPN is busy (disconnecting)");
    EXPECT_TRUE(send(h, cmd::Ping{}).success);
    EXPECT_TRUE(send(h, cmd::GetStatus{}).success);
    // Disconnect still goes through and finishes the job from the pid file.
    EXPECT_EQ(send(h, cmd::Disconnect{}).status->state, VpnState::Disconnected);
    // End ours, by pid, should the teardown have missed it (a reused pid runs something else).
    if (testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(prog) !=
        std::string::npos)
        ::kill(pid, SIGKILL);
}

// The rules are built from addresses, so a host name is refused and not looked up. For a good
// address the test reads the rules handed to the recorder: which port is let out, which bypass
// addresses, and what is left out.
TEST_F(Handler, KillSwitchCommand) {
    LogCapture logs("corvale_service::vpn_handler");
    VpnHandler h(paths, testing::quick_timings(), tools);
    EXPECT_EQ(send(h, cmd::EnableKillSwitch{"vpn.example.com", 443, "corvale0", {}, false}).error,
              "Invalid server IP address");

    // The active tunnel's endpoint port wins over the client's; split tunnel needs an Xray tunnel.
    send(h, cmd::ConnectWireGuard{"[Peer]\nEndpoint = 203.0.113.5:51820\n"});
    // Drops the calls of the connect and its teardown, so what follows is the kill switch's own
    // doing.
    tools.clear_log();
    // The client sends port 443, a bypass list with one bad entry and the split tunnel flag. The
    // port is replaced by 51820 from the config, the bad entry is skipped while its neighbours
    // keep their order, and the flag is ignored with a warning.
    auto r = send(h, cmd::EnableKillSwitch{
                         "203.0.113.5", 443, "corvale0", {"10.1.1.1", "bad", "10.1.1.2"}, true});
    EXPECT_TRUE(r.success);
    std::string calls = tools.log();
    // WireGuard speaks UDP only: nothing else to its server leaves.
    EXPECT_THAT(calls, ::testing::HasSubstr("ip daddr 203.0.113.5 udp dport 51820 accept"));
    EXPECT_THAT(calls, ::testing::Not(::testing::HasSubstr("tcp dport 51820")));
    EXPECT_THAT(calls, ::testing::HasSubstr(
                           "ip daddr 10.1.1.1 accept\n        ip daddr 10.1.1.2 accept\n"));
    EXPECT_THAT(calls, ::testing::Not(::testing::HasSubstr("meta mark")));
    EXPECT_THAT(
        logs.text(),
        ::testing::HasSubstr(
            "Kill switch: using endpoint port 51820 from the active config (client sent 443)"));
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr(
                    "warning Kill switch: split tunnel permit requested without an active sing-box "
                    "tunnel, ignoring"));
    EXPECT_TRUE(h.kill_switch().enabled());
    EXPECT_TRUE(send(h, cmd::DisableKillSwitch{}).success);
    EXPECT_FALSE(h.kill_switch().enabled());
}

// One bad address does not undo the rest of a batch: the good ones are added, and the reply fails
// with the errors joined by a semicolon in the order of the request. An empty batch succeeds, and
// a route that is not on the handler's own list is refused for removal.
TEST_F(Handler, BypassRoutesJoinFailuresAndDisconnectClears) {
    VpnHandler h(paths, testing::quick_timings(), tools);
    auto r = send(h, cmd::AddBypassRoutes{{"10.0.0.1", "10.0.0.999", "10.0.0.3"}, "192.168.1.1"});
    EXPECT_EQ(r.error, "Invalid IP address: 10.0.0.999");
    EXPECT_EQ(h.routes().routes(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(send(h, cmd::AddBypassRoutes{{"x", "y"}, "192.168.1.1"}).error,
              "Invalid IP address: x; Invalid IP address: y");
    EXPECT_TRUE(send(h, cmd::AddBypassRoutes{{}, "192.168.1.1"}).success);
    EXPECT_EQ(send(h, cmd::RemoveBypassRoute{"10.0.0.2"}).error,
              "Route 10.0.0.2 was not added by Corvale");
    tools.clear_log();
    send(h, cmd::Disconnect{});
    std::string calls = tools.log();
    auto first = calls.find("ip route del 10.0.0.1/32");
    auto second = calls.find("ip route del 10.0.0.3/32");
    // A missing call would be npos, the largest value, and make the order check below meaningless,
    // so both have to be found first.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_TRUE(h.routes().routes().empty());
}

// A disconnect does not trust the handler's own idea of what is up: leftovers of an earlier run
// may exist. It runs wg-quick down, deletes both nft tables and removes the WireGuard config even
// from the disconnected state.
TEST_F(Handler, DisconnectWithNothingUpRunsEveryTeardown) {
    VpnHandler h(paths, testing::quick_timings(), tools);
    testing::write_file(paths.wireguard_config(), "[Interface]\n");
    testing::write_file(paths.xray_pid(), "abc");
    tools.clear_log();
    send(h, cmd::Disconnect{});
    std::string calls = tools.log();
    EXPECT_THAT(calls, ::testing::HasSubstr("wg-quick down " + paths.wireguard_config()));
    EXPECT_THAT(calls, ::testing::HasSubstr("delete table inet corvale_v6"));
    EXPECT_THAT(calls, ::testing::HasSubstr("delete table inet corvale_ks"));
    EXPECT_FALSE(fs::exists(paths.wireguard_config()));
    // No sing-box slot is held, so the proxy stop is not run and its pid file stays.
    EXPECT_TRUE(fs::exists(paths.xray_pid()));
}

TEST_F(Handler, CancelFile) {
    LogCapture logs("corvale_service::vpn_handler");
    VpnHandler h(paths, testing::quick_timings(), tools);
    EXPECT_FALSE(h.is_cancelled());
    testing::write_file(paths.cancel_file(), "");
    // Asking is what looks for the file. Once it is seen, the shared flag is set as well, for code
    // that holds the flag and not the handler.
    EXPECT_TRUE(h.is_cancelled());
    EXPECT_TRUE(h.cancel_flag()->load());
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("Cancel file detected, aborting connect"));

    // A cancel file that is already there is removed by the connect's own teardown.
    auto r = send(h, cmd::ConnectWireGuard{"[Peer]\nEndpoint = 203.0.113.5:51820\n"});
    EXPECT_EQ(r.error, "WireGuard tunnel did not become active within 0.03 seconds");
    EXPECT_FALSE(fs::exists(paths.cancel_file()));
    EXPECT_FALSE(h.cancel_flag()->load());
}

// A cancel that arrives between the old tunnel's teardown and the new tunnel's start must stop the
// connect there. It is answered as a success with state disconnected, not as an error.
TEST_F(Handler, CancelFileDuringTeardownPauseCancelsBeforeStart) {
    LogCapture logs("corvale_service::vpn_handler");
    auto timings = testing::quick_timings();
    // Long enough for the other thread to notice that the file is gone and write a new one before
    // the pause ends.
    timings.supervisor.disconnect_pause = std::chrono::milliseconds(600);
    // Two connects follow each other at once, and the limiter would refuse the second.
    timings.supervisor.rate_limit = std::chrono::milliseconds(0);
    VpnHandler h(paths, timings, tools);
    // A connect pauses after its teardown when a tunnel was there, even a failed one.
    EXPECT_FALSE(send(h, cmd::ConnectOpenVpn{"client\n"}).success);
    // The teardown removes a cancel file just before its pause: one written once that one is
    // gone arrives inside the pause.
    testing::write_file(paths.cancel_file(), "");
    // Waits for the teardown to remove the first file, which marks the moment just before the
    // pause, then writes the second. It has to run beside the connect, which blocks this thread.
    std::thread creator([&] {
        testing::wait_for([&] { return !fs::exists(paths.cancel_file()); });
        testing::write_file(paths.cancel_file(), "");
    });
    auto r = send(h, cmd::ConnectOpenVpn{"client\n"});
    creator.join();
    EXPECT_TRUE(r.success);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("OpenVPN connect cancelled before start"));
    EXPECT_FALSE(fs::exists(paths.cancel_file()));
    EXPECT_FALSE(h.cancel_flag()->load());
}

// Cleanup at startup works from the files a previous run left. Unlike a disconnect it takes the
// WireGuard interface down but keeps the config file, and it removes a pid file whose content is a
// number that is no process.
TEST_F(Handler, StaleCleanup) {
    LogCapture logs("corvale_service::vpn_handler");
    VpnHandler h(paths, testing::quick_timings(), tools);
    testing::write_file(paths.wireguard_config(), "[Interface]\n");
    // A pid of -1 must not reach kill, where it means every process the caller may signal.
    testing::write_file(paths.openvpn_pid(), "-1");
    testing::write_file(paths.xray_pid(), "\xff\xfe");  // not UTF-8: unreadable, left alone
    tools.clear_log();
    run_sync(h.cleanup_stale_state());
    std::string calls = tools.log();
    EXPECT_THAT(calls, ::testing::HasSubstr("wg-quick down " + paths.wireguard_config()));
    EXPECT_TRUE(fs::exists(paths.wireguard_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_pid()));
    EXPECT_TRUE(fs::exists(paths.xray_pid()));
    EXPECT_THAT(calls, ::testing::Not(::testing::HasSubstr("kill ")));
    EXPECT_THAT(calls, ::testing::HasSubstr("nft -f -\ndelete table inet corvale_ks"));
    EXPECT_THAT(calls, ::testing::HasSubstr("nft -f -\ndelete table inet corvale_v6"));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info Cleaning up stale VPN state..."));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info Stale cleanup done"));
}

// Naming programs can be refused for three reasons: the tunnel is a proxy, the cgroup v2 tree is
// missing, or lockdown is on. The test goes through them and expects the state and the intent to
// stay as they were.
TEST_F(Handler, ConnectsNamingProgramsToExcludeAreRefusedBeforeAnythingChanges) {
    paths.cgroup_mounts = {dir.path + "/no-cgroup"};
    // Past the connect rate limit at every request.
    auto now = std::chrono::steady_clock::now();
    VpnHandler h(paths, testing::quick_timings(), system_tools(), [&] {
        // Each reading of the clock moves it 10 s on.
        now += std::chrono::seconds(10);
        return now;
    });
    const ipc::cmd::ConnectProtection named{.bypass_ips = {}, .exclude_apps = {"steam"}};
    // Turns the list round, to programs that alone use the tunnel. It needs the same control
    // groups, so it meets the same refusals.
    const ipc::cmd::ConnectProtection only{.bypass_ips = {}, .only_apps = {"firefox"}};
    auto refused = [&](ServiceCommand c, const char* error) {
        tools.clear_log();
        EXPECT_EQ(send(h, c).error, error);
        EXPECT_EQ(tools.log(), "");
        EXPECT_EQ(h.state(), ipc::VpnState::Disconnected);
        EXPECT_FALSE(h.intent().connected());
    };
    refused(ipc::cmd::ConnectXray{"{}", "{}", named},
            "Cannot exclude programs from a proxy tunnel: its sing-box document names them");
    refused(ipc::cmd::ConnectWireGuard{"[Interface]\n", named},
            "Cannot exclude programs: the unified control-group tree (cgroup v2) is not mounted");
    refused(ipc::cmd::ConnectOpenVpn{"client\n", named},
            "Cannot exclude programs: the unified control-group tree (cgroup v2) is not mounted");
    refused(ipc::cmd::ConnectOpenVpn{"client\n", only},
            "Cannot exclude programs: the unified control-group tree (cgroup v2) is not mounted");
    // The first field turns lockdown on. The tree is still not mounted, so the change of message
    // below shows that lockdown is checked before it.
    ASSERT_TRUE(
        send(h, ipc::cmd::SetSettings{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt})
            .success);
    refused(ipc::cmd::ConnectWireGuard{"[Interface]\n", named},
            "Cannot exclude programs while lockdown is on: nothing leaves outside the tunnel");
    refused(ipc::cmd::ConnectWireGuard{"[Interface]\n", only},
            "Cannot exclude programs while lockdown is on: nothing leaves outside the tunnel");
}

}  // namespace
}  // namespace corvale::service

namespace corvale::service {
namespace {

// Refusals of an exclusion come before anything is put in place, whatever the caller.
TEST_F(Handler, ExclusionRefusalsTouchNothing) {
    // The checks run in order: first whether the caller is known, then whether a tunnel is up.
    // Root gets the same answer as an ordinary user.
    VpnHandler h(paths, testing::quick_timings(), tools);
    tools.clear_log();
    const struct {
        std::optional<uid_t> caller;
        const char* error;
    } cases[] = {
        {std::nullopt, "Cannot exclude programs: the system would not say who asked"},
        {0, "Cannot exclude programs: no tunnel is up"},
        {1000, "Cannot exclude programs: no tunnel is up"},
    };
    for (const auto& c : cases) {
        // The pid is this test's own, a process that surely exists, so the refusal cannot come
        // from a dead one.
        auto reply = run_sync(
            h.handle_command_from(ipc::cmd::ExcludeProcess{std::uint32_t(::getpid())}, c.caller));
        EXPECT_EQ(reply, ServiceResponse::failure(c.error));
    }
    // A command sent without a caller counts as one whose caller is unknown.
    EXPECT_EQ(
        send(h, ipc::cmd::ExcludeProcess{1}),
        ServiceResponse::failure("Cannot exclude programs: the system would not say who asked"));
    // Listing needs neither a caller nor a tunnel.
    auto list = send(h, ipc::cmd::ListExcluded{});
    EXPECT_TRUE(list.success);
    EXPECT_TRUE(list.excluded);
    EXPECT_EQ(tools.log(), "");
}

}  // namespace
}  // namespace corvale::service
