/*
 * Tests the Xray tunnel from parsing the client's JSON through connect, supervision, failure and
 * disconnect. The first test feeds documents straight to the parsing functions. The others share a
 * fixture that lays out a temporary directory, writes shell scripts in place of xray and sing-box,
 * and drives a real VpnHandler built from the fixture's paths and timings. Results are read from
 * the command's response, the captured log, the record of tool calls and the files left on disk.
 * Paths, timings and scripts must be set before the handler is built and the connect issued.
 */
#include "service/src/tunnels/proxy_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/screens/proxy_screen.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

// The cast is unchecked and holds only while the handler serves the Xray protocol with a
// ProxyTunnel. The reference points into the handler, so it must not outlive it.
ProxyTunnel& proxy(VpnHandler& h) {
    return static_cast<ProxyTunnel&>(h.tunnel(ipc::VpnProtocol::Xray));
}

using Opt = std::optional<std::string>;

// Port and address are judged separately, so a row may yield one without the other. Port 65535 is
// the largest accepted; 65536, -1, "443" and 443.5 give no port, yet the address beside them is
// still returned. Malformed JSON and wrongly shaped documents give two empty results rather than
// an exception.
TEST(XrayEndpoint, PortAndAddressFollowTheFirstServer) {
    struct Case {
        const char* doc;
        std::optional<std::uint16_t> port;
        Opt address;
    };
    const Case cases[] = {
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"203.0.113.7","port":8443}]}}]})", 8443,
         "203.0.113.7"},
        // Shadowsocks uses `servers`; an empty `vnext` falls back to it.
        {R"({"outbounds":[{"settings":{"servers":[{"address":"198.51.100.2","port":8388}]}}]})",
         8388, "198.51.100.2"},
        {R"({"outbounds":[{"settings":{"vnext":[],"servers":[{"address":"198.51.100.3","port":1}]}}]})",
         1, "198.51.100.3"},
        // Only the first outbound and its first entry count.
        {R"({"outbounds":[{"settings":{}},{"settings":{"vnext":[{"address":"1.1.1.1","port":5}]}}]})",
         std::nullopt, std::nullopt},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"1.1.1.1"},{"address":"2.2.2.2","port":5}]}}]})",
         std::nullopt, "1.1.1.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"1.1.1.1","port":65535}]}}]})", 65535,
         "1.1.1.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"1.1.1.1","port":65536}]}}]})",
         std::nullopt, "1.1.1.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"1.1.1.1","port":-1}]}}]})",
         std::nullopt, "1.1.1.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"1.1.1.1","port":"443"}]}}]})",
         std::nullopt, "1.1.1.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"1.1.1.1","port":443.5}]}}]})",
         std::nullopt, "1.1.1.1"},
        // Host names go through the resolver; only IPv4 answers count.
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"localhost","port":443}]}}]})", 443,
         "127.0.0.1"},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"::1","port":443}]}}]})", 443,
         std::nullopt},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":"no-such-host.invalid","port":443}]}}]})",
         443, std::nullopt},
        {R"({"outbounds":[{"settings":{"vnext":[{"address":7,"port":443}]}}]})", 443, std::nullopt},
        // Keys match without case, as Xray-core reads them.
        {R"({"Outbounds":[{"Settings":{"VNext":[{"Address":"1.2.3.4","PORT":5}]}}]})", 5,
         "1.2.3.4"},
        {R"({"outbounds":[]})", std::nullopt, std::nullopt},
        {R"({"outbounds":{}})", std::nullopt, std::nullopt},
        {"[1,2]", std::nullopt, std::nullopt},
        {"{not json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The document is printed on failure because the rows have no names of their own.
        EXPECT_EQ(read_xray_document(c.doc).endpoint_port, c.port) << c.doc;
        EXPECT_EQ(run_sync(xray_endpoint_address(c.doc)), c.address) << c.doc;
    }
}

// A listening loopback socket that stands in for Xray-core's SOCKS port.
class LoopbackListener {
  public:
    // Leaving sin_port at zero lets the kernel choose a free port, so parallel test runs do not
    // collide. Nothing ever calls accept: the kernel completes connections into the backlog of 16,
    // which is enough for a probe that only checks whether the port can be reached.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Passed to bind as the address size, then reused by getsockname as both the buffer size
        // and the returned length.
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        // The port chosen by the kernel is known only after getsockname, and it arrives in network
        // byte order.
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
// true means the process has ended and has also been reaped. stoi stops at a trailing newline but
// throws on empty text, so the pid file must have been read while it still had content.
bool process_gone(const std::string& pid_text) {
    pid_t pid = std::stoi(pid_text);
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class XrayDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scripts never open a SOCKS port, so the handler is pointed at the listener and its
        // wait succeeds. Tests that need the wait to fail or last change socks_port afterwards.
        paths.socks_port = socks.port();
        fs::create_directories(bin);
        fs::create_directories(net);
        timings.tunnels.socks_poll = std::chrono::milliseconds(20);
        // 40 attempts at 20 ms allow about 800 ms for the SOCKS port.
        timings.tunnels.socks_polls = 40;
        timings.tunnels.tunnel_poll = std::chrono::milliseconds(20);
        // 10 polls at 20 ms make 200 ms, which is the "0.2 seconds" in the error text
        // TunTimeoutKillsSingboxAndLeavesNothing expects. Changing either number changes that
        // message.
        timings.tunnels.tun_polls = 10;
        timings.tunnels.singbox_term_grace =
            std::chrono::milliseconds(0);  // the stand-in `kill` does nothing
    }

    // Writing the same name again replaces the earlier script, which lets a loop give each case
    // its own behaviour. The execute permission is needed because the file is started as a
    // program.
    void program(const std::string& name, const std::string& body) {
        std::string path = bin + "/" + name;
        testing::write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
    }

    // The documents as the client builds them, with the port the stand-in listens on.
    std::string xray_doc(const std::string& server = "192.0.2.10") const {
        // The inbound port is read from paths.socks_port when this is called, so a test that
        // overrides the port must do so before building the document. The default server is a
        // literal address and needs no name lookup; its port 8443 is the value endpoint_port() is
        // checked against.
        return R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":)" +
               std::to_string(paths.socks_port) +
               R"(,"protocol":"socks","settings":{"udp":true,"auth":"noauth"}}],"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":")" +
               server +
               R"(","port":8443,"users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"none"}}]})";
    }
    std::string singbox_doc() const {
        // Two values here tie in with the rest of the fixture: interface_name is the directory the
        // sing-box scripts create, and the SOCKS outbound's server_port is the same
        // paths.socks_port that xray_doc uses for its inbound.
        return R"({"dns":{"independent_cache":true,"rules":[{"query_type":["A","AAAA"],"server":"dns-fakeip"}],"servers":[{"server":"1.1.1.1","tag":"dns-remote","type":"udp"},{"detour":"direct","server":"1.1.1.1","tag":"dns-direct","type":"udp"},{"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18","tag":"dns-fakeip","type":"fakeip"}]},)"
               R"("inbounds":[{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"interface_name":"corvale-tun","mtu":1280,"sniff":true,"sniff_override_destination":false,"stack":"gvisor","strict_route":true,"tag":"tun-in","type":"tun"}],"log":{"level":"warn"},)"
               R"("outbounds":[{"server":"127.0.0.1","server_port":)" +
               std::to_string(paths.socks_port) +
               R"(,"tag":"proxy","type":"socks","udp_over_tcp":false,"version":"5"},{"domain_resolver":"dns-direct","tag":"direct","type":"direct"}],)"
               R"("route":{"auto_detect_interface":true,"default_domain_resolver":"dns-remote","default_mark":1515017044,"rules":[{"action":"hijack-dns","protocol":"dns"},{"ip_is_private":true,"outbound":"direct"}]}})";
    }

    // Blocks until the whole connect attempt has ended, whether connected, failed or cancelled.
    // Both documents are plain strings with sing-box first, so swapped arguments would still
    // compile.
    ServiceResponse connect(VpnHandler& h, const std::string& singbox, const std::string& xray) {
        return run_sync(h.handle_command(cmd::ConnectXray{singbox, xray}));
    }

    LoopbackListener socks;  // Xray-core's SOCKS port, as the stand-ins never open it
    // Members are initialised in declaration order, and paths, bin and net are all built from dir,
    // so dir must stay above them.
    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
    std::string bin = dir.path + "/bin";
    std::string net = dir.path + "/net";
};

TEST_F(XrayDriver, ConnectsRoutesTheServerAndDisconnectRemovesEverything) {
    LogCapture logs("corvale_service::vpn_handler");
    tools.set("CORVALE_FAKE_IP_OUT", "default via 10.0.0.1 dev eth0 proto dhcp\n");
    // exec replaces the shell with sleep under the same pid. The recorded pid is then the
    // long-lived process itself, and killing it leaves no orphaned sleep behind.
    program("xray", "echo started\nexec sleep 30\n");
    program("sing-box", "mkdir '" + net + "/corvale-tun'\nexec sleep 30\n");
    VpnHandler h(paths, timings, system_tools());
    const std::string xray = xray_doc();

    auto r = connect(h, singbox_doc(), xray);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.status->state, VpnState::Connected);
    EXPECT_EQ(r.status->protocol, ipc::VpnProtocol::Xray);
    EXPECT_TRUE(r.status->connected_since);
    EXPECT_EQ(h.endpoint_port(), 8443);
    // With a literal server address both documents must reach disk byte for byte. The mask 07777
    // drops the file type but keeps the special bits, so the comparison demands exactly owner read
    // and write.
    for (const auto& [file, text] :
         {std::pair{paths.xray_config(), xray}, std::pair{paths.singbox_config(), singbox_doc()}}) {
        EXPECT_EQ(testing::read_file(file), text);
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    // The /32 route sends traffic for the server itself through the ordinary gateway; otherwise
    // the tunnel's own connection would be routed back into the tunnel.
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("ip route replace 192.0.2.10/32 via 10.0.0.1"))
        << tools.log();
    EXPECT_EQ(h.routes().routes(), std::vector<std::string>{"192.0.2.10"});
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info sing-box TUN connected"));
    // Both pids are read now because disconnecting deletes the pid files.
    const std::string xray_pid = testing::read_file(paths.xray_pid());
    const std::string singbox_pid = testing::read_file(paths.singbox_pid());

    // Emptied so that the route deletion found later can only come from the disconnect.
    tools.clear_log();
    auto d = run_sync(h.handle_command(cmd::Disconnect{}));
    EXPECT_EQ(d.status->state, VpnState::Disconnected);
    EXPECT_TRUE(process_gone(xray_pid));
    EXPECT_TRUE(process_gone(singbox_pid));
    for (const auto& f : {paths.xray_config(), paths.xray_pid(), paths.singbox_config(),
                          paths.singbox_log(), paths.singbox_pid()})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("ip route del 192.0.2.10/32")) << tools.log();
    EXPECT_TRUE(h.routes().routes().empty());
}

// Xray-core would look a named server up at every new connection, through a resolver the kill
// switch blocks: the daemon's own answer is pinned inside Xray-core, the name kept for TLS.
TEST_F(XrayDriver, AServerNamedByItsHostDialsTheDaemonsAddressForIt) {
    tools.set("CORVALE_FAKE_IP_OUT", "default via 10.0.0.1 dev eth0 proto dhcp\n");
    program("xray", "echo started\nexec sleep 30\n");
    program("sing-box", "mkdir '" + net + "/corvale-tun'\nexec sleep 30\n");
    VpnHandler h(paths, timings, system_tools());
    // The command is built by hand because the connect helper passes only the two documents, and
    // this case also sets the command's third member.
    auto r = run_sync(
        h.handle_command(cmd::ConnectXray{singbox_doc(), xray_doc("localhost"), {true, {}}}));
    ASSERT_TRUE(r.success) << r.error.value_or("");
    // Compared as parsed JSON, since the document has been rewritten and its key order and spacing
    // no longer matter.
    const auto written = nlohmann::json::parse(testing::read_file(paths.xray_config()));
    EXPECT_EQ(written["outbounds"][0]["settings"]["vnext"][0]["address"], "localhost");
    EXPECT_EQ(written["dns"],
              nlohmann::json::parse(R"({"hosts":{"full:localhost":["127.0.0.1"]}})"));
    EXPECT_EQ(written["outbounds"][0]["streamSettings"],
              nlohmann::json::parse(
                  R"({"network":"tcp","security":"none","sockopt":{"domainStrategy":"UseIPv4"}})"));
    // Everything else as the client wrote it.
    auto rest = written;
    rest.erase("dns");
    rest["outbounds"][0]["streamSettings"].erase("sockopt");
    EXPECT_EQ(rest, nlohmann::json::parse(xray_doc("localhost")));
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("ip route replace 127.0.0.1/32 via 10.0.0.1"));
    run_sync(h.handle_command(cmd::Disconnect{}));

    // Keys in any case Xray-core folds; a document that is not one is not rewritten.
    auto folded =
        xray_with_server_addresses(R"({"OUTBOUNDS":[{"StreamSettings":{"network":"tcp"}}]})",
                                   "vpn.example", {"192.0.2.1", "192.0.2.2"});
    ASSERT_TRUE(folded);
    EXPECT_EQ(
        nlohmann::json::parse(*folded),
        nlohmann::json::parse(
            R"({"OUTBOUNDS":[{"StreamSettings":{"network":"tcp","sockopt":{"domainStrategy":"UseIPv4"}}}],)"
            R"("dns":{"hosts":{"full:vpn.example":["192.0.2.1","192.0.2.2"]}}})"));
    EXPECT_FALSE(xray_with_server_addresses("[1]", "a", {"192.0.2.1"}));
    // With no first outbound there is nowhere to put the sockopt entry, so the result is empty
    // here too.
    EXPECT_FALSE(xray_with_server_addresses(R"({"outbounds":[]})", "a", {"192.0.2.1"}));
}

// Covers three ways an established tunnel can fail. Each must be reported as Reconnecting with its
// own cause, and only an explicit disconnect brings the state back to Disconnected.
TEST_F(XrayDriver, DeadProgramOrVanishedTunIsAnErrorUntilDisconnect) {
    struct Case {
        const char* what;
        std::string error;
    } cases[] = {
        {"sing-box", "Xray tunnel went down: sing-box exited with status: signal: 9 (Killed)"},
        {"xray", "Xray tunnel went down: xray-core exited with status: signal: 9 (Killed)"},
        {"tun", "Xray tunnel went down: interface corvale-tun is gone"},
    };
    // Keeps the status query that directly follows the failure from being held back by the
    // supervisor's rate limit.
    timings.supervisor.rate_limit = std::chrono::milliseconds(0);
    for (const auto& c : cases) {
        program("xray", "exec sleep 30\n");
        // The net directory outlives each pass of the loop, so -p accepts an interface directory
        // that an earlier case left behind.
        program("sing-box", "mkdir -p '" + net + "/corvale-tun'\nexec sleep 30\n");
        VpnHandler h(paths, timings, system_tools());
        ASSERT_TRUE(connect(h, singbox_doc(), xray_doc()).success);
        if (std::string_view(c.what) == "tun") {
            fs::remove(net + "/corvale-tun");
        } else {
            auto* child = std::string_view(c.what) == "xray" ? proxy(h).xray().child()
                                                             : proxy(h).singbox().child();
            // The kill is asynchronous. Waiting for the child afterwards makes sure its exit is
            // settled before the status query, and signal 9 then appears in the expected message.
            child->send_signal(SIGKILL);
            (void)child->wait();
        }
        // From here the log holds only what the status query runs; an nft call in it would mean
        // the firewall was touched while the tunnel was down.
        tools.clear_log();
        auto status = run_sync(h.get_status()).status;
        EXPECT_EQ(status->state, VpnState::Reconnecting) << c.what;
        EXPECT_EQ(status->error_message, c.error);
        EXPECT_EQ(status->protocol, ipc::VpnProtocol::Xray);
        EXPECT_THAT(tools.log(), ::testing::Not(::testing::HasSubstr("nft")))
            << "protection must stay: " << tools.log();
        run_sync(h.disconnect());
        EXPECT_EQ(run_sync(h.get_status()).status->state, VpnState::Disconnected);
    }
}

// The wait must notice that the process has died instead of using up its attempts: 40 at 150 ms
// would take 6 s, while the test allows less than 3 s.
TEST_F(XrayDriver, XrayExitingAtOnceEndsTheSocksWaitWithItsLog) {
    LogCapture logs("corvale_service::vpn_handler");
    timings.tunnels.socks_poll = std::chrono::milliseconds(150);  // 40 attempts would take 6 s
    program("xray",
            "i=1; while [ $i -le 25 ]; do echo \"line $i\"; i=$((i+1)); done\n"
            "echo 'failed to read C:\\\\xray\\\\config.json: bad'\nexit 23\n");
    paths.socks_port = 1;  // nothing listens there
    VpnHandler h(paths, timings, system_tools());
    auto started = std::chrono::steady_clock::now();
    auto r = connect(h, singbox_doc(), xray_doc());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    EXPECT_EQ(r.error, "xray-core SOCKS did not come up");
    EXPECT_EQ(h.state(), VpnState::Error);
    const std::string text = logs.text();
    // No fake gateway is set in this test, so the bypass route is skipped with a warning and the
    // connect carries on to the SOCKS wait.
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "warning No default gateway found \u2014 endpoint bypass route skipped"));
    auto tail = text.find("error xray-core log (tail):\nline 7\nline 8\n");
    EXPECT_NE(tail, std::string::npos) << text;
    // Searching from the header's position proves that these lines belong to the tail and not to
    // some earlier log output.
    EXPECT_NE(text.find("line 25\nfailed to read <path> bad\n", tail), std::string::npos) << text;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("line 6\n")));
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.xray_config()));
    EXPECT_FALSE(fs::exists(paths.singbox_config()));
}

// Neither script creates the interface directory. One keeps running and the other exits with
// status 3; the client gets the same error for both, and only the log tells them apart.
TEST_F(XrayDriver, TunTimeoutKillsSingboxAndLeavesNothing) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"echo 'tun: C:\\\\tun.sys missing' >&2\nexec sleep 30\n",
         "error sing-box is running but TUN interface not found"},
        {"echo 'tun: C:\\\\tun.sys missing' >&2\nexit 3\n",
         "error sing-box exited early with status: exit status: 3"},
    };
    for (const auto& c : cases) {
        LogCapture logs("corvale_service::vpn_handler");
        program("xray", "exec sleep 30\n");
        // $$ is the shell's pid, which exec keeps, so this file still identifies sing-box after
        // the handler has deleted its own pid file.
        program("sing-box", "echo $$ > '" + dir.path + "/sing-box.seen'\n" + c.body);
        VpnHandler h(paths, timings, system_tools());
        auto r = connect(h, singbox_doc(), xray_doc());
        EXPECT_EQ(r.error, "sing-box TUN did not come up within 0.2 seconds");
        const std::string text = logs.text();
        EXPECT_THAT(text, ::testing::HasSubstr(c.message)) << text;
        EXPECT_THAT(text, ::testing::HasSubstr("error sing-box log (tail):\ntun: <path> missing"))
            << text;
        EXPECT_TRUE(process_gone(testing::read_file(dir.path + "/sing-box.seen")));
        EXPECT_FALSE(fs::exists(paths.singbox_pid()));
        EXPECT_FALSE(proxy(h).singbox().child());
        EXPECT_FALSE(fs::exists(paths.singbox_log()));
        EXPECT_FALSE(fs::exists(paths.singbox_config()));
        EXPECT_FALSE(fs::exists(paths.xray_pid()));  // Xray-core stopped too
        EXPECT_FALSE(proxy(h).xray().child());
        // Disconnecting after a failed connect has little left to stop and must not bring any file
        // back.
        run_sync(h.disconnect());
        EXPECT_FALSE(fs::exists(paths.singbox_pid()));
    }
}

// The missing sing-box is found only after Xray-core is running, so the handler has to stop a
// process it has already started. The failing route change comes earlier and must not end the
// attempt by itself.
TEST_F(XrayDriver, FailuresAfterXrayStartedStopIt) {
    struct Case {
        std::string singbox;
        bool singbox_present;
        std::string error;
    };
    const Case cases[] = {
        {singbox_doc(), false, "sing-box.exe not found. Please ensure it is bundled."},
    };
    // A failing route change is only a warning.
    tools.set("CORVALE_FAKE_IP_OUT", "default via 10.0.0.1 dev eth0\n");
    tools.set("CORVALE_FAKE_IP_ERR", "RTNETLINK answers: Network is unreachable");
    tools.set("CORVALE_FAKE_IP_STATUS", "2");
    for (const auto& c : cases) {
        LogCapture logs("corvale_service::vpn_handler");
        program("xray", "exec sleep 30\n");
        // Clears any script from an earlier case; removing a file that does not exist is not an
        // error.
        fs::remove(bin + "/sing-box");
        if (c.singbox_present) program("sing-box", "exec sleep 30\n");
        VpnHandler h(paths, timings, system_tools());
        auto r = connect(h, c.singbox, xray_doc());
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.error && r.error->starts_with(c.error)) << r.error.value_or("");
        EXPECT_THAT(
            logs.text(),
            ::testing::HasSubstr(
                "warning Endpoint bypass route failed (192.0.2.10 via 10.0.0.1): route add failed: "
                "RTNETLINK answers: Network is unreachable"))
            << logs.text();
        EXPECT_FALSE(proxy(h).xray().child());
        EXPECT_FALSE(fs::exists(paths.xray_pid()));
        EXPECT_FALSE(fs::exists(paths.singbox_pid()));  // sing-box never started
    }
}

// Bad documents and a missing xray must be caught before anything is written or started. The last
// row breaks both documents and expects the Xray error, which fixes the order in which they are
// checked.
TEST_F(XrayDriver, FailuresBeforeXrayStartsWriteNothing) {
    struct Case {
        std::string xray;
        bool xray_present;
        std::string error;
        std::string singbox = {};  // the client's own when empty
    };
    const Case cases[] = {
        {"[", true, "Invalid xray JSON: "},
        {R"({"inbounds":[{"listen":"0.0.0.0","port":10808}]})", true,
         "xray inbound 0 must listen on loopback (got '0.0.0.0')"},
        {R"({"log":{"access":"/etc/profile.d/x.sh"}})", true,
         "Xray config field not allowed: log.access"},
        {xray_doc(), false, "xray.exe not found. Please ensure it is bundled."},
        // the sing-box document is read before Xray-core starts, after the Xray-core one
        {xray_doc(), true, "Invalid sing-box JSON: ", "{"},
        {xray_doc(), true, "sing-box config contains forbidden outbound type 'tor' at index 0",
         R"({"outbounds":[{"type":"tor"}]})"},
        {xray_doc(), true, "sing-box config field not allowed: experimental",
         R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})"},
        {"[", true, "Invalid xray JSON: ", "{"},
    };
    for (const auto& c : cases) {
        fs::remove(bin + "/xray");
        // The script would leave a `ran` file if it were started, so its absence shows that
        // Xray-core was never launched, not merely stopped again.
        if (c.xray_present) program("xray", "touch '" + dir.path + "/ran'\nexec sleep 30\n");
        VpnHandler h(paths, timings, system_tools());
        auto r = connect(h, c.singbox.empty() ? singbox_doc() : c.singbox, c.xray);
        // Only the start of the message is compared, because the JSON errors continue with the
        // parser's own detail.
        EXPECT_TRUE(r.error && r.error->starts_with(c.error)) << r.error.value_or("");
        EXPECT_EQ(h.state(), VpnState::Error);
        // A failed connect still names its protocol, unlike a cancelled one, which reports none.
        EXPECT_EQ(h.protocol(), ipc::VpnProtocol::Xray);
        EXPECT_FALSE(fs::exists(paths.xray_config()));
        EXPECT_FALSE(fs::exists(paths.xray_pid()));
        EXPECT_FALSE(fs::exists(paths.singbox_config()));
        EXPECT_FALSE(fs::exists(dir.path + "/ran"));
    }
}

// A cancel is a normal outcome and not a failure: the response reports success with the state
// Disconnected, and Xray-core is stopped.
TEST_F(XrayDriver, CancelFileDuringSocksWaitDisconnects) {
    LogCapture logs("corvale_service::vpn_handler");
    program("xray", "exec sleep 30\n");  // never opens its port
    // Nothing answers on this port, so the connect stays in its SOCKS wait for up to about 800 ms,
    // and the cancel file has to land within that time.
    paths.socks_port = 1;
    VpnHandler h(paths, timings, system_tools());
    // Once Xray-core runs, so a slow machine cannot make the file land earlier.
    std::thread creator([&] {
        // The connect call blocks the test's own thread, so the file has to be created from
        // another one. The pid file is the sign that Xray-core has been launched.
        testing::wait_for([&] { return fs::exists(paths.xray_pid()); });
        testing::write_file(paths.cancel_file(), "");
    });
    auto r = connect(h, singbox_doc(), xray_doc("192.0.2.1"));
    creator.join();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    const std::string text = logs.text();
    EXPECT_THAT(text, ::testing::HasSubstr("Cancel file detected, aborting connect"));
    // The cancel is handled in the SOCKS wait, so the later sing-box stage must not report one of
    // its own.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("sing-box connect cancelled by user")));
    EXPECT_FALSE(proxy(h).xray().child());
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    // The handler must use up the request; a file left behind could cancel the next connect as
    // well.
    EXPECT_FALSE(fs::exists(paths.cancel_file()));
}

}  // namespace
}  // namespace corvale::service
