#include "core/src/connect/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc.hpp"
#include "core/src/connect/service_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace corvale::core {
namespace {

using namespace std::chrono_literals;

std::string frame_of(const std::string& body) {
    return ipc::encode_frame(body);
}

// Builds a bare length prefix, four bytes with the lowest first, so a test can announce a length
// that no body follows. For 1048577, which is 0x100001, the bytes are 01 00 10 00.
std::string header(std::uint32_t n) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return h;
}

// A one-connection stand-in for the daemon: reads one request frame, then runs `answer`.
class FakeDaemon {
  public:
    using Answer = std::function<void(int fd)>;

    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once; the kernel queues it until the thread reaches accept.
    explicit FakeDaemon(Answer answer) {
        settings.socket_path = dir_.path + "/s.sock";
        settings.token_file = dir_.path + "/ipc_token";
        settings.retry_pause = 10ms;
        // The blanks and the newline around the token are there to be trimmed: the request is
        // expected to carry exactly "tok-123".
        std::ofstream(settings.token_file) << "  tok-123\n";
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path is a fixed array inside the address, so the copy is bounded by its size and
        // ends in a null byte.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", settings.socket_path.c_str());
        // A fatal ASSERT returns from its function, which a constructor does not allow, so a
        // failed bind or listen is recorded and the setup runs on.
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_fd_, 4), 0);
        // The thread works on this object's members through `this`, so the object has to stay in
        // place until the destructor has joined it.
        thread_ = std::thread([this, answer = std::move(answer)] {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            // accept also fails when the destructor shuts the listener down before a client came;
            // the thread then ends without calling the answer.
            if (fd < 0) return;
            std::string buf;
            char c[4096];
            while (true) {
                // A request may arrive in several reads, so the whole buffer is scanned again
                // after each one until it holds a complete frame.
                auto scan = ipc::scan_frame(buf);
                if (auto* done = std::get_if<ipc::FrameComplete>(&scan)) {
                    // Stored before the answer is sent, so a test that already has its reply can
                    // read `request` without further waiting.
                    request = std::string(done->body);
                    break;
                }
                ssize_t n = ::read(fd, c, sizeof c);
                // End of stream or a read error leaves `request` empty, but the answer still runs.
                if (n <= 0) break;
                buf.append(c, static_cast<std::size_t>(n));
            }
            // The connection closes as soon as the answer returns. An answer that writes nothing
            // therefore looks like a hang-up to the client, and one that blocks keeps the
            // connection open and silent.
            answer(fd);
            ::close(fd);
        });
    }
    // The shutdown wakes a thread still blocked in accept, which would otherwise make the join
    // wait forever. The descriptor is closed after the join, so its number cannot be reused while
    // the thread still needs it.
    ~FakeDaemon() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }

    // Open to change, so a test can shorten a limit or delete the token file before it builds its
    // client. The socket is already bound to socket_path, so that one has to stay as it is.
    ServiceClientSettings settings;
    std::string request;

  private:
    test_support::TempDir dir_;
    int listen_fd_ = -1;
    std::thread thread_;
};

// write may take only part of the data, so the loop goes on from where the last call stopped. A
// failed write ends it quietly, as the tests judge by what the client reports.
void write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Returns once the peer has read everything written to `fd`, so the next write reaches it as a
// read of its own.
void wait_until_read(int fd) {
    // For a Unix stream socket SIOCOUTQ counts bytes the peer has not read yet. Starting at 1
    // makes the loop ask at least once, and a failing ioctl ends the wait.
    for (int unread = 1; ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;)
        std::this_thread::sleep_for(1ms);
}

TEST(ServiceClient, SendsTheRequestAndReassemblesAReplyInPieces) {
    // A reply larger than one read chunk, in three writes, each read before the next: a header
    // cut short, then a body cut short.
    const std::string big(100000, 'x');
    const std::string body = R"({"success":false,"error":")" + big + R"("})";
    // The extra text leaves in the same write as the end of the body, so the client has to cut the
    // reply by the length in the header and not by what it has received.
    const std::string frame = frame_of(body) + "trailing bytes are ignored";
    FakeDaemon daemon([&](int fd) {
        // Three bytes are one short of the four-byte length. The next 70000 complete it and bring
        // 69999 bytes of the body, and the last write holds the remainder.
        write_all(fd, frame.substr(0, 3));
        wait_until_read(fd);
        write_all(fd, frame.substr(3, 70000));
        wait_until_read(fd);
        write_all(fd, frame.substr(70003));
    });
    ServiceClient client(daemon.settings);
    auto reply =
        client.send(ipc::cmd::EnableKillSwitch{"1.2.3.4", 51820, "corvale0", {"5.6.7.8"}, false});
    ASSERT_TRUE(reply) << reply.error().display();
    // A refusal by the daemon is still a delivered reply: the result holds a value, and `success`
    // inside it carries the refusal.
    EXPECT_FALSE(reply->success);
    EXPECT_EQ(reply->error, big);
    // Comparing the whole text pins the field order, the version and the token along with the
    // command.
    EXPECT_EQ(
        daemon.request,
        R"({"version":1,"token":"tok-123","command":{"type":"EnableKillSwitch","server_ip":"1.2.3.4",)"
        R"("server_port":51820,"tunnel_interface":"corvale0","bypass_ips":["5.6.7.8"],)"
        R"("allow_split_tunnel":false}})");
}

TEST(ServiceClient, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        std::string answer;
        const char* error;
    };
    // The first case announces one byte more than the limit of 1048576 and sends no body, so the
    // refusal has to come from the header alone. The last is a complete frame whose content does
    // not decode.
    const std::vector<Case> cases = {
        {"too large", header(1048577),
         "Service error: Message too large: 1048577 bytes (max 1048576)"},
        {"partial frame", header(50) + "{\"succ",
         "Service error: Service closed connection unexpectedly"},
        {"closed at once", "", "Service error: Service closed connection unexpectedly"},
        {"unknown state", frame_of(R"({"success":true,"status":{"state":"bogus"}})"),
         "Service error: Failed to decode response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A FakeDaemon serves a single connection, so each case gets its own. It is joined at the
        // end of the pass, while the case its answer refers to is still alive.
        FakeDaemon daemon([&](int fd) { write_all(fd, c.answer); });
        auto reply = ServiceClient(daemon.settings).send(ipc::cmd::GetStatus{});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, CoreError::Kind::Service);
        // Compared as a prefix because the decode error goes on with details that the table leaves
        // out.
        EXPECT_TRUE(reply.error().display().starts_with(c.error)) << reply.error().display();
    }
}

TEST(ServiceClient, SilentDaemonTimesOutWithTheCommandsOwnLimit) {
    // The connection stays open, unanswered, until the client has given up.
    std::promise<void> release;
    // std::function needs a copyable callable, which a plain future would prevent; hence the
    // shared one.
    FakeDaemon daemon([released = release.get_future().share()](int) { released.wait(); });
    daemon.settings.timeouts.disconnect = 1s;
    daemon.settings.timeouts.other = 30s;  // not the one that applies
    auto started = std::chrono::steady_clock::now();
    auto reply = ServiceClient(daemon.settings).send(ipc::cmd::Disconnect{});
    auto took = std::chrono::steady_clock::now() - started;
    // Has to come before the first ASSERT: leaving the test early would run the daemon's
    // destructor, which joins a thread still waiting for this promise.
    release.set_value();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "Service error: Service response timed out after 1s");
    // The lower bound shows that the client really waited, with a little slack for timing; the
    // upper one rules out the 30 s limit.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);
}

// A daemon that never reads: a request larger than the socket's buffer waits for room, under
// the same limit.
TEST(ServiceClient, UnreadLargeRequestTimesOutWithTheCommandsOwnLimit) {
    test_support::TempDir tmp;
    const std::string dir = tmp.path;
    ServiceClientSettings s;
    s.socket_path = dir + "/s.sock";
    s.token_file = dir + "/ipc_token";
    // ConnectWireGuard is governed by the connect limit, so shortening this one is enough to end
    // the send after a second.
    s.timeouts.connect = 1s;
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A connection waiting in the backlog already counts as connected for the client, so
    // connecting succeeds and it is the sending that stalls.
    ASSERT_EQ(::listen(listener, 4), 0);  // never accepted, never read

    auto started = std::chrono::steady_clock::now();
    // 8 << 20 is 8388608 bytes, meant to exceed what the socket takes in while nobody reads.
    auto reply = ServiceClient(s).send(ipc::cmd::ConnectWireGuard{std::string(8 << 20, 'x')});
    auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "Service error: Service response timed out after 1s");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);
}

TEST(ServiceClient, NoSocketRetriesThenGivesUp) {
    ServiceClientSettings s;
    s.socket_path = "/nonexistent-corvale-dir/corvale.sock";
    s.token_file = "/nonexistent-corvale-dir/ipc_token";
    // Short enough to keep the test quick, yet long enough for the pauses to show up in the
    // measured time.
    s.retry_pause = 20ms;
    auto started = std::chrono::steady_clock::now();
    auto reply = ServiceClient(s).send(ipc::cmd::Ping{});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(),
              "Service error: Cannot connect to Corvale service (is it running?): No such file or "
              "directory (os error 2)");
    EXPECT_GE(took, 100ms);  // five pauses between six attempts
    // The same failure that send reports as an error becomes a plain false here.
    EXPECT_FALSE(ServiceClient(s).is_running());
}

TEST(ServiceClient, MissingTokenSendsEmptyTokenAndRefusedPingIsNotRunning) {
    test_support::LogCapture logs({"corvale_core::vpn::service_client"}, spdlog::level::debug);
    FakeDaemon daemon(
        [](int fd) { write_all(fd, frame_of(R"({"success":false,"error":"nope"})")); });
    // The fake wrote this file in its constructor, so it is removed before the client first needs
    // it.
    std::filesystem::remove(daemon.settings.token_file);
    // The exchange itself works and a complete reply arrives; it is the `success` of false that
    // makes the answer no.
    EXPECT_FALSE(ServiceClient(daemon.settings).is_running());
    EXPECT_EQ(daemon.request, R"({"version":1,"token":"","command":{"type":"Ping"}})");
    EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to read IPC token from " +
                                                 daemon.settings.token_file +
                                                 ": No such file or directory (os error 2) — "
                                                 "commands will fail auth"))
        << logs.dump();
}

// No socket, connection refused, a daemon that takes the connection and stays silent, and one
// that answers are four different things to tell the user.
TEST(ServiceClient, ReachTellsStoppedFromSilent) {
    test_support::TempDir tmp;
    test_support::LogCapture logs({"corvale_core::vpn::service_client"}, spdlog::level::debug);
    const std::string dir = tmp.path;
    ServiceClientSettings s;
    s.socket_path = dir + "/s.sock";
    s.token_file = dir + "/ipc_token";  // missing, as with no daemon ever started
    s.retry_pause = 10ms;
    s.timeouts.query = 1s;
    // One client goes through all the stopped and silent stages, so each result has to come from a
    // new attempt and not from the one before.
    ServiceClient client(s);
    EXPECT_EQ(client.reach(), DaemonReach::NotRunning);
    EXPECT_EQ(client.last_reach(), DaemonReach::NotRunning);
    // The retries are debug records, and the missing token is not news without a daemon.
    EXPECT_TRUE(logs.has(spdlog::level::debug,
                         "Socket connect attempt 1 failed: No such file or directory (os error 2)"))
        << logs.dump();
    EXPECT_EQ(logs.count("Failed to read IPC token from " + s.token_file +
                         ": No such file or directory (os error 2) — commands will fail auth"),
              0u);

    // A socket file nobody listens on: connection refused, still not running.
    int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.socket_path.c_str());
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(client.reach(), DaemonReach::NotRunning);

    // Listening but never answering: the time-out is "not answering".
    ASSERT_EQ(::listen(dead, 4), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.reach(), DaemonReach::NotAnswering);
    EXPECT_FALSE(client.is_running());
    EXPECT_EQ(client.last_reach(), DaemonReach::NotAnswering);
    // Covers both calls above: two waits at the 1 s query limit fit in, a single one at the
    // default of 5 s would not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(client.limit_for(ipc::cmd::Ping{}), 1s);
    ::close(dead);

    FakeDaemon daemon([](int fd) { write_all(fd, frame_of(R"({"success":true})")); });
    ServiceClient running(daemon.settings);
    EXPECT_EQ(running.reach(), DaemonReach::Running);  // the fake answers one connection
}

TEST(ServiceClient, TimeoutsPerCommand) {
    // Default-built on purpose, to pin the built-in limits. The commands are left empty because
    // their type decides the limit, not their content.
    const ServiceTimeouts t;
    EXPECT_EQ(t.for_command(ipc::cmd::ConnectXray{}), 45s);
    EXPECT_EQ(t.for_command(ipc::cmd::ConnectWireGuard{}), 45s);
    EXPECT_EQ(t.for_command(ipc::cmd::Disconnect{}), 15s);
    EXPECT_EQ(t.for_command(ipc::cmd::Ping{}), 5s);
    EXPECT_EQ(t.for_command(ipc::cmd::GetStatus{}), 5s);
    EXPECT_EQ(t.for_command(ipc::cmd::RemoveBypassRoute{}), 10s);
    EXPECT_EQ(t.for_command(ipc::cmd::GetSettings{}), 5s);
    EXPECT_EQ(t.for_command(ipc::cmd::SetSettings{}), 45s);
}

Server server(std::string id, std::string country, std::string city, bool with_ip, bool premium,
              bool wg = true) {
    Server s;
    s.id = std::move(id);
    s.country = std::move(country);
    s.city = std::move(city);
    if (with_ip) s.ip = "10.0.0." + std::to_string(s.id.size());
    s.premium = premium;
    s.wg = wg;
    return s;
}

TEST(Connect, ServerSelection) {
    // The order matters: the premium fr-10 stands first, so a search that took the first match
    // would return it for "par" and "PARIS".
    const std::vector<Server> catalog = {
        server("fr-10", "France", "Paris", true, true),
        server("py-1", "Paraguay", "Asuncion", true, false),
        server("fr-1", "France", "Lyon", false, false),
        server("fr-2", "France", "Paris", true, false),
        server("de-1", "Germany", "Berlin", true, false, false),
    };
    auto pick = [&](std::string_view q, TunnelProtocol p = TunnelProtocol::WireGuard) {
        auto s = select_server(catalog, q, p);
        return s ? s->id : std::string("<none>");
    };
    // "par" fits the country Paraguay and the city Paris, so fr-10, py-1 and fr-2 all match. Of
    // the two free ones with an address, py-1 comes first.
    EXPECT_EQ(pick("par"), "py-1");  // addressed free server beats an earlier premium one
    EXPECT_EQ(pick("PARIS"), "fr-2");
    EXPECT_EQ(pick("FR-1"), "fr-1");  // exact id in any case; fr-10 is no match
    // The only match has no address and is still chosen, so an address is a preference and not a
    // condition.
    EXPECT_EQ(pick("lyon"), "fr-1");
    EXPECT_EQ(pick(""), "<none>");         // an empty query names no server
    EXPECT_EQ(pick("germany"), "<none>");  // no WireGuard there
    EXPECT_EQ(pick("nowhere"), "<none>");
}

TEST(Connect, SplitRequest) {
    auto s = split_request({"firefox", "steam"}, {"vlc"});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, vpn::SplitMode::Exclude);
    EXPECT_EQ(split_request({}, {"vlc"})->mode, vpn::SplitMode::Include);
    EXPECT_FALSE(split_request({}, {}));
    EXPECT_FALSE(vpn::split_tunnel_has_apps(split_request({"", ""}, {})));
}

TEST(Connect, ProtectionAskedWithTheConnect) {
    using P = TunnelProtocol;
    const vpn::SplitTunnel apps{vpn::SplitMode::Exclude, {"firefox"}};
    const vpn::SplitTunnel blank{vpn::SplitMode::Include, {" ", ""}};
    const std::vector<std::string> api{"10.0.0.1", "10.0.0.2"};
    struct Case {
        const char* name;
        P protocol;
        ConnectOptions options;
        std::optional<vpn::SplitTunnel> split;
        ipc::cmd::ConnectProtection want;
    } cases[] = {
        {"no kill switch: the backend still kept outside",
         P::WireGuard,
         {},
         std::nullopt,
         {false, api, false}},
        {"kill switch", P::OpenVpn, {true, std::nullopt}, std::nullopt, {true, api, false}},
        {"bypass after the API addresses",
         P::Xray,
         {true, "192.0.2.9"},
         std::nullopt,
         {true, {"10.0.0.1", "10.0.0.2", "192.0.2.9"}, false}},
        {"bypass already listed", P::Xray, {false, "10.0.0.1"}, std::nullopt, {false, api, false}},
        {"proxy with apps lets sing-box through",
         P::Xray,
         {true, std::nullopt},
         apps,
         {true, api, true}},
        {"apps that trim to nothing",
         P::Shadowsocks,
         {true, std::nullopt},
         blank,
         {true, api, false}},
        {"a full tunnel's daemon follows the names to exclude",
         P::WireGuard,
         {true, std::nullopt},
         vpn::SplitTunnel{vpn::SplitMode::Exclude, {"/usr/bin/Steam", "steam", " vlc"}},
         {.kill_switch = true, .bypass_ips = api, .exclude_apps = {"Steam", "vlc"}}},
        {"a full tunnel's daemon follows the only names inside",
         P::OpenVpn,
         {true, std::nullopt},
         vpn::SplitTunnel{vpn::SplitMode::Include, {"vlc", "/usr/bin/VLC"}},
         {.kill_switch = true, .bypass_ips = api, .only_apps = {"vlc"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connect_protection(c.options, api, c.protocol, c.split), c.want);
    }
}

TEST(Connect, CommandPerProtocol) {
    Server srv = server("s", "X", "Y", true, false);
    srv.ip = "198.51.100.7";
    VpnConfigResponse cfg;
    cfg.conf_file = "[Peer]\nEndpoint = 198.51.100.7:51821\n";
    cfg.ovpn_file = "remote 198.51.100.7\n";
    cfg.vless_url = "ss://" + std::string("YWVzLTI1Ni1nY206cHc=") + "@198.51.100.7:8388#x";
    const ipc::cmd::ConnectProtection protection{true, {"10.0.0.1"}, false};

    auto wg = build_connect_command(srv, cfg, TunnelProtocol::WireGuard, std::nullopt, protection);
    ASSERT_TRUE(wg);
    EXPECT_EQ(std::get<ipc::cmd::ConnectWireGuard>(*wg).config, *cfg.conf_file);
    EXPECT_EQ(*ipc::connect_protection(*wg), protection);

    auto ovpn = build_connect_command(srv, cfg, TunnelProtocol::OpenVpn, std::nullopt);
    ASSERT_TRUE(ovpn);
    EXPECT_EQ(std::get<ipc::cmd::ConnectOpenVpn>(*ovpn).config, *cfg.ovpn_file);

    // Shadowsocks falls back to an ss:// link in vless_url.
    auto ss =
        build_connect_command(srv, cfg, TunnelProtocol::Shadowsocks, std::nullopt, protection);
    ASSERT_TRUE(ss) << ss.error().display();
    const auto& x = std::get<ipc::cmd::ConnectXray>(*ss);
    EXPECT_THAT(x.xray_config_json, ::testing::HasSubstr("198.51.100.7"));
    EXPECT_THAT(x.config_json, ::testing::HasSubstr("corvale-tun"));
    EXPECT_EQ(x.protection, protection);

    auto xray = build_connect_command(srv, cfg, TunnelProtocol::Xray, std::nullopt);
    ASSERT_FALSE(xray);  // an ss:// link is no VLESS link

    cfg.vless_url = "vless://uuid@198.51.100.7:443?security=none";
    auto no_ss = build_connect_command(srv, cfg, TunnelProtocol::Shadowsocks, std::nullopt);
    ASSERT_FALSE(no_ss);
    EXPECT_EQ(no_ss.error().display(), "VPN error: No Shadowsocks URL from API");

    cfg.conf_file.reset();
    EXPECT_EQ(
        build_connect_command(srv, cfg, TunnelProtocol::WireGuard, std::nullopt).error().display(),
        "VPN error: No WireGuard config from API");
}

}  // namespace
}  // namespace corvale::core
