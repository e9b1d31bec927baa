// The protection components against the real nft and ip, inside a network namespace of this
// test process's own, so nothing of the machine's network is touched.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/ipv4.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/ipv6_guard_linux.hpp"
#include "service/src/protection/kill_switch_linux.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/protection/split_tunnel.hpp"
#include "service/src/system/netlink_watch.hpp"
#include "service/src/tunnels/openvpn_tunnel.hpp"

namespace corvale::service {
namespace {

process::RunResult sh(const std::string& script) {
    std::vector<std::string> args{"-c", script};
    return *process::run("sh", args);
}

// Enters a fresh network namespace once per process; false when that is not possible.
bool in_private_netns() {
    static const bool entered = [] {
        if (::geteuid() != 0) return false;
        if (::unshare(CLONE_NEWNET) != 0) return false;
        return sh("ip link set lo up && ip link add cv0 type veth peer name cv1 && ip addr add "
                  "10.77.0.1/24 dev cv0 && "
                  "ip -6 addr add 2001:db8::1/64 dev cv0 nodad && ip link set cv0 up && ip link "
                  "set cv1 up && "
                  "ip route add default via 10.77.0.254")
            .success();
    }();
    return entered;
}

class Netns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!in_private_netns()) GTEST_SKIP() << "needs root and a private network namespace";
    }
};

// Result of one UDP datagram sent to addr (from source port `from` when not 0): 0, or the errno
// of the refusal.
int udp_send(int family, const char* addr, std::uint16_t port, std::uint16_t from = 0) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(from);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return errno;
        }
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        ::inet_pton(AF_INET, addr, &sa->sin_addr);
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        ::inet_pton(AF_INET6, addr, &sa->sin6_addr);
        len = sizeof *sa;
    }
    int rc = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len) == 1 ? 0 : errno;
    ::close(fd);
    return rc;
}

// UDP only: a dropped TCP SYN shows as silence, which the end-to-end tests wait for.
TEST_F(Netns, KillSwitchKeepsNameLookupsInTheTunnel) {
    // A stand-in tunnel interface with a route of its own.
    ASSERT_TRUE(sh("ip link add corvale0 type veth peer name cvt1 && ip addr add 10.99.0.1/24 dev "
                   "corvale0 && "
                   "ip link set corvale0 up && ip link set cvt1 up")
                    .success());
    KillSwitch ks{system_tools()};
    ASSERT_TRUE(run_to_end(ks.enable({{{*parse_ipv4("203.0.113.5"), 53}},
                                      "corvale0",
                                      {*parse_ipv4("198.51.100.7")},
                                      false,
                                      true})));
    for (std::uint16_t port : {53, 853}) {
        // a resolver on the local network is private, yet out of reach for lookups
        EXPECT_EQ(udp_send(AF_INET, "10.77.0.9", port), EPERM) << port;
        EXPECT_EQ(udp_send(AF_INET, "10.99.0.2", port), 0) << port;  // through the tunnel
    }
    EXPECT_EQ(udp_send(AF_INET, "10.77.0.9", 9), 0);     // other traffic to it still passes
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.5", 53), 0);  // a VPN server on port 53 stays reachable
    // no lookups beside the tunnel, even to an address kept outside it; anything else leaves
    EXPECT_EQ(udp_send(AF_INET, "198.51.100.7", 53), EPERM);
    EXPECT_EQ(udp_send(AF_INET, "198.51.100.7", 443), 0);
    run_to_end(ks.disable());
    EXPECT_EQ(udp_send(AF_INET, "10.77.0.9", 53), 0);
    sh("ip link del corvale0");
}

TEST_F(Netns, KillSwitchTableBlocksEverythingButItsExceptions) {
    KillSwitch ks{system_tools()};
    ASSERT_TRUE(run_to_end(ks.enable({{{*parse_ipv4("203.0.113.5"), 51820}},
                                      "corvale0",
                                      {*parse_ipv4("198.51.100.7")},
                                      true,
                                      true})));
    auto listing = sh("nft list table inet corvale_ks");
    ASSERT_TRUE(listing.success()) << listing.err;
    for (const char* rule : {"policy drop", "oifname \"corvale0\" accept",
                             "ip daddr 203.0.113.5 udp dport 51820 accept",
                             "ip daddr 198.51.100.7 accept", "meta mark 0x5a4d5354 accept"}) {
        EXPECT_THAT(listing.out, ::testing::HasSubstr(rule)) << rule << "\n" << listing.out;
    }
    EXPECT_EQ(udp_send(AF_INET, "8.8.8.8", 53), EPERM);
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.5", 51820), 0);
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.5", 51821), EPERM);
    EXPECT_EQ(udp_send(AF_INET, "198.51.100.7", 9), 0);
    EXPECT_EQ(udp_send(AF_INET, "10.77.0.9", 9), 0);  // private networks stay reachable
    // DHCP from and to its own ports, which only root may bind; not any program's traffic to
    // ports 67 and 68 of any host on the Internet
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.9", 67, 68), 0);
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.9", 68, 67), 0);
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.9", 67), EPERM);
    EXPECT_EQ(udp_send(AF_INET, "203.0.113.9", 68), EPERM);

    run_to_end(ks.disable());
    EXPECT_FALSE(sh("nft list table inet corvale_ks").success());
    EXPECT_EQ(udp_send(AF_INET, "8.8.8.8", 53), 0);
}

TEST_F(Netns, Ipv6GuardDropsIpv6ButNotLoopbackOrIpv4) {
    Ipv6Guard guard{system_tools()};
    ASSERT_TRUE(run_to_end(guard.enable()));
    EXPECT_TRUE(sh("nft list table inet corvale_v6").success());
    EXPECT_EQ(udp_send(AF_INET6, "2001:db8::2", 9), EPERM);
    EXPECT_EQ(udp_send(AF_INET6, "::1", 9), 0);
    EXPECT_EQ(udp_send(AF_INET, "10.77.0.9", 9), 0);
    run_to_end(guard.disable());
    EXPECT_FALSE(sh("nft list table inet corvale_v6").success());
    EXPECT_EQ(udp_send(AF_INET6, "2001:db8::2", 9), 0);
}

TEST_F(Netns, NftSyntaxErrorText) {
    auto r = run_to_end(run_nft(system_tools(), "table inet corvale_ks { nonsense }\n"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("nft failed: ")) << r.error();
    EXPECT_THAT(r.error(), ::testing::HasSubstr("Error")) << r.error();
}

TEST_F(Netns, BypassRoutesThroughTheGateway) {
    RouteManager routes{system_tools()};
    EXPECT_EQ(run_to_end(routes.default_gateway()), "10.77.0.254");
    ASSERT_TRUE(run_to_end(routes.add_bypass_route("203.0.113.9", "10.77.0.2")));
    EXPECT_THAT(sh("ip route show 203.0.113.9").out,
                ::testing::HasSubstr("203.0.113.9 via 10.77.0.2 dev cv0"));
    // "replace" repoints an existing route.
    ASSERT_TRUE(run_to_end(routes.add_bypass_route("203.0.113.9", "10.77.0.3")));
    EXPECT_THAT(sh("ip route show 203.0.113.9").out, ::testing::HasSubstr("via 10.77.0.3"));

    auto unreachable = run_to_end(routes.add_bypass_route("203.0.113.10", "192.0.2.1"));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("route add failed: ")) << unreachable.error();
    EXPECT_GT(unreachable.error().size(), std::string("route add failed: ").size());

    ASSERT_TRUE(run_to_end(routes.add_bypass_route("203.0.113.11", "10.77.0.2")));
    ASSERT_TRUE(run_to_end(routes.remove_bypass_route("203.0.113.9")));
    EXPECT_EQ(sh("ip route show 203.0.113.9").out, "");
    run_to_end(routes.clear_bypass_routes());
    EXPECT_EQ(sh("ip route show 203.0.113.11").out, "");
}

// A container behind this host, as Docker and libvirt set one up: its own namespace on a veth
// pair, this host forwarding for it. Counters at the end of the forward path show which way its
// packets would leave.
class Guest {
  public:
    Guest() : ns_("cvguest" + std::to_string(::getpid())) {
        ok_ = sh("ip netns add " + ns_ + " && ip link add gst0 type veth peer name gst1 netns " +
                 ns_ +
                 " && ip addr add 172.31.9.1/24 dev gst0 && ip link set gst0 up && "
                 "sysctl -qw net.ipv4.ip_forward=1 && ip netns exec " +
                 ns_ +
                 " sh -c 'ip link set lo up && ip addr add 172.31.9.2/24 dev gst1 && ip link set "
                 "gst1 up && ip route add default via 172.31.9.1' && "
                 "ip link add corvale0 type veth peer name cvt1 && ip addr add 10.99.0.1/24 dev "
                 "corvale0 && ip link set corvale0 up && ip link set cvt1 up && "
                 "ip route add 198.51.100.0/24 dev corvale0 && "
                 "nft -f - <<'EOF'\n"
                 "table inet cvcount {\n"
                 "    counter uplink {}\n"
                 "    counter tunnel {}\n"
                 "    chain post {\n"
                 "        type filter hook postrouting priority 100; policy accept;\n"
                 "        ip saddr 172.31.9.2 oifname \"cv0\" counter name uplink\n"
                 "        ip saddr 172.31.9.2 oifname \"corvale0\" counter name tunnel\n"
                 "    }\n"
                 "}\n"
                 "EOF")
                  .success();
    }
    ~Guest() {
        sh("nft delete table inet cvcount; ip link del corvale0; ip link del gst0; ip netns del " +
           ns_ + "; sysctl -qw net.ipv4.ip_forward=0");
    }
    bool ok() const { return ok_; }
    // One UDP datagram from the guest.
    void send_udp(const std::string& addr, int port) const {
        sh("ip netns exec " + ns_ + " bash -c 'echo x > /dev/udp/" + addr + "/" +
           std::to_string(port) + "' 2>/dev/null");
    }
    // What a TCP connect from the guest says, with a limit of a few seconds.
    std::string tcp_connect(const std::string& addr, int port) const {
        return sh("ip netns exec " + ns_ + " timeout 4 bash -c 'exec 3<>/dev/tcp/" + addr + "/" +
                  std::to_string(port) + "' 2>&1 || true")
            .out;
    }
    // Packets from the guest that left by the uplink or the tunnel so far.
    static long counted(const char* which) {
        auto out = sh(std::string("nft list counter inet cvcount ") + which).out;
        auto at = out.find("packets ");
        return at == std::string::npos ? -1 : std::stol(out.substr(at + 8));
    }

  private:
    std::string ns_;
    bool ok_ = false;
};

TEST_F(Netns, ForwardedTrafficLeavesOnlyThroughTheTunnel) {
    Guest guest;
    ASSERT_TRUE(guest.ok());
    // The control: with no table of ours the guest's packets leave by the uplink.
    guest.send_udp("203.0.113.9", 9);
    ASSERT_EQ(Guest::counted("uplink"), 1);

    KillSwitch ks{system_tools()};
    ASSERT_TRUE(run_to_end(
        ks.enable({{{*parse_ipv4("203.0.113.5"), 51820}}, "corvale0", {}, false, true})));
    guest.send_udp("198.51.100.9", 9);  // routed into the tunnel
    EXPECT_EQ(Guest::counted("tunnel"), 1);
    for (auto [addr, port] : {std::pair{"203.0.113.9", 9},
                              {"203.0.113.5", 51820},
                              {"203.0.113.9", 53},
                              {"10.77.0.9", 53}}) {
        guest.send_udp(addr, port);  // the server's port is the host's exception, not a guest's
    }
    EXPECT_EQ(Guest::counted("uplink"), 1);
    guest.send_udp("10.77.0.9", 9);  // the local network, allowed by default
    EXPECT_EQ(Guest::counted("uplink"), 2);
    // Refused at once, not left to time out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(guest.tcp_connect("203.0.113.9", 80), ::testing::HasSubstr("refused"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Guest::counted("uplink"), 2);

    KillSwitchRules no_lan{{{*parse_ipv4("203.0.113.5"), 51820}}, "corvale0", {}, false, true};
    no_lan.allow_lan = false;
    ASSERT_TRUE(run_to_end(ks.enable(no_lan)));
    guest.send_udp("10.77.0.9", 9);
    guest.send_udp("198.51.100.9", 9);
    EXPECT_EQ(Guest::counted("uplink"), 2);
    EXPECT_EQ(Guest::counted("tunnel"), 2);

    // Lockdown with no tunnel: nothing of the guest's leaves, even by a tunnel-like route.
    ASSERT_TRUE(run_to_end(ks.hold_lockdown({})));
    for (const char* addr : {"198.51.100.9", "203.0.113.9"}) guest.send_udp(addr, 9);
    EXPECT_EQ(Guest::counted("tunnel"), 2);
    EXPECT_EQ(Guest::counted("uplink"), 2);
    run_to_end(ks.disable());
    guest.send_udp("203.0.113.9", 9);
    EXPECT_EQ(Guest::counted("uplink"), 3);
}

// IPv6 through a tunnel that carries it; refused (not dropped) elsewhere; the local network as
// the setting says.
TEST_F(Netns, Ipv6GuardPassesIpv6OnlyThroughATunnelThatCarriesIt) {
    ASSERT_TRUE(sh("ip link add corvale0 type veth peer name cvt1 && ip link set corvale0 up && "
                   "ip link set cvt1 up && ip -6 addr add fd99::1/64 dev corvale0 nodad && "
                   "ip -6 route add 2001:db8:99::/48 dev corvale0 && "
                   "ip -6 addr add fd77::1/64 dev cv0 nodad")
                    .success());
    EXPECT_TRUE(interface_has_routable_ipv6("corvale0"));
    EXPECT_FALSE(interface_has_routable_ipv6("cvt1"));
    Ipv6Guard guard{system_tools()};
    ASSERT_TRUE(run_to_end(guard.enable({"corvale0", true})));
    EXPECT_EQ(udp_send(AF_INET6, "2001:db8:99::5", 9), 0);   // through the tunnel
    EXPECT_EQ(udp_send(AF_INET6, "2001:db8::2", 9), EPERM);  // the uplink
    EXPECT_EQ(udp_send(AF_INET6, "fd77::9", 9), 0);          // the local network
    ASSERT_TRUE(run_to_end(guard.hold({"", false})));
    EXPECT_EQ(udp_send(AF_INET6, "2001:db8:99::5", 9), EPERM);
    EXPECT_EQ(udp_send(AF_INET6, "fd77::9", 9), EPERM);
    EXPECT_THAT(sh("nft list table inet corvale_v6").out,
                ::testing::HasSubstr("reject with icmpv6 admin-prohibited"));
    run_to_end(guard.disable());
    sh("ip link del corvale0; ip -6 addr del fd77::1/64 dev cv0");
}

// The uplink moving is seen once it settles, as one change; a quiet kernel reports nothing.
TEST_F(Netns, NetlinkWatchReportsTheNewDefaultRouteOnce) {
    using namespace std::chrono_literals;
    boost::asio::io_context io;
    NetlinkWatch watch(io.get_executor());
    ASSERT_TRUE(watch.open()) << watch.error();
    auto changes = std::make_shared<int>(0);
    boost::asio::co_spawn(
        io,
        [&watch, changes]() -> boost::asio::awaitable<void> {
            while (co_await watch.changed(100ms)) ++*changes;
        },
        boost::asio::detached);
    io.run_for(300ms);
    EXPECT_EQ(*changes, 0);
    // A burst of messages: a second address, then the default route moves onto it.
    ASSERT_TRUE(sh("ip addr add 10.77.0.5/24 dev cv0 && ip route replace default via 10.77.0.253")
                    .success());
    io.run_for(50ms);
    EXPECT_EQ(*changes, 0);  // still settling
    io.run_for(500ms);
    EXPECT_EQ(*changes, 1);
    EXPECT_EQ(run_to_end(read_default_route(system_tools())), (DefaultRoute{"10.77.0.253", "cv0"}));
    ASSERT_TRUE(sh("ip route del default").success());
    io.run_for(500ms);
    EXPECT_EQ(*changes, 2);
    EXPECT_EQ(run_to_end(read_default_route(system_tools())), std::nullopt);
    ASSERT_TRUE(
        sh("ip route add default via 10.77.0.254 && ip addr del 10.77.0.5/24 dev cv0").success());
    watch.close();
    io.run_for(200ms);
}

// A device named like OpenVPN's tunnel, with its gateway 10.78.0.2 in the namespace `peer` and
// 10.99.0.0/24 routed through it.
bool add_probe_gateway(const std::string& peer) {
    return sh("ip netns add " + peer +
              " && ip link add corvale-tun type veth peer name cvq1 netns " + peer +
              " && ip addr add 10.78.0.1/24 dev corvale-tun && ip link set corvale-tun up && ip "
              "-n " +
              peer + " addr add 10.78.0.2/24 dev cvq1 && ip -n " + peer +
              " link set cvq1 up && ip route add 10.99.0.0/24 via 10.78.0.2 dev corvale-tun")
        .success();
}

// The OpenVPN driver's probe over a real device named like its tunnel, to a gateway in a
// namespace of its own: a path that answers, one that stops answering, and a gateway that never
// answered, whose silence proves nothing.
TEST_F(Netns, OpenVpnProbeJudgesOnlyAGatewayThatAnswered) {
    const std::string peer = "cvprobe" + std::to_string(::getpid());
    ASSERT_TRUE(add_probe_gateway(peer));
    struct Cleanup {
        std::string peer;
        ~Cleanup() { sh("ip netns del " + peer + "; ip link del corvale-tun 2>/dev/null"); }
    } cleanup{peer};
    const std::string state = "/tmp/cvprobe-state-" + std::to_string(::getpid());
    std::filesystem::create_directories(state);
    ServicePaths paths;
    paths.state_dir = state;
    TunnelTimings timings;
    timings.probe_timeout = std::chrono::milliseconds(300);
    timings.probe_misses = 2;
    RouteManager routes{system_tools()};
    Resolver resolver(paths, system_tools());
    OpenVpnTunnel tunnel(
        DriverContext{paths, timings, system_tools(), routes, resolver, [] { return false; }});
    using V = PathEvidence::Verdict;
    const auto look = [&] {
        return run_to_end(tunnel.evidence(std::chrono::steady_clock::now())).verdict;
    };

    run_to_end(tunnel.begin_evidence());
    EXPECT_EQ(look(), V::Answers);
    // The gateway stops answering: the second probe in a row without an answer is a dead path.
    ASSERT_TRUE(sh("ip netns exec " + peer +
                   " nft 'add table inet cut; add chain inet cut drop_all { type filter hook input "
                   "priority -400; policy drop; }'")
                    .success());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(look(), V::Unknown);
    EXPECT_EQ(look(), V::Dead);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // A tunnel whose gateway did not answer when it came up: no silence of it counts.
    run_to_end(tunnel.begin_evidence());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(look(), V::Unknown);
    // ...until it answers once.
    ASSERT_TRUE(sh("ip netns exec " + peer + " nft delete table inet cut").success());
    EXPECT_EQ(look(), V::Answers);
    std::filesystem::remove_all(state);
}

// Only named programs in the tunnel: every other program's packets are marked out of it, which
// the kill switch refuses into the tunnel. The probe, marked by the daemon, still reaches the
// gateway; an unmarked sender beside it is caught.
TEST_F(Netns, OpenVpnProbePassesTheMarkingOfEveryProgramButTheNamed) {
    auto mount = find_unified_tree({"/sys/fs/cgroup", "/sys/fs/cgroup/unified"});
    if (!mount) GTEST_SKIP() << mount.error();
    const std::string id = std::to_string(::getpid());
    const std::string peer = "cvmark" + id;
    ASSERT_TRUE(add_probe_gateway(peer));
    const std::string rel = mount->size() > 14 ? mount->substr(15) + "/" : "";
    const auto group = [&](const std::string& name) {
        std::filesystem::create_directory(*mount + "/" + name);
        return ExcludedGroup{*mount + "/" + name, rel + name, 1, false, ""};
    };
    const auto out = group("cvmark-out-" + id), in = group("cvmark-in-" + id);
    struct Cleanup {
        std::string peer, out, in;
        ~Cleanup() {
            sh("ip netns del " + peer +
               "; ip link del corvale-tun 2>/dev/null; nft delete table "
               "inet corvale_split; nft delete table inet cvmark");
            ::rmdir(out.c_str());
            ::rmdir(in.c_str());
        }
    } cleanup{peer, out.directory, in.directory};
    const std::string rules = "/tmp/cvmark-" + id + ".nft";
    std::ofstream(rules) << split_ruleset(SplitGroups{out, in, true})
                         << "table inet cvmark {\n    chain post {\n        type filter hook "
                            "postrouting priority 0; policy accept;\n        meta mark "
                            "0x5a4d5345 oifname \"corvale-tun\" drop\n    }\n}\n";
    const auto loaded = sh("nft -f " + rules);
    std::filesystem::remove(rules);
    ASSERT_TRUE(loaded.success()) << text::output_text(loaded.err);

    const std::string state = "/tmp/cvmark-state-" + id;
    std::filesystem::create_directories(state);
    ServicePaths paths;
    paths.state_dir = state;
    TunnelTimings timings;
    timings.probe_timeout = std::chrono::milliseconds(300);
    RouteManager routes{system_tools()};
    Resolver resolver(paths, system_tools());
    OpenVpnTunnel tunnel(
        DriverContext{paths, timings, system_tools(), routes, resolver, [] { return false; }});
    run_to_end(tunnel.begin_evidence());
    EXPECT_EQ(run_to_end(tunnel.evidence(std::chrono::steady_clock::now())).verdict,
              PathEvidence::Verdict::Answers);
    EXPECT_EQ(udp_send(AF_INET, "10.78.0.2", 9), EPERM);
    std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace corvale::service
