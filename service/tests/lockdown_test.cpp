// Lockdown and auto-connect: the settings file, the lockdown block and how it follows the
// controller's state, so that no step of a connect, disconnect or restart leaves traffic out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "common/ipv4.hpp"
#include "common/wireguard_config.hpp"
#include "service/src/daemon/intent.hpp"
#include "service/src/daemon/settings.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/protection/kill_switch_linux.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/tunnels/tunnel_kinds.hpp"
#include "service/tests/fake_tools.hpp"
#include "service/tests/scripted_tunnel.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::kill_switch_table_deleted_alone;
using testing::ScriptedTunnel;
using testing::use_scripted_tunnel;
namespace fs = std::filesystem;

const char* const kWireGuardConfig =
    "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.8.0.2/32\n[Peer]\nPublicKey = "
    "aGVsbG8=\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n";

// What the EnableKillSwitch commands below are expected to turn into. The address, port and
// interface must match those commands and the endpoint in kWireGuardConfig, because the tests
// compare the finished ruleset text.
const KillSwitchRules kTunnelKillSwitch{
    {{*parse_ipv4("203.0.113.5"), 51820, Transport::Udp}}, "corvale0", {}, false, true};

TEST(SettingsFile, ParseAdmitsOnlyTheKnownShape) {
    const char* good =
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":["198.51.100.7"]})";
    auto s = parse_settings(good);
    ASSERT_TRUE(s) << s.error();
    // The fourth field, allow_lan, is not in the text above, so the true expected here is the
    // default for a missing key.
    EXPECT_EQ(*s, (Settings{true, false, {"198.51.100.7"}, true}));
    EXPECT_EQ(parse_settings(encode_settings(*s)), s);
    // The local-network setting: absent in older files (allowed), kept when written.
    EXPECT_TRUE(s->allow_lan);
    // False is the value worth a round trip: if the encoder left the key out, the parser would
    // fill in true and the two would differ.
    auto blocked = *s;
    blocked.allow_lan = false;
    EXPECT_EQ(parse_settings(encode_settings(blocked)), blocked);

    // Near misses of the accepted shape. They include a key given twice, an address with a leading
    // zero, a repeated address and text after the closing brace, so the parser has to refuse
    // rather than pick a reading.
    const char* refused[] = {
        "",
        "[]",
        R"({"version":1,"lockdown":true,"auto_connect":false})",                     // no list
        R"({"version":2,"lockdown":true,"auto_connect":false,"api_addresses":[]})",  // version
        R"({"lockdown":true,"auto_connect":false,"api_addresses":[]})",              // no version
        R"({"version":1,"lockdown":1,"auto_connect":false,"api_addresses":[]})",     // type
        R"({"version":1,"lockdown":"on","auto_connect":false,"api_addresses":[]})",
        R"({"version":1,"auto_connect":false,"api_addresses":[]})",  // missing
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":[],"x":1})",  // unknown
        R"({"version":1,"lockdown":false,"lockdown":true,"auto_connect":false,"api_addresses":[]})",
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":["0/0"]})",
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":["1.2.3.04"]})",
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":[7]})",
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":["1.2.3.4","1.2.3.4"]})",
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":[]} x)",
        R"({"version":1,"lockdown":true,"auto_connect":false,"api_addresses":[],"allow_lan":0})",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_settings(text)) << text;

    // One address more than the limit, all different, so that folding duplicates cannot bring the
    // list back under it. The index is the last octet, so the texts are valid addresses only while
    // the limit is at most 255.
    std::vector<std::string> many(kMaxApiAddresses + 1, "");
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "10.0.0." + std::to_string(i);
    EXPECT_FALSE(check_api_addresses(many));
    // Here a repeated address is folded into one, while the same repetition inside a settings file
    // makes parse_settings refuse the file.
    EXPECT_EQ(check_api_addresses({"10.0.0.1", "10.0.0.1"}).value().size(), 1u);
}

TEST(SettingsFile, WrittenOwnerOnlyInOneStepAndDistrustedOtherwise) {
    TempDir dir;
    const std::string path = dir.path + "/settings";
    // A missing file is a success that holds no settings, which differs from a file that cannot be
    // used. Only the latter sets an error and keeps lockdown on.
    EXPECT_EQ(load_settings(path).value(), std::nullopt);
    auto absent = read_effective_settings(path);
    EXPECT_FALSE(absent.lockdown());
    EXPECT_FALSE(absent.error);

    ASSERT_TRUE(save_settings(path, Settings{true, true, {"198.51.100.7"}, true}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the set-uid, set-gid and sticky bits as well, so the mode has to be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(load_settings(path).value(), (Settings{true, true, {"198.51.100.7"}, true}));
    ASSERT_TRUE(save_settings(path, Settings{}));
    EXPECT_EQ(load_settings(path).value(), Settings{});
    for (const auto& entry : fs::directory_iterator(dir.path))  // nothing left beside it
        EXPECT_EQ(entry.path().filename(), "settings");

    // Each way the file can stop being ours: lockdown stays on and the reason is given.
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"corrupt", [&] { testing::write_file(path, R"({"version":1,)"); }, "not JSON"},
        {"writable", [&] { ::chmod(path.c_str(), 0666); }, "writable by others"},
        {"foreign", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
         "owned by uid 65534"},
        {"link",
         [&] {
             // Nothing creates the target, so the link dangles. The reason expected is the link
             // itself, not a missing file behind it.
             fs::remove(path);
             fs::create_symlink(dir.path + "/elsewhere", path);
         },
         "it is a symbolic link"},
        {"directory",
         [&] {
             fs::remove(path);
             fs::create_directory(path);
         },
         ""},
    };
    // The foreign case hands the file to another user, which takes a process with the right to do
    // so, normally root.
    for (const auto& c : cases) {
        fs::remove_all(path);
        // The saved values are the opposite of what is expected after the damage: lockdown off and
        // auto-connect on. A reader that still believed the file, or fell back to plain defaults,
        // would fail the checks below.
        ASSERT_TRUE(save_settings(path, Settings{false, true, {}, true}));
        c.make();
        auto effective = read_effective_settings(path);
        EXPECT_TRUE(effective.lockdown()) << c.name;
        EXPECT_FALSE(effective.auto_connect()) << c.name;
        ASSERT_TRUE(effective.error) << c.name;
        EXPECT_NE(effective.error->find(c.reason), std::string::npos) << *effective.error;
        EXPECT_NE(effective.error->find("lockdown stays on"), std::string::npos);
    }
    // Saving replaces a link rather than writing through it.
    fs::remove_all(path);
    // The link dangles again. Opening it for writing would create the target, which is why the
    // last check looks for that file.
    fs::create_symlink(dir.path + "/elsewhere", path);
    ASSERT_TRUE(save_settings(path, Settings{true, false, {}, true}));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(dir.path + "/elsewhere"));
}

// The ruleset is compared as whole text, so a change in the wording or order of rules shows up
// here. Order carries meaning: nft tries a chain's rules from the top, and an accept or drop ends
// the chain for that packet.
TEST(LockdownRuleset, LetsOutOnlyWhatItNames) {
    const std::string local4 =
        "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n";
    const std::string no_lookups =
        "        udp dport { 53, 853 } drop\n"
        "        tcp dport { 53, 853 } drop\n";
    // Runs from the end of the output chain into the start of the forward chain. Neighbour
    // discovery and DHCP stay open so that the link itself keeps working. DHCP is matched on both
    // ports, so a packet to port 67 from an ordinary source port does not pass. The forward chain
    // starts with the lookup drops, ahead of any local network rule.
    const std::string rest =
        "        icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
        "nd-neighbor-advert } accept\n"
        "        udp sport 68 udp dport 67 accept\n"
        "        udp sport 67 udp dport 68 accept\n"
        "        udp sport 546 udp dport 547 accept\n"
        "        udp sport 547 udp dport 546 accept\n"
        "        meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
        "        meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
        "    }\n"
        "    chain forward {\n"
        "        type filter hook forward priority 0; policy drop;\n" +
        no_lookups;
    // Ends the forward chain. The flow is marked before it is refused, because the refusal is a
    // packet sent by this host and has to pass the output chain, whose policy is drop. The reply
    // rule in head accepts it by that same mark; without the pair, forwarded programs would wait
    // for a timeout.
    const std::string reject =
        "        ct mark set 0x5a4d5346\n"
        "        meta l4proto tcp reject with tcp reset\n"
        "        reject with icmpx type admin-prohibited\n"
        "    }\n"
        "}\n";
    const std::string head =
        "table inet corvale_ks {\n"
        "    chain output {\n"
        "        type filter hook output priority 0; policy drop;\n"
        "        oifname \"lo\" accept\n"
        "        ct direction reply ct mark 0x5a4d5346 accept\n";
    // No tunnel: the local resolver answers the client's lookups of the backend.
    EXPECT_EQ(lockdown_ruleset(LockdownRules{{*parse_ipv4("198.51.100.7")}, {}, "", true, false}),
              head + local4 + no_lookups +
                  "        ip daddr 198.51.100.7 tcp dport 443 accept\n"
                  "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n"
                  "        ip6 daddr { fe80::/10, fc00::/7, ff02::/16 } accept\n" +
                  rest + local4 +
                  "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n"
                  "        ip6 daddr { fe80::/10, fc00::/7, ff02::/16 } accept\n" +
                  reject);
    // The local network blocked: not even its resolver, in or out of the tunnel.
    LockdownRules blocked{{*parse_ipv4("198.51.100.7")}, {}, "", true, false};
    // With this off, the private ranges and the multicast and link-local lines vanish from both
    // chains, so rest is followed directly by reject.
    blocked.allow_lan = false;
    EXPECT_EQ(
        lockdown_ruleset(blocked),
        head + no_lookups + "        ip daddr 198.51.100.7 tcp dport 443 accept\n" + rest + reject);

    // The server entry names no transport, and the text expected below opens its port for both TCP
    // and UDP.
    LockdownRules up{{}, {{*parse_ipv4("203.0.113.5"), 51820}}, "corvale0", true, false};
    up.tunnel_up = true;
    const std::string connected = lockdown_ruleset(up);
    EXPECT_THAT(connected,
                ::testing::HasSubstr("        oifname \"corvale0\" accept\n"
                                     "        ip daddr 203.0.113.5 tcp dport 51820 accept\n"
                                     "        ip daddr 203.0.113.5 udp dport 51820 accept\n" +
                                     no_lookups + local4))
        << connected;
    // Nothing established before the block leaves by it; the tunnel's replies come back to
    // forwarded flows only.
    const std::string output = connected.substr(0, connected.find("chain forward"));
    // Cut off before the forward chain, because a rule for established flows is allowed there and
    // must not appear in the output chain.
    EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("established")));
}

// Gives each test its own state directory, recorded tools and short timings. The usual order in a
// test is to write the settings, build the handler, put in the scripted tunnel, and only then call
// start_up. The constructor makes the state directory because paths_in only names it.
class Lockdown : public ::testing::Test {
  protected:
    Lockdown() {
        fs::create_directories(paths.state_dir);
        // Tests send connects and disconnects back to back, so the supervisor's rate limit is
        // taken out of the way.
        timings.supervisor.rate_limit = std::chrono::milliseconds(0);
    }
    ServiceResponse send(VpnHandler& h, ServiceCommand c) { return run_sync(h.handle_command(c)); }
    ScriptedTunnel& stand_in(VpnHandler& h) {
        auto& t = use_scripted_tunnel(tunnel, h, paths, timings, tools);
        // Takes the ruleset at the moment of bring_up. Reading it after the connect has returned
        // could not show whether the server was let out before the tunnel program needed it.
        t.at_up = [this] { seen_at_up = last_ruleset(); };
        t.roams = false;
        return t;
    }
    // The last text given to nft about the kill switch's table.
    std::string last_ruleset() const {
        // Cuts the log into the texts fed to nft. The heading "nft -f -" and its newline are 9
        // characters, so a text starts at at + 9. It runs up to the next line that starts with
        // "nft ", or to the end of the log, so calls to other tools in between would be counted
        // into it.
        const std::string log = tools.log();
        std::string last;
        for (auto at = log.find("nft -f -\n"); at != std::string::npos;) {
            auto next = log.find("\nnft ", at + 9);
            std::string fed = log.substr(
                at + 9, next == std::string::npos ? std::string::npos : next + 1 - (at + 9));
            // Texts for other tables, such as the IPv6 guard's, are passed over, so the result
            // stays the latest one about corvale_ks. It is empty when there was none.
            if (fed.find("corvale_ks") != std::string::npos) last = fed;
            at = next == std::string::npos ? next : log.find("nft -f -\n", next + 1);
        }
        return last;
    }
    bool table_ever_deleted_alone() const { return kill_switch_table_deleted_alone(tools.log()); }
    // Writes the file that a handler takes its settings from, so it has to be called before the
    // handler is built and started.
    void lockdown_on() {
        ASSERT_TRUE(
            save_settings(paths.settings_file(), Settings{true, false, {"198.51.100.7"}, true}));
    }

    // Members are initialised in the order declared, and paths is computed from dir, so dir has to
    // stay above it. It is also destroyed after paths, tools and the tunnel.
    TempDir dir;
    RecordingTools tools;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
    std::unique_ptr<ScriptedTunnel> tunnel;
    std::string seen_at_up;  // the kill switch's table as the tunnel's bring_up found it
};

// The servers each kind's driver reads from a connect: what lockdown and the kill switch let out.
TEST_F(Lockdown, ServersOfEachConnectKind) {
    const std::string xray =
        R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.9","port":8443}]}}]})";
    using T = Transport;
    struct Case {
        ServiceCommand command;
        std::vector<ServerName> servers;
        bool refused = false;
    } cases[] = {
        {cmd::ConnectWireGuard{kWireGuardConfig}, {{"203.0.113.5", 51820, T::Udp}}},
        // as wg reads it: every peer, the key in any case, blanks and comments gone
        {cmd::ConnectWireGuard{
             "[Peer]\n endpoint=203.0.113.6:1000\n[peer]\nEndpoint = 1.1.1.1:1 # x\n"},
         {{"203.0.113.6", 1000, T::Udp}, {"1.1.1.1", 1, T::Udp}}},
        {cmd::ConnectWireGuard{"[Peer]\nEndpoint = vpn.example.com:51820\n"},
         {{"vpn.example.com", 51820, T::Udp}}},
        {cmd::ConnectWireGuard{"[Peer]\nAllowedIPs = 0.0.0.0/0\n"}, {}, true},
        {cmd::ConnectWireGuard{"[Peer]\nEndpoint = 1.1.1.1:https\n"}, {}, true},
        {cmd::ConnectWireGuard{"[Peer]\nEndpoint = [2001:db8::1]:51820\n"}, {}, true},
        // openvpn: every remote; a remote's own port and protocol, else the file's last ones
        {cmd::ConnectOpenVpn{
             "client\nremote 203.0.113.7 1195 udp\nremote 1.1.1.1\nport 443\nproto tcp\n"},
         {{"203.0.113.7", 1195, T::Udp}, {"1.1.1.1", 443, T::Tcp}}},
        {cmd::ConnectOpenVpn{"client\nremote 203.0.113.7\n"}, {{"203.0.113.7", 1194, T::Udp}}},
        {cmd::ConnectOpenVpn{"client\nrport 1196\nremote vpn.example.com 0x1 tcp-client\n"},
         {},
         true},
        // <connection> blocks replace the plain remotes and start from the settings above them
        {cmd::ConnectOpenVpn{"client\nremote 9.9.9.9\nproto tcp\n<connection>\nremote "
                             "203.0.113.8\n</connection>\nport 1\n<connection>\nremote "
                             "203.0.113.9 2\nproto udp\n</connection>\n"},
         {{"203.0.113.8", 1194, T::Tcp}, {"203.0.113.9", 2, T::Udp}}},
        // through a proxy openvpn talks to the proxy only
        {cmd::ConnectOpenVpn{"client\nproto tcp\nremote 203.0.113.7 1194\nsocks-proxy 10.0.0.1\n"},
         {{"10.0.0.1", 1080, T::Tcp}}},
        // UDP through SOCKS goes to a relay the proxy names at run time: refused
        {cmd::ConnectOpenVpn{"client\nremote 203.0.113.7 1194 udp\nsocks-proxy 10.0.0.1\n"},
         {{"10.0.0.1", 1080, T::Tcp}},
         true},
        {cmd::ConnectOpenVpn{"client\nremote 203.0.113.7\nhttp-proxy proxy.example 3128\n"},
         {{"proxy.example", 3128, T::Tcp}}},
        {cmd::ConnectXray{"{}", xray}, {{"198.51.100.9", 8443, T::Both}}},
    };
    // The handler is never started. Each driver is only asked to judge the command, so no tunnel
    // is brought up.
    VpnHandler h(paths, timings, tools);
    for (const auto& c : cases) {
        // The table holds nothing but connect commands, so there is a protocol to dereference.
        // Another kind of command would need a check first.
        auto plan = h.tunnel(*requested_protocol(c.command)).admit(c.command);
        const std::string name(ipc::command_name(c.command));
        EXPECT_EQ(plan.servers, c.servers) << name;
        if (c.refused) {
            EXPECT_TRUE(plan.refusal) << name;
        }
    }
}

TEST_F(Lockdown, BlockFollowsEveryStepWithoutAGap) {
    lockdown_on();
    VpnHandler h(paths, timings, tools);
    auto& t = stand_in(h);
    // nft applies one input as a single transaction. Naming the table before deleting it keeps the
    // delete from failing when no such table exists, and the new table follows in the same input,
    // so there is no moment without rules.
    run_sync(h.start_up());
    // The very first thing nft sees is the block.
    EXPECT_EQ(tools.log().find("nft -f -\ntable inet corvale_ks\ndelete table inet corvale_ks\n"
                               "table inet corvale_ks {"),
              0u)
        << tools.log();
    EXPECT_THAT(last_ruleset(), ::testing::HasSubstr("ip daddr 198.51.100.7 tcp dport 443 accept"));
    auto status = run_sync(h.get_status()).status;
    EXPECT_TRUE(status->lockdown_blocking);
    EXPECT_THAT(ipc::encode_status(*status), ::testing::HasSubstr(R"("lockdown_blocking":true)"));

    // Connecting: the server's endpoint is open before the tunnel program runs.
    auto up = send(h, cmd::ConnectWireGuard{kWireGuardConfig});
    ASSERT_EQ(up.status->state, VpnState::Connected);
    EXPECT_THAT(seen_at_up, ::testing::HasSubstr("ip daddr 203.0.113.5 udp dport 51820 accept"));
    // The flag says that traffic is being held back, not that lockdown is switched on: it is true
    // before the connect, false while connected, and true again after the disconnect, with the
    // setting unchanged throughout.
    EXPECT_FALSE(run_sync(h.get_status()).status->lockdown_blocking);

    // The kill switch takes over, and hands back to the block, each in one transaction.
    ASSERT_TRUE(
        send(h, cmd::EnableKillSwitch{"203.0.113.5", 51820, "corvale0", {}, false}).success);
    EXPECT_EQ(h.kill_switch().mode(), KillSwitch::Mode::Rules);
    // Compared in full, so the switch to the kill switch's rules has to use the same declare,
    // delete and create sequence as the block did.
    EXPECT_EQ(last_ruleset(), "table inet corvale_ks\ndelete table inet corvale_ks\n" +
                                  kill_switch_ruleset(kTunnelKillSwitch));
    ASSERT_TRUE(send(h, cmd::DisableKillSwitch{}).success);
    // The tunnel is still up at this point, so the block that returns has to let corvale0 out. It
    // closes fully only with the disconnect that follows.
    EXPECT_THAT(last_ruleset(), ::testing::HasSubstr("oifname \"corvale0\" accept"));
    send(h, cmd::Disconnect{});
    EXPECT_THAT(last_ruleset(), ::testing::Not(::testing::HasSubstr("203.0.113.5")));
    EXPECT_TRUE(run_sync(h.get_status()).status->lockdown_blocking);
    // The log has not been cleared since the start, so this covers the start, the connect, both
    // kill switch changes and the disconnect.
    EXPECT_FALSE(table_ever_deleted_alone()) << tools.log();

    // A failed connect ends blocked, the endpoint closed again.
    t.outcomes.push_back(UpResult::failed("handshake timeout"));
    // The reply is not looked at. What counts is the state left behind, which the status requests
    // below read.
    send(h, cmd::ConnectWireGuard{kWireGuardConfig});
    EXPECT_EQ(run_sync(h.get_status()).status->state, VpnState::Error);
    EXPECT_TRUE(run_sync(h.get_status()).status->lockdown_blocking);
    EXPECT_THAT(last_ruleset(), ::testing::Not(::testing::HasSubstr("203.0.113.5")));

    // A clean stop leaves the block for the time no daemon runs.
    run_sync(h.stop());
    // Asked again because stop may have called tools too. A lone delete there would open the
    // network just when no daemon is left to close it.
    EXPECT_FALSE(table_ever_deleted_alone());
}

TEST_F(Lockdown, SettingsRequestsTurnItOnAndOffAtOnce) {
    VpnHandler h(paths, timings, tools);
    run_sync(h.start_up());
    EXPECT_EQ(send(h, cmd::GetSettings{}).settings, (ipc::DaemonSettings{false, false, {}, true}));
    // The opening brace limits the search to a table being created, so a clean-up that merely
    // deletes an old one would not fail the check.
    EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("table inet corvale_ks {")));

    // An empty optional means that the setting stays as it is. This request turns lockdown on and
    // gives the addresses together, so the first block loaded already lets the backend through.
    auto on = send(h, cmd::SetSettings{true, std::nullopt, std::vector<std::string>{"198.51.100.7"},
                                       std::nullopt, std::nullopt});
    // The reply's list is empty although an address was sent, so the address is checked in the
    // ruleset and in the saved file instead.
    EXPECT_EQ(on.settings, (ipc::DaemonSettings{true, false, {}, true}));
    EXPECT_THAT(last_ruleset(), ::testing::HasSubstr("ip daddr 198.51.100.7 tcp dport 443"));
    EXPECT_EQ(load_settings(paths.settings_file()).value(),
              (Settings{true, false, {"198.51.100.7"}, true}));

    // Only the fields given change.
    EXPECT_EQ(
        send(h, cmd::SetSettings{std::nullopt, true, std::nullopt, std::nullopt, std::nullopt})
            .settings,
        (ipc::DaemonSettings{true, true, {}, true}));
    // Asks for lockdown off together with an address that is not valid. The request has to fail as
    // a whole: if the first field were applied before the addresses were checked, lockdown would
    // be off afterwards.
    auto bad = send(h, cmd::SetSettings{false, std::nullopt, std::vector<std::string>{"0.0.0.0/0"},
                                        std::nullopt, std::nullopt});
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(*bad.error, "Invalid API addresses: not an IPv4 address: \"0.0.0.0/0\"");
    EXPECT_TRUE(h.settings().lockdown());

    tools.clear_log();
    auto off =
        send(h, cmd::SetSettings{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(off.settings, (ipc::DaemonSettings{false, true, {}, true}));
    // The whole log is compared, so turning lockdown off must cause this one call and no other.
    // Here a delete with nothing after it is the wanted result, unlike in the steps of a connect.
    EXPECT_EQ(tools.log(), "nft -f -\ndelete table inet corvale_ks\n");
    EXPECT_FALSE(run_sync(h.get_status()).status->lockdown_blocking);
}

TEST_F(Lockdown, UnusableSettingsFileKeepsLockdownUntilSetAgain) {
    // The text breaks off but reads as lockdown off, so a lenient reader would lift the block. The
    // mode is set to 0600 next, which leaves the content as the one thing wrong with the file.
    testing::write_file(paths.settings_file(), "{\"lockdown\":false");
    ::chmod(paths.settings_file().c_str(), 0600);
    VpnHandler h(paths, timings, tools);
    run_sync(h.start_up());
    auto status = run_sync(h.get_status()).status;
    EXPECT_TRUE(status->lockdown_blocking);
    ASSERT_TRUE(status->settings_error);
    EXPECT_NE(status->settings_error->find("not JSON"), std::string::npos);
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("table inet corvale_ks {"));

    // Setting auto-connect alone keeps lockdown on; turning lockdown off lifts it.
    EXPECT_EQ(
        send(h, cmd::SetSettings{std::nullopt, true, std::nullopt, std::nullopt, std::nullopt})
            .settings,
        (ipc::DaemonSettings{true, true, {}, true}));
    // Saving one setting replaces the damaged file with a complete one, which clears the error.
    // The lockdown written to it is the one in force, not the false in the old text.
    EXPECT_FALSE(run_sync(h.get_status()).status->settings_error);
    EXPECT_EQ(
        send(h, cmd::SetSettings{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt})
            .settings,
        (ipc::DaemonSettings{false, true, {}, true}));
    EXPECT_FALSE(run_sync(h.get_status()).status->lockdown_blocking);
}

TEST_F(Lockdown, AutoConnectTakesUpTheLastSuccessfulRequest) {
    // A session: connect with the kill switch, then a clean stop.
    {
        // Each session has a handler of its own that is gone before the next begins, so what
        // carries over is what was saved in the state directory.
        VpnHandler h(paths, timings, tools);
        stand_in(h);
        run_sync(h.start_up());
        ASSERT_EQ(send(h, cmd::ConnectWireGuard{kWireGuardConfig}).status->state,
                  VpnState::Connected);
        ASSERT_TRUE(
            send(h, cmd::EnableKillSwitch{"203.0.113.5", 51820, "corvale0", {}, false}).success);
        run_sync(h.stop());
    }
    // The first value() unwraps the result of loading, the second the intent itself, which would
    // be missing if nothing had been saved.
    auto saved = load_intent(paths.intent_file()).value().value();
    // A clean stop clears the connected state but keeps the last request. Without auto-connect the
    // next start therefore stays disconnected, and with it there is still a request to take up.
    EXPECT_FALSE(saved.connected());
    ASSERT_TRUE(saved.last);
    EXPECT_EQ(saved.last->connect, ServiceCommand{cmd::ConnectWireGuard{kWireGuardConfig}});
    // The kill switch was enabled by a separate command after the connect, and it has to be stored
    // with that connect to come back along with it.
    ASSERT_TRUE(saved.last->kill_switch);

    // A failed connect afterwards does not replace it.
    {
        VpnHandler h(paths, timings, tools);
        auto& t = stand_in(h);
        run_sync(h.start_up());
        t.outcomes.push_back(UpResult::failed("handshake timeout"));
        // Uses a different endpoint from the first session, so that a wrongly stored request could
        // be told apart from the right one.
        send(h, cmd::ConnectWireGuard{"[Peer]\nEndpoint = 198.51.100.1:1\n"});
        send(h, cmd::Disconnect{});
        EXPECT_EQ(h.intent().last->connect,
                  ServiceCommand{cmd::ConnectWireGuard{kWireGuardConfig}});
    }

    struct Case {
        // The case with auto-connect comes last because it ends with the intent connected and
        // without a stop. The other case needs the disconnected intent that the sessions above
        // left.
        bool auto_connect;
        VpnState state;
    } cases[] = {{false, VpnState::Disconnected}, {true, VpnState::Reconnecting}};
    for (const auto& c : cases) {
        ASSERT_TRUE(save_settings(paths.settings_file(), Settings{false, c.auto_connect, {}}));
        // Cleared so that the kill switch rules found below can only come from this start.
        tools.clear_log();
        VpnHandler h(paths, timings, tools);
        auto& t = stand_in(h);
        run_sync(h.start_up());
        // With auto-connect, start_up goes no further than Reconnecting.
        EXPECT_EQ(h.state(), c.state);
        if (!c.auto_connect) continue;
        // Through the recovery path, behind the kill switch the last connect had.
        EXPECT_THAT(tools.log(), ::testing::HasSubstr(kill_switch_ruleset(kTunnelKillSwitch)));
        // One pass of the supervisor makes the single bring-up counted below. The kill switch
        // rules were already in the log before it ran, so the tunnel comes up behind them.
        run_sync(h.supervise());
        EXPECT_EQ(t.ups, 1);
        EXPECT_EQ(h.state(), VpnState::Connected);
        EXPECT_TRUE(h.intent().connected());
    }
}

}  // namespace
}  // namespace corvale::service
