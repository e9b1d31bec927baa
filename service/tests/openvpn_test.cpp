#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "service/src/base/async.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/src/tunnels/openvpn_management.hpp"
#include "service/src/tunnels/openvpn_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::read_file;
using testing::write_file;

// A stand-in management interface on a Unix socket: prompt, password check, then `answer` in
// the given chunks.
struct FakeManagement {
    TempDir dir;
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor acceptor{io, {dir.path + "/mgmt.sock"}};
    std::string received;
    std::vector<std::string> log_chunks;  // the answer to a further command, if any

    ManagementAnswer ask(const std::string& password, std::vector<std::string> chunks,
                         bool silent = false) {
        boost::asio::co_spawn(io, serve(std::move(chunks), silent), boost::asio::detached);
        ManagementEndpoint ep{dir.path + "/mgmt.sock", std::chrono::milliseconds(200),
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
        TempDir empty;  // nothing listening yet
        auto a = run_sync(
            query_management("s3cret", {empty.path + "/mgmt.sock", std::chrono::milliseconds(200),
                                        std::chrono::milliseconds(200)}));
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
            "stat -c %a \"$(dirname \"$2\")\" >> \"$out.modes\"\n"
            "cat \"$6\" >> \"$out.pw\"; echo >> \"$out.pw\"\necho $$ > \"$out.pid\"\n" +
            then + "\n";
        write_file(dir.path + "/openvpn", script);
        fs::permissions(dir.path + "/openvpn", fs::perms::owner_all);
    }

    ServiceResponse connect(
        VpnHandler& h, const std::string& config = "client\nremote 192.0.2.1 1194\ndev tun\n") {
        return run_sync(h.handle_command(cmd::ConnectOpenVpn{config}));
    }

    static process::Child* openvpn_child(VpnHandler& h) {
        return static_cast<OpenVpnTunnel&>(h.tunnel(ipc::VpnProtocol::OpenVpn)).program().child();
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
    // Polls enough for a loaded machine to start the stand-in; its exit ends the wait early.
    timings.openvpn_polls = 500;
    VpnHandler h(paths, timings, system_tools());
    auto r = connect(h);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "OpenVPN exited with status: exit status: 1");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_EQ(h.protocol(), ipc::VpnProtocol::OpenVpn);
    EXPECT_EQ(h.endpoint_port(), 1194);

    EXPECT_EQ(read_file(dir.path + "/seen.args"),
              "--config\n" + paths.openvpn_config() + "\n--management\n" +
                  paths.openvpn_management_socket() + "\nunix\n" + paths.openvpn_password() +
                  "\n--script-security\n0\n--dev\ncorvale-tun\n--dev-type\ntun\n--verb\n3\n");
    // the files and their directory are root's alone
    EXPECT_EQ(read_file(dir.path + "/seen.modes"), "600\n600\n700\n");
    // a fresh password for every run
    timings.rate_limit = std::chrono::milliseconds(0);
    VpnHandler again(paths, timings, system_tools());
    (void)connect(again);
    auto passwords = read_file(dir.path + "/seen.pw");
    ASSERT_EQ(passwords.size(), 34u) << passwords;
    EXPECT_EQ(passwords.find_first_not_of("0123456789abcdef\n"), std::string::npos);
    EXPECT_NE(passwords.substr(0, 16), passwords.substr(17, 16));
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
    EXPECT_FALSE(openvpn_child(h));
}

TEST_F(OpenVpnDriver, NoStateWithinThePollsKillsOpenvpnAndWhatItStarted) {
    // a helper it forks must not outlive it
    fake_openvpn("sleep 30 &\necho $! > \"$out.helper\"\nexec sleep 30");
    fs::create_directories(paths.openvpn_dir());
    RouteManager routes(system_tools());
    Resolver resolver(paths, system_tools());
    // The polls run out only once the stand-in has started its helper, however slow the machine.
    OpenVpnTunnel tunnel({paths, timings, system_tools(), routes, resolver, [&] {
                              testing::wait_for(
                                  [&] { return !read_file(dir.path + "/seen.helper").empty(); });
                              return false;
                          }});
    auto plan = tunnel.admit(cmd::ConnectOpenVpn{"client\nremote 192.0.2.1 1194\ndev tun\n"});
    auto r = run_sync(tunnel.bring_up(plan));
    EXPECT_EQ(r.kind, UpResult::Kind::Failed);
    EXPECT_EQ(r.text, "OpenVPN tunnel did not come up within 0.1 seconds");
    ASSERT_TRUE(tunnel.program().child());
    run_sync(tunnel.down());  // as after every failed connect
    EXPECT_FALSE(running(std::stoi(read_file(dir.path + "/seen.pid"))));
    const pid_t helper = std::stoi(read_file(dir.path + "/seen.helper"));
    testing::wait_for([&] { return !running(helper); });
    EXPECT_FALSE(running(helper));
    EXPECT_FALSE(fs::exists(paths.openvpn_pid()));  // a failed connect leaves nothing
    EXPECT_FALSE(tunnel.program().child());
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
}

TEST_F(OpenVpnDriver, CancelFileWhileWaitingDisconnects) {
    fake_openvpn("touch \"$(dirname \"$2\")/../cancel\"\nexec sleep 30");
    // Polls enough for a loaded machine to start the stand-in; the cancel ends the wait early.
    timings.openvpn_polls = 500;
    VpnHandler h(paths, timings, system_tools());
    LogCapture logs("corvale_service::vpn_handler");
    auto r = connect(h);
    EXPECT_TRUE(r.success);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info OpenVPN connect cancelled by user"))
        << logs.text();
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password(), paths.openvpn_pid(),
                          paths.cancel_file()}) {
        EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_FALSE(openvpn_child(h));
    EXPECT_FALSE(running(std::stoi(read_file(dir.path + "/seen.pid"))));
}

TEST_F(OpenVpnDriver, FailuresBeforeTheWait) {
    VpnHandler h(paths, timings, system_tools());
    auto r = connect(h, "client\nremote 192.0.2.1 1194\nup /bin/sh\n");
    EXPECT_EQ(r.error, "OpenVPN config contains forbidden directive: 'up'");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));

    // no program: nothing stays, no password is written
    paths.openvpn_dirs = {dir.path + "/missing"};
    timings.rate_limit = std::chrono::milliseconds(0);
    VpnHandler h2(paths, timings, system_tools());
    r = connect(h2);
    EXPECT_EQ(r.error, "openvpn.exe not found. Please install OpenVPN.");
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));

    // a program that cannot be started leaves neither file
    fs::create_directories(dir.path + "/noexec");
    write_file(dir.path + "/noexec/openvpn", "not a program");
    paths.openvpn_dirs = {dir.path + "/noexec"};
    VpnHandler h3(paths, timings, system_tools());
    r = connect(h3);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("Failed to start OpenVPN: ")) << *r.error;
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
}

}  // namespace
}  // namespace corvale::service
