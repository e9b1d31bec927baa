#include <gtest/gtest.h>

#include "service/src/ipv6_guard_linux.hpp"
#include "service/src/kill_switch_linux.hpp"
#include "service/src/route_manager.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using testing::FakeTools;
using testing::LogCapture;

std::uint32_t ip(const char* text) { return *parse_ipv4(text); }

TEST(KillSwitchRuleset, ExactText) {
    KillSwitchRules plain{ip("203.0.113.5"), 51820, "corvale0", {}, false};
    EXPECT_EQ(kill_switch_ruleset(plain),
              "table inet corvale_ks {\n"
              "    chain output {\n"
              "        type filter hook output priority 0; policy drop;\n"
              "        oifname \"lo\" accept\n"
              "        oifname \"corvale0\" accept\n"
              "        ip daddr 203.0.113.5 tcp dport 51820 accept\n"
              "        ip daddr 203.0.113.5 udp dport 51820 accept\n"
              "        udp dport { 53, 853 } drop\n"
              "        tcp dport { 53, 853 } drop\n"
              "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n"
              "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n"
              "        udp dport { 67, 68 } accept\n"
              "        ct state established,related accept\n"
              "    }\n"
              "}\n");

    KillSwitchRules split{ip("1.2.3.4"), 443, "corvale-tun", {ip("10.1.1.1"), ip("10.1.1.2")}, true};
    EXPECT_EQ(kill_switch_ruleset(split),
              "table inet corvale_ks {\n"
              "    chain output {\n"
              "        type filter hook output priority 0; policy drop;\n"
              "        oifname \"lo\" accept\n"
              "        oifname \"corvale-tun\" accept\n"
              "        ip daddr 1.2.3.4 tcp dport 443 accept\n"
              "        ip daddr 1.2.3.4 udp dport 443 accept\n"
              "        ip daddr 10.1.1.1 accept\n"
              "        ip daddr 10.1.1.2 accept\n"
              "        meta mark 0x5a4d5354 accept\n"
              "        udp dport { 53, 853 } drop\n"
              "        tcp dport { 53, 853 } drop\n"
              "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n"
              "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n"
              "        udp dport { 67, 68 } accept\n"
              "        ct state established,related accept\n"
              "    }\n"
              "}\n");
}

TEST(Ipv6GuardRuleset, ExactText) {
    EXPECT_STREQ(kIpv6GuardRuleset,
                 "table inet corvale_v6 {\n"
                 "    chain output {\n"
                 "        type filter hook output priority -10; policy accept;\n"
                 "        oifname \"lo\" accept\n"
                 "        meta nfproto ipv6 drop\n"
                 "    }\n"
                 "    chain input {\n"
                 "        type filter hook input priority -10; policy accept;\n"
                 "        iifname \"lo\" accept\n"
                 "        meta nfproto ipv6 drop\n"
                 "    }\n"
                 "}\n");
}

TEST(KillSwitch, InterfaceNames) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"corvale0", true}, {"corvale-tun", true}, {"a_b", true}, {"123456789012345", true},
                 {"", false},        {"1234567890123456", false}, {"wg 0", false}, {"eth0;", false},
                 {"t\xC3\xBCn", false}, {"x\"y", false}};
    for (const auto& c : cases) EXPECT_EQ(valid_interface_name(c.name), c.ok) << c.name;
}

TEST(KillSwitch, BadInterfaceIsRefusedBeforeAnythingRuns) {
    FakeTools tools;
    KillSwitch ks;
    auto r = ks.enable({ip("1.1.1.1"), 443, "bad name", {}, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid tunnel interface name: bad name");
    EXPECT_EQ(tools.log(), "");
}

TEST(KillSwitch, EnableDeletesFirstThenLoadsAndLogs) {
    FakeTools tools;
    LogCapture logs("corvale_service::kill_switch");
    {
        KillSwitch ks;
        ks.disable();  // off: the delete runs, nothing is logged
        EXPECT_EQ(logs.text(), "");
        tools.clear_log();
        ASSERT_TRUE(ks.enable({ip("203.0.113.5"), 51820, "corvale0", {ip("10.1.1.1"), ip("10.1.1.2")}, false}));
        EXPECT_TRUE(ks.enabled());
        std::string calls = tools.log();
        auto del = calls.find("delete table inet corvale_ks");
        auto add = calls.find("table inet corvale_ks {");
        ASSERT_NE(del, std::string::npos);
        ASSERT_NE(add, std::string::npos);
        EXPECT_LT(del, add);
        EXPECT_NE(logs.text().find("Kill switch enabled (nftables): server 203.0.113.5:51820, tunnel corvale0, "
                                   "2 bypass IPs, split mark false"),
                  std::string::npos);
        tools.clear_log();
    }
    // Destroying an enabled kill switch removes its table.
    EXPECT_NE(tools.log().find("delete table inet corvale_ks"), std::string::npos);
    EXPECT_NE(logs.text().find("Kill switch disabled"), std::string::npos);
}

TEST(RunNft, ErrorTexts) {
    {
        FakeTools tools;
        tools.set("CORVALE_FAKE_NFT_STATUS", "1");
        tools.set("CORVALE_FAKE_NFT_ERR", "Error: syntax error\\n  \\n");
        auto r = run_nft("bogus\n");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "nft failed: Error: syntax error");
        KillSwitch ks;
        auto e = ks.enable({ip("1.1.1.1"), 1, "corvale0", {}, false});
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "nft failed: Error: syntax error");
        EXPECT_FALSE(ks.enabled());
        Ipv6Guard guard;
        EXPECT_FALSE(guard.enable());
        EXPECT_FALSE(guard.enabled());
    }
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto r = run_nft("x\n");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to run nft (is nftables installed?): No such file or directory"))
        << r.error();
}

TEST(Ipv6Guard, EnableTwiceRecreatesAndLogsEachTime) {
    FakeTools tools;
    LogCapture logs("corvale_service::ipv6_guard");
    Ipv6Guard guard;
    guard.disable();
    EXPECT_EQ(logs.text(), "");
    ASSERT_TRUE(guard.enable());
    ASSERT_TRUE(guard.enable());
    // Re-enabling removes the old table first, so it reads as a disable and an enable.
    EXPECT_EQ(logs.text(),
              "info IPv6 guard enabled (nftables)\ninfo IPv6 guard disabled\ninfo IPv6 guard enabled (nftables)\n");
    guard.disable();
    EXPECT_FALSE(guard.enabled());
    EXPECT_NE(logs.text().find("IPv6 guard disabled"), std::string::npos);
}

TEST(Ipv4, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"203.0.113.5", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
                 {"10.0.0.256", false}, {"10.0.0.1 ", false},  {"::1", false},
                 {"1.2.3", false},      {"1.2.3.4.5", false},  {"01.2.3.4", false},
                 {"", false},           {"a.b.c.d", false},    {"1..2.3", false},
                 {"+1.2.3.4", false},   {"1.2.3.4/32", false}, {"fe80::1", false}};
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(format_ipv4(*parse_ipv4("192.168.1.20")), "192.168.1.20");
}

TEST(DefaultGateway, ParseTable) {
    struct Case {
        const char* output;
        std::optional<std::string> gateway;
    } cases[] = {
        {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1"},
        {"", std::nullopt},
        {"default dev wg0 scope link\ndefault via 10.1.1.1 dev eth0\n", "10.1.1.1"},
        {"default dev eth0 via\ndefault via 10.1.1.1 dev eth0\n", std::nullopt},
        {"default   via\t172.16.0.1  dev eth1", "172.16.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_default_gateway(c.output), c.gateway) << c.output;
}

TEST(RouteManager, AddRemoveClear) {
    FakeTools tools;
    LogCapture logs("corvale_service::route_manager");
    {
        RouteManager routes;
        ASSERT_TRUE(routes.add_bypass_route("10.0.0.1", "192.168.1.1"));
        ASSERT_TRUE(routes.add_bypass_route("10.0.0.1", "192.168.1.1"));
        ASSERT_TRUE(routes.add_bypass_route("10.0.0.2", "192.168.1.1"));
        EXPECT_EQ(routes.routes(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
        EXPECT_EQ(tools.log(),
                  "ip route replace 10.0.0.1/32 via 192.168.1.1\n"
                  "ip route replace 10.0.0.1/32 via 192.168.1.1\n"
                  "ip route replace 10.0.0.2/32 via 192.168.1.1\n");
        tools.clear_log();

        struct Bad {
            const char* ip;
            const char* gateway;
            const char* error;
        } bad[] = {{"10.0.0.1 ", "1.1.1.1", "Invalid IP address: 10.0.0.1 "},
                   {"::1", "1.1.1.1", "Invalid IP address: ::1"},
                   {"10.0.0.256", "1.1.1.1", "Invalid IP address: 10.0.0.256"},
                   {"10.0.0.3", "fe80::1", "Invalid gateway address: fe80::1"}};
        for (const auto& b : bad) {
            auto r = routes.add_bypass_route(b.ip, b.gateway);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), b.error);
        }
        auto never = routes.remove_bypass_route("10.9.9.9");
        ASSERT_FALSE(never);
        EXPECT_EQ(never.error(), "Route 10.9.9.9 was not added by Corvale");
        EXPECT_EQ(tools.log(), "");

        ASSERT_TRUE(routes.remove_bypass_route("10.0.0.1"));
        EXPECT_EQ(tools.log(), "ip route del 10.0.0.1/32\n");
        ASSERT_TRUE(routes.add_bypass_route("10.0.0.3", "192.168.1.1"));
        tools.clear_log();
    }
    // Destruction clears what is left, in the order added.
    EXPECT_EQ(tools.log(), "ip route del 10.0.0.2/32\nip route del 10.0.0.3/32\n");
    EXPECT_NE(logs.text().find("Cleaned up bypass route for 10.0.0.2"), std::string::npos);
}

TEST(RouteManager, IpFailureIsReportedAndNotRecorded) {
    FakeTools tools;
    tools.set("CORVALE_FAKE_IP_STATUS", "2");
    tools.set("CORVALE_FAKE_IP_ERR", "RTNETLINK answers: Network is unreachable\\n");
    RouteManager routes;
    auto r = routes.add_bypass_route("10.0.0.1", "192.168.1.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "route add failed: RTNETLINK answers: Network is unreachable");
    EXPECT_TRUE(routes.routes().empty());
}

TEST(RouteManager, DefaultGatewayFromIp) {
    FakeTools tools;
    tools.set("CORVALE_FAKE_IP_OUT", "default via 10.200.0.1 dev veth0 \\n");
    RouteManager routes;
    EXPECT_EQ(routes.default_gateway(), "10.200.0.1");
    EXPECT_EQ(tools.log(), "ip route show default\n");
}

}  // namespace
}  // namespace corvale::service
