#include "service/src/proxy_tunnel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "service/src/proxy_screen.hpp"
#include "service/src/vpn_handler.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

using Opt = std::optional<std::string>;

Opt xray_document_error(std::string_view doc) {
    return read_xray_document(doc).error;
}
std::uint16_t xray_socks_port(std::string_view doc) {
    return read_xray_document(doc).socks_port;
}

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
        EXPECT_EQ(read_xray_document(c.doc).endpoint_port, c.port) << c.doc;
        EXPECT_EQ(xray_endpoint_address(c.doc), c.address) << c.doc;
    }
}

TEST(XrayEndpoint, SocksPortOfTheFirstInbound) {
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[{"port":20808},{"port":1}]})"), 20808);
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[{"listen":"127.0.0.1"}]})"), 10808);
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[{"port":"20808"}]})"), 10808);
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[]})"), 10808);
    EXPECT_EQ(xray_socks_port(R"({})"), 10808);
}

TEST(XrayScreen, LoopbackAndFiles) {
    struct Case {
        const char* doc;
        Opt error;
    };
    const Case cases[] = {
        {R"({"inbounds":[{"listen":"127.0.0.1","port":10808}],"outbounds":[]})", std::nullopt},
        {R"({"inbounds":[{"listen":"::1"}]})", std::nullopt},
        {R"({"outbounds":[]})", std::nullopt},
        {R"({"inbounds":"not an array"})", std::nullopt},
        {R"({"inbounds":[{"listen":"0.0.0.0"}]})",
         "xray inbound 0 must listen on loopback (got '0.0.0.0')"},
        {R"({"inbounds":[{"port":1}]})", "xray inbound 0 must listen on loopback (got '')"},
        {R"({"inbounds":[{"listen":"127.0.0.1"},{"listen":"localhost"}]})",
         "xray inbound 1 must listen on loopback (got 'localhost')"},
        {R"({"inbounds":[{"listen":"127.0.0.1"},"127.0.0.1"]})",
         "xray inbound 1 must listen on loopback (got '')"},
        {R"({"inbounds":[{"listen":["127.0.0.1"]}]})",
         "xray inbound 0 must listen on loopback (got '')"},
        // Files the document names.
        {R"({"log":{"loglevel":"warning","access":"","error":"none"}})", std::nullopt},
        {R"({"log":{"access":"/etc/cron.d/x"}})",
         "xray config contains forbidden key 'log.access'"},
        {R"({"log":{"error":"/root/.bashrc"}})", "xray config contains forbidden key 'log.error'"},
        {R"({"log":{"error":{"path":"/x"}}})", "xray config contains forbidden key 'log.error'"},
        {R"({"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"usage":"x"},{"certificateFile":"/etc/shadow"}]}}}]})",
         "xray config contains forbidden key "
         "'outbounds[0].streamSettings.tlsSettings.certificates[1].certificateFile'"},
        {R"({"inbounds":[{"listen":"::1","streamSettings":{"tlsSettings":{"certificates":[{"keyFile":""}]}}}]})",
         "xray config contains forbidden key "
         "'inbounds[0].streamSettings.tlsSettings.certificates[0].keyFile'"},
        // Xray-core matches keys without case and merges repeated ones: neither may slip past.
        {R"({"Inbounds":[{"LISTEN":"0.0.0.0"}]})",
         "xray inbound 0 must listen on loopback (got '0.0.0.0')"},
        {R"({"LOG":{"Access":"/x"}})", "xray config contains forbidden key 'log.access'"},
        {R"({"routing":{"\u212AeyFile":"/k"}})",
         "xray config contains forbidden key 'routing.\u212AeyFile'"},
        {R"({"log":{"access":"/x"},"log":{"loglevel":"warning"}})",
         "xray config contains duplicate key 'log'"},
        {R"({"inbounds":[{"listen":"127.0.0.1","Listen":"0.0.0.0"}]})",
         "xray config contains duplicate key 'Listen'"},
        {R"({"dns":{"\u017Fervers":1,"servers":2}})",
         "xray config contains duplicate key 'servers'"},
        {R"({"dns":{"x":1},"policy":{"x":1}})", std::nullopt},
        // Only the sections a client document needs; no control API, listener or bridge.
        {R"({"api":{"tag":"api","services":["HandlerService"]}})",
         "xray config contains forbidden key 'api'"},
        {R"({"Reverse":{"bridges":[{"tag":"b","domain":"x"}]}})",
         "xray config contains forbidden key 'reverse'"},
        {R"({"metrics":{"tag":"m"}})", "xray config contains forbidden key 'metrics'"},
        {R"({"tran\u017Fport":{}})", "xray config contains forbidden key 'transport'"},
        {R"({"log":{},"inbounds":[],"outbounds":[],"routing":{},"dns":{},"policy":{},"stats":{}})",
         std::nullopt},
        // Files and Unix sockets named anywhere below.
        {R"({"outbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"/etc/cron.d/x"}}}]})",
         "xray config contains forbidden key "
         "'outbounds[0].streamSettings.tlsSettings.masterKeyLog'"},
        {R"({"outbounds":[{"streamSettings":{"network":"domainsocket"}}]})",
         "xray config contains forbidden key 'outbounds[0].streamSettings.network'"},
        {R"({"outbounds":[{"streamSettings":{"DSSettings":{"path":"/run/docker.sock"}}}]})",
         "xray config contains forbidden key 'outbounds[0].streamSettings.DSSettings'"},
        {R"({"inbounds":[{"listen":"127.0.0.1","settings":{"fallbacks":[{"dest":"/run/docker.sock"}]}}]})",
         "xray config contains forbidden key 'inbounds[0].settings.fallbacks'"},
        {R"({"routing":{"rules":[{"domain":["geosite:cn","ext:../../etc/shadow:x"]}]}})",
         "xray config contains forbidden key 'routing.rules[0].domain[1]'"},
        {R"({"outbounds":[{"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}}],"routing":{"rules":[{"ip":["geoip:private"]}]}})",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xray_document_error(c.doc), c.error) << c.doc;

    auto bad = xray_document_error("{\"inbounds\":");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("Invalid xray JSON: ")) << *bad;
    EXPECT_GT(bad->size(), std::string("Invalid xray JSON: ").size());

    // Deep nesting is walked without recursion, in linear time: well under a second even with
    // sanitizers on a busy machine, where a quadratic walk would take many minutes.
    std::string deep = R"({"routing":)" + std::string(300000, '[') + R"({"keyFile":"/k"})" +
                       std::string(300000, ']') + "}";
    auto started = std::chrono::steady_clock::now();
    auto deep_error = xray_document_error(deep);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_TRUE(deep_error);
    EXPECT_TRUE(deep_error->starts_with("xray config contains forbidden key 'routing[0][0]"));
    EXPECT_TRUE(deep_error->ends_with("[0][0].keyFile'"));
}

TEST(SingboxScreen, TypesLoopbackAndFiles) {
    struct Case {
        const char* doc;
        Opt error;
    };
    const Case cases[] = {
        {R"({"inbounds":[{"type":"TUN","tag":"tun-in"}],"outbounds":[{"type":"socks"},{"type":"Direct"},"bare",{"tag":"x"}]})",
         std::nullopt},
        {R"({"outbounds":[{"type":"direct"},{"type":"tor"}]})",
         "sing-box config contains forbidden outbound type 'tor' at index 1"},
        {R"({"outbounds":[{"type":"SSH"}]})",
         "sing-box config contains forbidden outbound type 'SSH' at index 0"},
        {R"({"inbounds":[{"type":"tun"},{"type":"redirect"}]})",
         "sing-box config contains forbidden inbound type 'redirect' at index 1"},
        // Outbounds are screened before inbounds.
        {R"({"inbounds":[{"type":"tproxy"}],"outbounds":[{"type":"tor"}]})",
         "sing-box config contains forbidden outbound type 'tor' at index 0"},
        {R"({"outbounds":"tor"})", std::nullopt},
        {R"({"Outbounds":[{"Type":"Tor"}]})",
         "sing-box config contains forbidden outbound type 'Tor' at index 0"},
        {R"({"outbounds":[{"type":"direct","TYPE":"tor"}]})",
         "sing-box config contains duplicate key 'TYPE'"},
        {R"({"Experimental":{}})", "sing-box config contains forbidden key 'experimental'"},
        // Proxy inbounds stay on loopback.
        {R"({"inbounds":[{"type":"tun"},{"type":"mixed","listen":"127.0.0.1","listen_port":2080}]})",
         std::nullopt},
        {R"({"inbounds":[{"type":"tun"},{"type":"Mixed","listen":"0.0.0.0"}]})",
         "sing-box inbound 1 must listen on loopback (got '0.0.0.0')"},
        {R"({"inbounds":[{"type":"socks"}]})",
         "sing-box inbound 0 must listen on loopback (got '')"},
        // Files the document names.
        {R"({"log":{"level":"warn","output":""}})", std::nullopt},
        {R"({"log":{"output":"/etc/passwd"}})",
         "sing-box config contains forbidden key 'log.output'"},
        {R"({"experimental":{"cache_file":{"enabled":true}}})",
         "sing-box config contains forbidden key 'experimental'"},
        {R"({"route":{"rule_set":[{"type":"remote","tag":"a","url":"https://x"},{"type":"local","tag":"b","path":"/etc/shadow"}]}})",
         "sing-box config contains forbidden key 'route.rule_set[1].path'"},
        {R"({"route":{"geoip":{"path":"/etc/ld.so.preload","download_url":"https://x"}}})",
         "sing-box config contains forbidden key 'route.geoip.path'"},
        {R"({"outbounds":[{"type":"vless","tls":{"enabled":true,"certificate_path":"/root/x"}}]})",
         "sing-box config contains forbidden key 'outbounds[0].tls.certificate_path'"},
        {R"({"outbounds":[{"type":"trojan","tls":{"ech":{"key_path":"/root/k"}}}]})",
         "sing-box config contains forbidden key 'outbounds[0].tls.ech.key_path'"},
        // Only the sections a client document needs.
        {R"({"endpoints":[{"type":"tailscale","state_directory":"/etc"}]})",
         "sing-box config contains forbidden key 'endpoints'"},
        {R"({"services":[{"type":"derp","listen":"0.0.0.0"}]})",
         "sing-box config contains forbidden key 'services'"},
        {R"({"certificate":{"store":"system"}})",
         "sing-box config contains forbidden key 'certificate'"},
        {R"({"ntp":{"enabled":true}})", "sing-box config contains forbidden key 'ntp'"},
        // Files and directories named anywhere below.
        {R"({"dns":{"servers":[{"type":"udp","server":"1.1.1.1"},{"type":"hosts","tag":"h","path":["/etc/shadow"]}]}})",
         "sing-box config contains forbidden key 'dns.servers[1].path'"},
        {R"({"outbounds":[{"type":"vless","tls":{"ech":{"enabled":true,"config_path":"/root/ech"}}}]})",
         "sing-box config contains forbidden key 'outbounds[0].tls.ech.config_path'"},
        {R"({"inbounds":[{"type":"mixed","listen":"::1","tls":{"acme":{"data_directory":"/etc"}}}]})",
         "sing-box config contains forbidden key 'inbounds[0].tls.acme.data_directory'"},
        {R"({"outbounds":[{"type":"vless","tls":{"\u212Aey_Path":"/root/x"}}]})",
         "sing-box config contains forbidden key 'outbounds[0].tls.\u212Aey_Path'"},
        // A transport path is an HTTP path, and process rules match names, not files.
        {R"({"outbounds":[{"type":"vless","transport":{"type":"ws","path":"/ws"}}],"route":{"rules":[{"process_path_regex":["x$"],"process_path":["/usr/bin/x"]}]}})",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(singbox_document_error(c.doc), c.error) << c.doc;

    auto bad = singbox_document_error("");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("Invalid sing-box JSON: ")) << *bad;

    for (const char* t :
         {"direct", "block", "dns", "selector", "urltest", "socks", "http", "vless", "vmess",
          "trojan", "shadowsocks", "hysteria", "hysteria2", "tuic", "WireGuard"})
        EXPECT_TRUE(singbox_outbound_allowed(t)) << t;
    for (const char* t : {"tor", "ssh", "shadowtls", "naive", "", "direct "})
        EXPECT_FALSE(singbox_outbound_allowed(t)) << t;
    for (const char* t : {"tun", "HTTP", "mixed", "socks"})
        EXPECT_TRUE(singbox_inbound_allowed(t)) << t;
    for (const char* t : {"redirect", "tproxy", "direct", "shadowsocks"})
        EXPECT_FALSE(singbox_inbound_allowed(t)) << t;
}

// A listening loopback socket that stands in for Xray-core's SOCKS port.
class LoopbackListener {
  public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

bool process_gone(const std::string& pid_text) {
    pid_t pid = std::stoi(pid_text);
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class XrayDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(net);
        timings.socks_poll = std::chrono::milliseconds(20);
        timings.socks_polls = 40;
        timings.tunnel_poll = std::chrono::milliseconds(20);
        timings.tun_polls = 10;
        timings.singbox_term_grace =
            std::chrono::milliseconds(0);  // the stand-in `kill` does nothing
    }

    void program(const std::string& name, const std::string& body) {
        std::string path = bin + "/" + name;
        testing::write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
    }

    static std::string xray_doc(std::uint16_t socks_port,
                                const std::string& server = "192.0.2.10") {
        return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks_port) +
               R"(,"protocol":"socks"}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":")" +
               server + R"(","port":8443,"users":[{"id":"u"}]}]}}]})";
    }
    static constexpr const char* kSingbox =
        R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"socks"}]})";

    ServiceResponse connect(VpnHandler& h, const std::string& singbox, const std::string& xray) {
        return run_sync(h.handle_command(cmd::ConnectXray{singbox, xray}));
    }

    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
    std::string bin = dir.path + "/bin";
    std::string net = dir.path + "/net";
};

TEST_F(XrayDriver, ConnectsRoutesTheServerAndDisconnectRemovesEverything) {
    LogCapture logs("corvale_service::vpn_handler");
    LoopbackListener socks;
    tools.set("CORVALE_FAKE_IP_OUT", "default via 10.0.0.1 dev eth0 proto dhcp\n");
    program("xray", "echo started\nexec sleep 30\n");
    program("sing-box", "mkdir '" + net + "/corvale-tun'\nexec sleep 30\n");
    VpnHandler h(paths, timings);
    const std::string xray = xray_doc(socks.port());

    auto r = connect(h, kSingbox, xray);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.status->state, VpnState::Connected);
    EXPECT_EQ(r.status->protocol, ipc::VpnProtocol::Xray);
    EXPECT_TRUE(r.status->connected_since);
    EXPECT_EQ(h.endpoint_port(), 8443);
    for (const auto& [file, text] : {std::pair{paths.xray_config(), xray},
                                     std::pair{paths.singbox_config(), std::string(kSingbox)}}) {
        EXPECT_EQ(testing::read_file(file), text);
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    EXPECT_NE(tools.log().find("ip route replace 192.0.2.10/32 via 10.0.0.1"), std::string::npos)
        << tools.log();
    EXPECT_EQ(h.routes().routes(), std::vector<std::string>{"192.0.2.10"});
    EXPECT_NE(logs.text().find("info sing-box TUN connected"), std::string::npos);
    const std::string xray_pid = testing::read_file(paths.xray_pid());
    const std::string singbox_pid = testing::read_file(paths.singbox_pid());

    tools.clear_log();
    auto d = run_sync(h.handle_command(cmd::Disconnect{}));
    EXPECT_EQ(d.status->state, VpnState::Disconnected);
    EXPECT_TRUE(process_gone(xray_pid));
    EXPECT_TRUE(process_gone(singbox_pid));
    for (const auto& f : {paths.xray_config(), paths.xray_pid(), paths.singbox_config(),
                          paths.singbox_log(), paths.singbox_pid()})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_NE(tools.log().find("ip route del 192.0.2.10/32"), std::string::npos) << tools.log();
    EXPECT_TRUE(h.routes().routes().empty());
}

TEST_F(XrayDriver, DeadProgramOrVanishedTunIsAnErrorUntilDisconnect) {
    struct Case {
        const char* what;
        std::string error;
    } cases[] = {
        {"sing-box", "Xray tunnel went down: sing-box exited with status: signal: 9 (Killed)"},
        {"xray", "Xray tunnel went down: xray-core exited with status: signal: 9 (Killed)"},
        {"tun", "Xray tunnel went down: interface corvale-tun is gone"},
    };
    timings.rate_limit = std::chrono::milliseconds(0);
    for (const auto& c : cases) {
        LoopbackListener socks;
        program("xray", "exec sleep 30\n");
        program("sing-box", "mkdir -p '" + net + "/corvale-tun'\nexec sleep 30\n");
        VpnHandler h(paths, timings);
        ASSERT_TRUE(connect(h, kSingbox, xray_doc(socks.port())).success);
        if (std::string_view(c.what) == "tun") {
            fs::remove(net + "/corvale-tun");
        } else {
            auto& child = std::string_view(c.what) == "xray" ? h.children().xray_child()
                                                             : h.children().singbox_child();
            child->send_signal(SIGKILL);
            (void)child->wait();
        }
        tools.clear_log();
        auto status = h.get_status().status;
        EXPECT_EQ(status->state, VpnState::Reconnecting) << c.what;
        EXPECT_EQ(status->error_message, c.error);
        EXPECT_EQ(status->protocol, ipc::VpnProtocol::Xray);
        EXPECT_EQ(tools.log().find("nft"), std::string::npos)
            << "protection must stay: " << tools.log();
        run_sync(h.disconnect());
        EXPECT_EQ(h.get_status().status->state, VpnState::Disconnected);
    }
}

TEST_F(XrayDriver, XrayExitingAtOnceEndsTheSocksWaitWithItsLog) {
    LogCapture logs("corvale_service::vpn_handler");
    timings.socks_poll = std::chrono::milliseconds(150);  // 40 attempts would take 6 s
    program("xray",
            "i=1; while [ $i -le 25 ]; do echo \"line $i\"; i=$((i+1)); done\n"
            "echo 'failed to read C:\\\\xray\\\\config.json: bad'\nexit 23\n");
    VpnHandler h(paths, timings);
    auto started = std::chrono::steady_clock::now();
    auto r = connect(h, kSingbox, xray_doc(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    EXPECT_EQ(r.error, "xray-core SOCKS did not come up");
    EXPECT_EQ(h.state(), VpnState::Error);
    const std::string text = logs.text();
    EXPECT_NE(text.find("warning No default gateway found \u2014 endpoint bypass route skipped"),
              std::string::npos);
    auto tail = text.find("error xray-core log (tail):\nline 7\nline 8\n");
    EXPECT_NE(tail, std::string::npos) << text;
    EXPECT_NE(text.find("line 25\nfailed to read <path> bad\n", tail), std::string::npos) << text;
    EXPECT_EQ(text.find("line 6\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.xray_config()));
    EXPECT_FALSE(fs::exists(paths.singbox_config()));
}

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
        LoopbackListener socks;
        program("xray", "exec sleep 30\n");
        program("sing-box", "echo $$ > '" + dir.path + "/sing-box.seen'\n" + c.body);
        VpnHandler h(paths, timings);
        auto r = connect(h, kSingbox, xray_doc(socks.port()));
        EXPECT_EQ(r.error, "sing-box TUN did not come up within 20 seconds");
        const std::string text = logs.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("error sing-box log (tail):\ntun: <path> missing"), std::string::npos)
            << text;
        EXPECT_TRUE(process_gone(testing::read_file(dir.path + "/sing-box.seen")));
        EXPECT_FALSE(fs::exists(paths.singbox_pid()));
        EXPECT_FALSE(h.children().singbox_child());
        EXPECT_FALSE(fs::exists(paths.singbox_log()));
        EXPECT_FALSE(fs::exists(paths.singbox_config()));
        EXPECT_FALSE(fs::exists(paths.xray_pid()));  // Xray-core stopped too
        EXPECT_FALSE(h.children().xray_child());
        run_sync(h.disconnect());
        EXPECT_FALSE(fs::exists(paths.singbox_pid()));
    }
}

TEST_F(XrayDriver, FailuresAfterXrayStartedStopIt) {
    struct Case {
        std::string singbox;
        bool singbox_present;
        std::string error;
    };
    const Case cases[] = {
        {"{", true, "Invalid sing-box JSON: "},
        {R"({"outbounds":[{"type":"tor"}]})", true,
         "sing-box config contains forbidden outbound type 'tor' at index 0"},
        {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})", true,
         "sing-box config contains forbidden key 'experimental'"},
        {kSingbox, false, "sing-box.exe not found. Please ensure it is bundled."},
    };
    // A failing route change is only a warning.
    tools.set("CORVALE_FAKE_IP_OUT", "default via 10.0.0.1 dev eth0\n");
    tools.set("CORVALE_FAKE_IP_ERR", "RTNETLINK answers: Network is unreachable");
    tools.set("CORVALE_FAKE_IP_STATUS", "2");
    for (const auto& c : cases) {
        LogCapture logs("corvale_service::vpn_handler");
        LoopbackListener socks;
        program("xray", "exec sleep 30\n");
        fs::remove(bin + "/sing-box");
        if (c.singbox_present) program("sing-box", "exec sleep 30\n");
        VpnHandler h(paths, timings);
        auto r = connect(h, c.singbox, xray_doc(socks.port()));
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.error && r.error->starts_with(c.error)) << r.error.value_or("");
        EXPECT_NE(
            logs.text().find(
                "warning Endpoint bypass route failed (192.0.2.10 via 10.0.0.1): route add failed: "
                "RTNETLINK answers: Network is unreachable"),
            std::string::npos)
            << logs.text();
        EXPECT_FALSE(h.children().xray_child());
        EXPECT_FALSE(fs::exists(paths.xray_pid()));
        EXPECT_FALSE(fs::exists(paths.singbox_pid()));  // sing-box never started
    }
}

TEST_F(XrayDriver, FailuresBeforeXrayStartsWriteNothing) {
    LoopbackListener socks;
    struct Case {
        std::string xray;
        bool xray_present;
        std::string error;
    };
    const Case cases[] = {
        {"[", true, "Invalid xray JSON: "},
        {R"({"inbounds":[{"listen":"0.0.0.0","port":10808}]})", true,
         "xray inbound 0 must listen on loopback (got '0.0.0.0')"},
        {R"({"log":{"access":"/etc/profile.d/x.sh"}})", true,
         "xray config contains forbidden key 'log.access'"},
        {xray_doc(socks.port()), false, "xray.exe not found. Please ensure it is bundled."},
    };
    for (const auto& c : cases) {
        fs::remove(bin + "/xray");
        if (c.xray_present) program("xray", "touch '" + dir.path + "/ran'\nexec sleep 30\n");
        VpnHandler h(paths, timings);
        auto r = connect(h, kSingbox, c.xray);
        EXPECT_TRUE(r.error && r.error->starts_with(c.error)) << r.error.value_or("");
        EXPECT_EQ(h.state(), VpnState::Error);
        EXPECT_EQ(h.protocol(), ipc::VpnProtocol::Xray);
        EXPECT_FALSE(fs::exists(paths.xray_config()));
        EXPECT_FALSE(fs::exists(paths.xray_pid()));
        EXPECT_FALSE(fs::exists(dir.path + "/ran"));
    }
}

TEST_F(XrayDriver, CancelFileDuringSocksWaitDisconnects) {
    LogCapture logs("corvale_service::vpn_handler");
    program("xray", "exec sleep 30\n");  // never opens its port
    VpnHandler h(paths, timings);
    // Once Xray-core runs, so a slow machine cannot make the file land earlier.
    std::thread creator([&] {
        testing::wait_for([&] { return fs::exists(paths.xray_pid()); });
        testing::write_file(paths.cancel_file(), "");
    });
    auto r = connect(h, kSingbox, xray_doc(1, "::1"));
    creator.join();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    const std::string text = logs.text();
    EXPECT_NE(text.find("warning Could not extract xray endpoint address for bypass route"),
              std::string::npos);
    EXPECT_NE(text.find("Cancel file detected, aborting connect"), std::string::npos);
    EXPECT_EQ(text.find("sing-box connect cancelled by user"), std::string::npos);
    EXPECT_FALSE(h.children().xray_child());
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.cancel_file()));
}

}  // namespace
}  // namespace corvale::service
