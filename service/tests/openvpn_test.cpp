#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "service/src/async.hpp"
#include "service/src/dns_options.hpp"
#include "service/src/openvpn_screen.hpp"
#include "service/src/openvpn_tunnel.hpp"
#include "service/src/vpn_handler.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::read_file;
using testing::write_file;

TEST(OpenVpnScreening, Table) {
    struct Case {
        std::string config;
        std::optional<std::string> refused;
    };
    const std::string inline_ca =
        "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUe\n-----END "
        "CERTIFICATE-----\n</ca>\n";
    const Case cases[] = {
        // the usual client configuration passes, inline blocks included
        {"client\ndev tun\nproto udp\nremote vpn.example.com 1194\nresolv-retry infinite\nnobind\n"
         "persist-key\npersist-tun\nremote-cert-tls server\ncipher AES-256-GCM\nverb 3\n" +
             inline_ca +
             "<cert>\nAAAA\n</cert>\n<key>\nBBBB\n</key>\n<tls-crypt>\nCCCC\n</tls-crypt>\n"
             "<tls-auth>\nDDDD\n</tls-auth>\nkey-direction "
             "1\n<auth-user-pass>\nalice\nsecret\n</auth-user-pass>\n",
         std::nullopt},
        {"# up /bin/sh\n; down /bin/sh\n   \n\t# plugin x\n", std::nullopt},
        {"auth-user-pass\nauth-user-pass # asks\n", std::nullopt},
        {"dh none\nhttp-proxy proxy.example 8080\nhttp-proxy proxy.example 8080 auto\n",
         std::nullopt},
        {"providers legacy default\nengine rdrand\n", std::nullopt},
        {"setenvx 1\nupx\nup-delay\ndown-pre\n", std::nullopt},
        // the directive keeps its spelling in the message
        {"dev tun\nUp /bin/sh\n", "Up"},
        {"up", "up"},
        {"    route-up /tmp/x\n", "route-up"},
        {"dev tun\r\nup /tmp/x\r\n", "up"},
        {"dev tun\nremote a 1\nscript-security 2\nup /tmp/x\n", "script-security"},
        // what openvpn itself reads as a directive is screened too
        {"--up /tmp/x\n", "--up"},
        {"\"up\" /tmp/x\n", "\"up\""},
        {"'route-up' /tmp/x\n", "'route-up'"},
        {"\xEF\xBB\xBFup /tmp/x\n", "up"},
        {"\"--plugin\" /tmp/x.so\n", "\"--plugin\""},
        // files named outside inline blocks
        {"log /etc/passwd\n", "log"},
        {"log-append /etc/passwd\n", "log-append"},
        {"writepid /etc/shadow\n", "writepid"},
        {"status /etc/shadow 10\n", "status"},
        {"cd /etc\n", "cd"},
        {"chroot /tmp\n", "chroot"},
        {"tmp-dir /tmp\n", "tmp-dir"},
        {"askpass /root/pass\n", "askpass"},
        {"auth-user-pass /root/creds\n", "auth-user-pass"},
        {"secret /root/static.key\n", "secret"},
        {"ca /etc/ssl/ca.pem\n", "ca"},
        {"cert c.pem\n", "cert"},
        {"key k.pem\n", "key"},
        {"tls-auth ta.key 1\n", "tls-auth"},
        {"tls-crypt tc.key\n", "tls-crypt"},
        {"tls-crypt-v2 v2.key\n", "tls-crypt-v2"},
        {"pkcs12 p.p12\n", "pkcs12"},
        {"dh dh.pem\n", "dh"},
        {"crl-verify /etc/crl.pem\n", "crl-verify"},
        {"extra-certs more.pem\n", "extra-certs"},
        {"http-proxy proxy.example 8080 /root/creds\n", "http-proxy"},
        {"http-proxy-user-pass /root/creds\n", "http-proxy-user-pass"},
        {"replay-persist /etc/passwd\n", "replay-persist"},
        {"genkey secret /etc/passwd\n", "genkey"},
        {"dev-node /dev/watchdog\n", "dev-node"},
        {"providers /tmp/evil.so\n", "providers"},
        {"engine /tmp/evil\n", "engine"},
        {"pkcs11-providers /tmp/p11.so\n", "pkcs11-providers"},
        {"tls-crypt-v2-verify /bin/sh\n", "tls-crypt-v2-verify"},
        // a forked openvpn would run on outside our supervision
        {"daemon\n", "daemon"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(forbidden_openvpn_directive(c.config), c.refused) << c.config;

    for (const char* word :
         {"up", "down", "plugin", "config", "setenv", "iproute", "ipchange", "route-up",
          "tls-verify", "management", "setenv-safe", "learn-address", "client-connect",
          "route-pre-down", "script-security", "client-disconnect", "auth-user-pass-verify"}) {
        EXPECT_EQ(forbidden_openvpn_directive(std::string(word) + " x\n"), word);
    }
}

TEST(OpenVpnScreening, RefusesWhatOpenvpnWouldReadDifferently) {
    using namespace std::string_literals;
    // Inside <connection> openvpn cuts a line past its buffer into pieces and parses each: the
    // directive after a long comment would read a root-only file as proxy credentials.
    const std::string hidden = "<connection>\nremote 127.0.0.2 1194\n#" + std::string(300, 'a') +
                               "http-proxy 10.0.0.1 3128 /etc/shadow basic\n</connection>\n";
    struct Case {
        std::string config;
        std::optional<std::string> error;
    } cases[] = {
        {hidden, "OpenVPN config line 3 is longer than 254 characters"},
        {"remote a 1194 # " + std::string(239, 'x') + "\n",
         "OpenVPN config line 1 is longer than 254 characters"},
        {"remote a 1194 # " + std::string(237, 'x') + "\r\n", std::nullopt},
        {"remote a 1194\nre\0mote b\n"s, "OpenVPN config contains a control character on line 2"},
        {"dev tun\x0b\n", "OpenVPN config contains a control character on line 1"},
        {"\"up\" /bin/sh\n", "OpenVPN config contains forbidden directive: '\"up\"'"},
        {"client\r\ndev tun\r\nremote vpn.example 1194 udp\r\n<ca>\r\n-----BEGIN "
         "CERTIFICATE-----\r\n</ca>\r\n",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(openvpn_config_error(c.config), c.error) << c.config;
}

TEST(OpenVpnScreening, LineWordsFollowOpenvpnQuoting) {
    using W = std::vector<std::string>;
    EXPECT_EQ(openvpn_line_words("  remote  a\t1194 # comment"), (W{"remote", "a", "1194"}));
    EXPECT_EQ(openvpn_line_words("\"a b\" 'c\\d' e\\ f \"g\\\"h\""),
              (W{"a b", "c\\d", "e f", "g\"h"}));
    EXPECT_EQ(openvpn_line_words("; x"), W{});
    EXPECT_EQ(openvpn_line_words("up\0 x"), W{"up"});
}

TEST(OpenVpnEndpoint, PortRule) {
    struct Case {
        const char* config;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"remote vpn.example.com 1194\n", 1194},
        {"client\n  remote\t1.2.3.4\t+443 udp\n", 443},
        {"remote-random\nRemote a 1\n# remote b 2\nremote c 3\n", 3},
        {"remote a\nremote b 1194\n", std::nullopt},  // the first remote line decides
        {"remote a abc\n", std::nullopt},
        {"remote a 65536\n", std::nullopt},
        {"remote a -1\n", std::nullopt},
        {"remote a 1194x\n", std::nullopt},
        {"remote a 65535\r\n", 65535},
        {"dev tun\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(openvpn_endpoint_port(c.config), c.port) << c.config;
}

TEST(OpenVpnArguments, VerbosityHighEnoughToLogPushedOptions) {
    const std::vector<std::string> fixed{"--config", "/c", "--management",      "127.0.0.1",
                                         "7505",     "/p", "--script-security", "0"};
    auto raised = fixed;
    raised.insert(raised.end(), {"--verb", "3"});
    struct Case {
        const char* config;
        bool raise;
    } cases[] = {{"dev tun\nremote a 1\n", true},
                 {"verb 1\n", true},
                 {"verb 4\nverb 2\n", true},
                 {"verb 3\n", false},
                 {"  verb 5 # chatty\n", false},
                 {"verb x\n", true},
                 {"# verb 5\n", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(openvpn_arguments("/c", "/p", c.config), c.raise ? raised : fixed) << c.config;
    }
}

// A stand-in management interface on an ephemeral port: prompt, password check, then `answer`
// in the given chunks.
struct FakeManagement {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
    std::string received;
    std::vector<std::string> log_chunks;  // the answer to a further command, if any

    ManagementAnswer ask(const std::string& password, std::vector<std::string> chunks,
                         bool silent = false) {
        boost::asio::co_spawn(io, serve(std::move(chunks), silent), boost::asio::detached);
        ManagementEndpoint ep{acceptor.local_endpoint().port(), std::chrono::milliseconds(200),
                              std::chrono::milliseconds(200)};
        auto f = boost::asio::co_spawn(io, query_management(password, ep), boost::asio::use_future);
        io.run();
        return f.get();
    }

    boost::asio::awaitable<void> serve(std::vector<std::string> chunks, bool silent) {
        namespace asio = boost::asio;
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        if (silent) {
            co_await sleep_for(std::chrono::milliseconds(600));
            co_return;
        }
        asio::streambuf buf;
        co_await asio::async_write(s, asio::buffer(std::string("ENTER PASSWORD:")),
                                   asio::use_awaitable);
        auto n = co_await asio::async_read_until(s, buf, "\r\n", asio::use_awaitable);
        std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        received += line;
        if (line != "s3cret\r\n") {
            co_await asio::async_write(s, asio::buffer(std::string("ERROR: bad password\r\n")),
                                       asio::use_awaitable);
            co_return;
        }
        co_await asio::async_write(s, asio::buffer(std::string("SUCCESS: password is correct\r\n")),
                                   asio::use_awaitable);
        n = co_await asio::async_read_until(s, buf, "\r\n", asio::use_awaitable);
        received +=
            std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        for (const auto& chunk : chunks) {
            co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
            co_await sleep_for(std::chrono::milliseconds(20));
        }
        if (!log_chunks.empty()) {
            n = co_await asio::async_read_until(s, buf, "\r\n", asio::use_awaitable);
            received +=
                std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
            for (const auto& chunk : log_chunks) {
                co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
                co_await sleep_for(std::chrono::milliseconds(20));
            }
        }
        co_await sleep_for(std::chrono::milliseconds(300));
    }
};

TEST(OpenVpnManagement, StateQuery) {
    const std::string up = "1765694000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,\r\nEND\r\n";
    {
        FakeManagement m;
        auto a = m.ask("s3cret", {up});
        EXPECT_TRUE(a.connected);
        EXPECT_TRUE(a.logged_in);
        EXPECT_EQ(m.received, "s3cret\r\nstate\r\n");
    }
    {
        // Once connected the log is fetched too, whole, however it is split.
        FakeManagement m;
        m.log_chunks = {
            "1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS "
            "10.8.0.1'\r\n1,I,TUN/TAP ",
            "device tun0 opened\r\nEN", "D\r\n"};
        auto a = m.ask("s3cret", {up});
        EXPECT_TRUE(a.connected);
        EXPECT_EQ(m.received, "s3cret\r\nstate\r\nlog all\r\n");
        EXPECT_EQ(a.log, m.log_chunks[0] + m.log_chunks[1] + m.log_chunks[2]);
        EXPECT_EQ(openvpn_pushed_dns(a.log).dns.servers, std::vector<std::string>{"10.8.0.1"});
        EXPECT_EQ(openvpn_pushed_dns(a.log).device, "tun0");
    }
    {
        FakeManagement m;  // the answer split across reads
        EXPECT_TRUE(
            m.ask("s3cret", {"1765694000,CONNECTED,SUC", "CESS,10.8.0.2,,,,\r\n", "END\r\n"})
                .connected);
    }
    {
        FakeManagement m;  // connected with any other result is not up
        auto a = m.ask("s3cret", {"1765694000,CONNECTED,ERROR,10.8.0.2,,,,\r\nEND\r\n"});
        EXPECT_FALSE(a.connected);
        EXPECT_TRUE(a.logged_in);
    }
    {
        FakeManagement m;
        auto a = m.ask("s3cret", {"1765694000,WAIT,,,,,,\r\nEND\r\n"});
        EXPECT_FALSE(a.connected);
    }
    {
        FakeManagement m;
        auto a = m.ask("wrong", {up});
        EXPECT_FALSE(a.connected);
        EXPECT_FALSE(a.logged_in);
    }
    {
        FakeManagement m;  // a listener that never speaks costs bounded time and is not up
        auto started = std::chrono::steady_clock::now();
        auto a = m.ask("s3cret", {}, true);
        EXPECT_FALSE(a.connected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    }
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor closed{io, {boost::asio::ip::address_v4::loopback(), 0}};
        auto port = closed.local_endpoint().port();
        closed.close();
        auto a = run_sync(query_management(
            "s3cret", {port, std::chrono::milliseconds(200), std::chrono::milliseconds(200)}));
        EXPECT_FALSE(a.connected);
    }
}

// The driver over a temporary state tree, with a shell script standing in for openvpn.
class OpenVpnDriver : public ::testing::Test {
  protected:
    OpenVpnDriver() {
        timings.tunnel_poll = std::chrono::milliseconds(20);
        timings.openvpn_polls = 5;
        timings.management_timeout = std::chrono::milliseconds(100);
        paths.openvpn_dirs = {dir.path};
    }

    // The script records its arguments and what it found in the two files, then runs `then`.
    void fake_openvpn(const std::string& then) {
        const std::string script =
            "#!/bin/sh\n"
            "out=" +
            dir.path +
            "/seen\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
            "stat -c %a \"$2\" > \"$out.modes\"; stat -c %a \"$6\" >> \"$out.modes\"\n"
            "cat \"$6\" > \"$out.pw\"\necho $$ > \"$out.pid\"\n" +
            then + "\n";
        write_file(dir.path + "/openvpn", script);
        fs::permissions(dir.path + "/openvpn", fs::perms::owner_all);
    }

    ServiceResponse connect(VpnHandler& h,
                            const std::string& config = "remote 192.0.2.1 1194\ndev tun\n") {
        return run_sync(h.handle_command(cmd::ConnectOpenVpn{config}));
    }

    static bool running(pid_t pid) {
        // a zombie still answers kill(0); only a reaped or killed process counts as gone
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }

    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
};

TEST_F(OpenVpnDriver, ExitWhileWaitingReportsStatusAndArgumentsAreExact) {
    fake_openvpn("exit 1");
    VpnHandler h(paths, timings);
    auto r = connect(h);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "OpenVPN exited with status: exit status: 1");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_EQ(h.protocol(), ipc::VpnProtocol::OpenVpn);
    EXPECT_EQ(h.endpoint_port(), 1194);

    EXPECT_EQ(read_file(dir.path + "/seen.args"),
              "--config\n" + paths.openvpn_config() + "\n--management\n127.0.0.1\n7505\n" +
                  paths.openvpn_password() + "\n--script-security\n0\n--verb\n3\n");
    EXPECT_EQ(read_file(dir.path + "/seen.modes"), "600\n600\n");
    EXPECT_EQ(read_file(dir.path + "/seen.pw"), h.openvpn_password());
    EXPECT_EQ(h.openvpn_password().size(), 16u);
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
    EXPECT_FALSE(h.children().openvpn_child());
}

TEST_F(OpenVpnDriver, NoStateWithinThePollsKillsOpenvpn) {
    fake_openvpn("exec sleep 30");
    VpnHandler h(paths, timings);
    auto r = connect(h);
    EXPECT_EQ(r.error, "OpenVPN tunnel did not come up within 30 seconds");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_FALSE(running(std::stoi(read_file(dir.path + "/seen.pid"))));
    EXPECT_FALSE(fs::exists(paths.openvpn_pid()));  // a failed connect leaves nothing
    EXPECT_FALSE(h.children().openvpn_child());
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
}

TEST_F(OpenVpnDriver, CancelFileWhileWaitingDisconnects) {
    fake_openvpn("touch \"$(dirname \"$2\")/../cancel\"\nexec sleep 30");
    VpnHandler h(paths, timings);
    LogCapture logs("corvale_service::vpn_handler");
    auto r = connect(h);
    EXPECT_TRUE(r.success);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    EXPECT_NE(logs.text().find("info OpenVPN connect cancelled by user"), std::string::npos)
        << logs.text();
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password(), paths.openvpn_pid(),
                          paths.cancel_file()}) {
        EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_FALSE(h.children().openvpn_child());
    EXPECT_FALSE(running(std::stoi(read_file(dir.path + "/seen.pid"))));
}

TEST_F(OpenVpnDriver, FailuresBeforeTheWait) {
    VpnHandler h(paths, timings);
    auto r = connect(h, "dev tun\nup /bin/sh\n");
    EXPECT_EQ(r.error, "OpenVPN config contains forbidden directive: 'up'");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));

    // no program: nothing stays, no password is written
    paths.openvpn_dirs = {dir.path + "/missing"};
    timings.rate_limit = std::chrono::milliseconds(0);
    VpnHandler h2(paths, timings);
    r = connect(h2);
    EXPECT_EQ(r.error, "openvpn.exe not found. Please install OpenVPN.");
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));

    // a program that cannot be started leaves neither file
    fs::create_directories(dir.path + "/noexec");
    write_file(dir.path + "/noexec/openvpn", "not a program");
    paths.openvpn_dirs = {dir.path + "/noexec"};
    VpnHandler h3(paths, timings);
    r = connect(h3);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("Failed to start OpenVPN: ")) << *r.error;
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
}

}  // namespace
}  // namespace corvale::service
