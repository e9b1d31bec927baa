/*
 * Checks the nftables rules, ip commands, log lines and error texts behind the kill switch, the
 * IPv6 guard and the bypass routes. Rulesets and records are compared as plain text, since order
 * and spacing are part of what is tested. The classes run their coroutines through run_sync
 * against RecordingTools, which keeps the commands and gives back prepared answers, so most cases
 * leave the machine's network alone. The later route tests add a record file in a temporary
 * directory, which has to agree with the manager's list while it lives and lets a later start
 * remove leftover routes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/ipv4.hpp"
#include "service/src/protection/interface_name.hpp"
#include "service/src/protection/ipv6_guard_linux.hpp"
#include "service/src/protection/kill_switch_linux.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

// For literals known to be good: the result is dereferenced unchecked, so a text that parse_ipv4
// rejects must not be passed.
std::uint32_t ip(const char* text) {
    return *parse_ipv4(text);
}

// The whole text is compared because a packet takes the first accept, drop or reject it meets: the
// same lines in another order would be another policy.
TEST(KillSwitchRuleset, ExactText) {
    const std::string head =
        "table inet corvale_ks {\n"
        "    chain output {\n"
        "        type filter hook output priority 0; policy drop;\n"
        "        oifname \"lo\" accept\n"
        "        ct direction reply ct mark 0x5a4d5346 accept\n";
    // Name lookups are dropped before the addresses kept outside the tunnel are let out: those
    // include the public resolvers, which must not answer lookups beside the tunnel.
    const std::string no_lookups =
        "        udp dport { 53, 853 } drop\n"
        "        tcp dport { 53, 853 } drop\n";
    // Used by both the output and the forward chain, and only while allow_lan is set.
    const std::string local =
        "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n"
        "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n"
        "        ip6 daddr { fe80::/10, fc00::/7, ff02::/16 } accept\n";
    // These end the output chain. The neighbour discovery and DHCPv6 accepts have to stand ahead
    // of the two IPv6 rejects, which take all other IPv6; IPv4 that matched nothing falls to the
    // drop policy.
    const std::string always =
        "        icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
        "nd-neighbor-advert } accept\n"
        "        udp sport 68 udp dport 67 accept\n"
        "        udp sport 67 udp dport 68 accept\n"
        "        udp sport 546 udp dport 547 accept\n"
        "        udp sport 547 udp dport 546 accept\n"
        "        meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
        "        meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
        "    }\n";
    // Forwarded packets may leave by the tunnel, but come in from it only as part of a known
    // connection. What is left gets the connection mark that the output chain's reply rule
    // accepts, so the rejects this host sends back are not swallowed by its own drop policy.
    auto forward = [&](const std::string& tunnel, bool lan) {
        return "    chain forward {\n"
               "        type filter hook forward priority 0; policy drop;\n"
               "        oifname \"" +
               tunnel +
               "\" accept\n"
               "        iifname \"" +
               tunnel + "\" ct state established,related accept\n" + no_lookups +
               (lan ? local : "") +
               "        ct mark set 0x5a4d5346\n"
               "        meta l4proto tcp reject with tcp reset\n"
               "        reject with icmpx type admin-prohibited\n"
               "    }\n";
    };
    // The rules are filled in by position: server address and port, tunnel interface, bypass
    // addresses, split mark, allow_lan, and last the excluded programs.
    const struct {
        KillSwitchRules rules;
        std::string before, after;  // the case's own lines around the lookup drops
        std::string tail = "";      // chains after the forward chain
    } cases[] = {
        {{{{ip("203.0.113.5"), 51820}}, "corvale0", {}, false, true},
         "        oifname \"corvale0\" accept\n"
         "        ip daddr 203.0.113.5 tcp dport 51820 accept\n"
         "        ip daddr 203.0.113.5 udp dport 51820 accept\n",
         ""},
        {{{{ip("1.2.3.4"), 53}}, "corvale-tun", {ip("1.1.1.1"), ip("8.8.8.8")}, true, true},
         "        oifname \"corvale-tun\" accept\n"
         "        ip daddr 1.2.3.4 tcp dport 53 accept\n"
         "        ip daddr 1.2.3.4 udp dport 53 accept\n"
         "        meta mark 0x5a4d5354 accept\n",
         "        ip daddr 1.1.1.1 accept\n"
         "        ip daddr 8.8.8.8 accept\n"},
        // Excluded programs: out by the uplink past the lookup drops, never into the tunnel.
        {{{{ip("203.0.113.5"), 51820}}, "corvale0", {ip("1.1.1.1")}, false, true, true},
         "        oifname \"corvale0\" accept\n"
         "        ip daddr 203.0.113.5 tcp dport 51820 accept\n"
         "        ip daddr 203.0.113.5 udp dport 51820 accept\n",
         "        meta nfproto ipv4 meta mark 0x5a4d5345 accept\n"
         "        ip daddr 1.1.1.1 accept\n",
         "    chain postrouting {\n"
         "        type filter hook postrouting priority 0; policy accept;\n"
         "        meta mark 0x5a4d5345 oifname \"corvale0\" drop\n"
         "    }\n"},
    };
    // Each case is built twice, first with the local networks let through and then without them,
    // and only the local lines may differ.
    for (const auto& c : cases) {
        EXPECT_EQ(kill_switch_ruleset(c.rules),
                  head + c.before + no_lookups + c.after + local + always +
                      forward(c.rules.tunnel_interface, true) + c.tail + "}\n")
            << c.before;
        // The local networks blocked: nothing of them in either chain.
        auto rules = c.rules;
        rules.allow_lan = false;
        EXPECT_EQ(kill_switch_ruleset(rules), head + c.before + no_lookups + c.after + always +
                                                  forward(c.rules.tunnel_interface, false) +
                                                  c.tail + "}\n")
            << c.before;
    }
}

// Unlike the kill switch, these chains accept by policy and end in rules that match IPv6 alone, so
// IPv4 passes the guard. Outgoing and forwarded IPv6 is rejected, which tells the sender at once;
// incoming IPv6 is dropped without an answer.
TEST(Ipv6GuardRuleset, TunnelAndLocalNetworkAsTheRulesSay) {
    // The output and input chains share these lines, which must come before the closing IPv6 rules
    // to have any effect.
    const std::string nd =
        "        icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
        "nd-neighbor-advert } accept\n"
        "        udp sport 546 udp dport 547 accept\n"
        "        udp sport 547 udp dport 546 accept\n";
    // No IPv6 in the tunnel, the local network blocked: loopback and neighbour discovery only,
    // and a refusal programs see at once.
    EXPECT_EQ(ipv6_guard_ruleset({"", false}),
              "table inet corvale_v6 {\n"
              "    chain output {\n"
              "        type filter hook output priority -10; policy accept;\n"
              "        oifname \"lo\" accept\n"
              "        ct direction reply ct mark 0x5a4d5346 accept\n" +
                  nd +
                  "        meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
                  "        meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
                  "    }\n"
                  "    chain input {\n"
                  "        type filter hook input priority -10; policy accept;\n"
                  "        iifname \"lo\" accept\n" +
                  nd +
                  "        meta nfproto ipv6 drop\n"
                  "    }\n"
                  "    chain forward {\n"
                  "        type filter hook forward priority -10; policy accept;\n"
                  "        meta nfproto ipv6 ct mark set 0x5a4d5346\n"
                  "        meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
                  "        meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n"
                  "    }\n"
                  "}\n");
    // The first field names a tunnel that carries IPv6, the second lets the local network through.
    const std::string open = ipv6_guard_ruleset({"corvale0", true});
    // Each text spans neighbouring lines, so it checks their order as well: output by destination,
    // input by source, and forward with both accepts ahead of the mark and the rejects.
    for (const char* rule : {"        oifname \"corvale0\" accept\n        ip6 daddr { fe80::/10",
                             "        iifname \"corvale0\" accept\n        ip6 saddr { fe80::/10",
                             "        iifname \"corvale0\" ct state established,related accept\n"
                             "        ip6 daddr { fe80::/10, fc00::/7, ff02::/16 } accept\n"
                             "        meta nfproto ipv6 ct mark set"}) {
        EXPECT_THAT(open, ::testing::HasSubstr(rule)) << open;
    }
}

TEST(Ipv6Guard, RoutableAddressFromTheKernelsList) {
    // /proc/net/if_inet6: address, index, prefix length, scope, flags, name.
    const std::string text =
        "fe800000000000000000000000000001 05 40 20 80  corvale0\n"
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fd000000000000000000000000000002 06 40 00 82 corvale-tun\n"
        "20010db8000000000000000000000001 02 40 00 80     eth0\n";
    EXPECT_FALSE(has_routable_ipv6(text, "corvale0"));  // link-local only
    // The scope field decides: 00 is global and counts, even for an fd00 address, while 20 (link)
    // and 10 (host, as on lo) do not.
    EXPECT_TRUE(has_routable_ipv6(text, "corvale-tun"));
    EXPECT_TRUE(has_routable_ipv6(text, "eth0"));
    // The interface name has to match in full; eth must not pick up the line of eth0.
    EXPECT_FALSE(has_routable_ipv6(text, "eth"));
    EXPECT_FALSE(has_routable_ipv6(text, "lo"));
    EXPECT_FALSE(has_routable_ipv6("", "eth0"));
    // Lines that are empty, blank or too short to hold the fields give no address and no failure.
    EXPECT_FALSE(has_routable_ipv6("garbage\n\n  \n", "eth0"));
}

// Linux allows 15 bytes plus the terminating null, hence the pair of 15 and 16 digits. The name is
// written between double quotes in the ruleset, where a quote of its own would end it early;
// blanks, semicolons and non-ASCII bytes are refused too.
TEST(KillSwitch, InterfaceNames) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"corvale0", true},    {"corvale-tun", true},
                 {"a_b", true},         {"123456789012345", true},
                 {"", false},           {"1234567890123456", false},
                 {"wg 0", false},       {"eth0;", false},
                 {"t\xC3\xBCn", false}, {"x\"y", false}};
    for (const auto& c : cases) EXPECT_EQ(valid_interface_name(c.name), c.ok) << c.name;
}

// The empty log shows that the name is checked before nft is started, so a bad name cannot leave a
// half-made change behind.
TEST(KillSwitch, BadInterfaceIsRefusedBeforeAnythingRuns) {
    RecordingTools tools;
    KillSwitch ks{tools};
    auto r = run_sync(ks.enable({{{ip("1.1.1.1"), 443}}, "bad name", {}, false, true}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid tunnel interface name: bad name");
    EXPECT_EQ(tools.log(), "");
}

TEST(KillSwitch, EnableReplacesInOneTransactionAndLogs) {
    RecordingTools tools;
    LogCapture logs("corvale_service::kill_switch");
    const KillSwitchRules rules{
        {{ip("203.0.113.5"), 51820}}, "corvale0", {ip("10.1.1.1"), ip("10.1.1.2")}, false, true};
    // RecordingTools keeps a call as the command line, a line feed and then the text given on
    // standard input.
    const std::string del = "nft -f -\ndelete table inet corvale_ks\n";
    {
        // The inner block ends the kill switch's life while tools and logs live on, so the work of
        // its destructor can be checked afterwards.
        KillSwitch ks(tools);
        run_sync(ks.disable());  // off: the delete runs, nothing is logged
        EXPECT_EQ(logs.text(), "");
        ASSERT_TRUE(run_sync(ks.enable(rules)));
        EXPECT_TRUE(ks.enabled());
        // Never deleted and re-added: the old table, if any, goes in the same transaction.
        EXPECT_EQ(tools.calls,
                  (std::vector<std::string>{del, "nft -f -\ntable inet corvale_ks\n" +
                                                     del.substr(9) + kill_switch_ruleset(rules)}));
        EXPECT_THAT(
            logs.text(),
            ::testing::HasSubstr(
                "Kill switch enabled (nftables): server 203.0.113.5:51820, tunnel corvale0, "
                "2 bypass IPs, split mark false"));
        // Emptied so that only the destructor's call is left to compare below.
        tools.calls.clear();
    }
    // Destroying an enabled kill switch removes its table.
    EXPECT_EQ(tools.calls, std::vector<std::string>{del});
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("Kill switch disabled"));
}

TEST(RunNft, ErrorTexts) {
    {
        RecordingTools tools;
        // The answer is standard output, standard error and exit status. The error text loses its
        // trailing blank lines before it goes into the message.
        tools.on("nft", {"", "Error: syntax error\n  \n", 1});
        auto r = run_sync(run_nft(tools, "bogus\n"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "nft failed: Error: syntax error");
        // Both classes pass the failure on and stay disabled, so enabled() does not claim a table
        // that nft refused.
        KillSwitch ks{tools};
        auto e = run_sync(ks.enable({{{ip("1.1.1.1"), 1}}, "corvale0", {}, false, true}));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "nft failed: Error: syntax error");
        EXPECT_FALSE(ks.enabled());
        Ipv6Guard guard{tools};
        EXPECT_FALSE(run_sync(guard.enable()));
        EXPECT_FALSE(guard.enabled());
    }
    // The real runner, with no nft to find.
    const char* old = std::getenv("PATH");
    // Copied because the pointer from getenv may not outlive the setenv below.
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent", 1);
    // The result is kept and PATH put back before any assertion, since a failed ASSERT leaves the
    // test at once and later tests would run with the wrong PATH.
    auto r = run_sync(run_nft(system_tools(), "x\n"));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(
        "Failed to run nft (is nftables installed?): No such file or directory"))
        << r.error();
}

TEST(Ipv6Guard, EnableTwiceReplacesInOneStepAndLogsEachTime) {
    RecordingTools tools;
    LogCapture logs("corvale_service::ipv6_guard");
    const std::string del = "nft -f -\ndelete table inet corvale_v6\n";
    // Whatever table is there goes in the same transaction: one nft run, no moment without.
    const std::string add =
        "nft -f -\ntable inet corvale_v6\ndelete table inet corvale_v6\n" + ipv6_guard_ruleset({});
    Ipv6Guard guard(tools);
    // As with the kill switch, disabling while off still runs the delete, which would clear a
    // table left from before, but logs nothing.
    run_sync(guard.disable());
    EXPECT_EQ(logs.text(), "");
    ASSERT_TRUE(run_sync(guard.enable()));
    // Enabling again is not skipped: the full ruleset is loaded a second time, which also restores
    // a table changed in between.
    ASSERT_TRUE(run_sync(guard.enable()));
    EXPECT_EQ(logs.text(),
              "info IPv6 guard enabled (nftables)\ninfo IPv6 guard enabled (nftables)\n");
    run_sync(guard.disable());
    EXPECT_FALSE(guard.enabled());
    // The guard is still alive here, so the last delete comes from the explicit disable and not
    // from its destructor.
    EXPECT_EQ(tools.calls, (std::vector<std::string>{del, add, add, del}));
}

// Only four plain decimal numbers from 0 to 255 pass. Signs, blanks, prefixes and leading zeros
// are refused; a part such as 01 is read as octal by some other parsers, so one text could mean
// two addresses.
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

TEST(RouteManager, AddRemoveClear) {
    RecordingTools tools;
    LogCapture logs("corvale_service::route_manager");
    {
        // Scoped so that the destructor's clean-up runs before the last checks.
        RouteManager routes{tools};
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.1", "192.168.1.1")));
        // Adding an address again runs the command again, which ip route replace permits, but the
        // list keeps it once.
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.1", "192.168.1.1")));
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.2", "192.168.1.1")));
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
        // Both addresses are checked before ip is started, and the rejected text is repeated
        // unchanged in the error, trailing blank included.
        for (const auto& b : bad) {
            auto r = run_sync(routes.add_bypass_route(b.ip, b.gateway));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), b.error);
        }
        // Only routes from the manager's own list may be removed; for others ip is not run, so a
        // route set by someone else stays.
        auto never = run_sync(routes.remove_bypass_route("10.9.9.9"));
        ASSERT_FALSE(never);
        EXPECT_EQ(never.error(), "Route 10.9.9.9 was not added by Corvale");
        EXPECT_EQ(tools.log(), "");

        ASSERT_TRUE(run_sync(routes.remove_bypass_route("10.0.0.1")));
        EXPECT_EQ(tools.log(), "ip route del 10.0.0.1/32\n");
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.3", "192.168.1.1")));
        tools.clear_log();
    }
    // Destruction clears what is left, in the order added.
    EXPECT_EQ(tools.log(), "ip route del 10.0.0.2/32\nip route del 10.0.0.3/32\n");
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("Cleaned up bypass route for 10.0.0.2"));
}

// A route that ip refused must stay out of the list, or the clean-up would later try to delete
// something that was never added.
TEST(RouteManager, IpFailureIsReportedAndNotRecorded) {
    RecordingTools tools;
    tools.on("ip", {"", "RTNETLINK answers: Network is unreachable\n", 2});
    RouteManager routes{tools};
    auto r = run_sync(routes.add_bypass_route("10.0.0.1", "192.168.1.1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "route add failed: RTNETLINK answers: Network is unreachable");
    EXPECT_TRUE(routes.routes().empty());
}

TEST(RouteManager, DefaultGatewayFromIp) {
    RecordingTools tools;
    tools.on("ip route show default", {"default via 10.200.0.1 dev veth0 \n", "", 0});
    RouteManager routes{tools};
    // The gateway is the word after via; the device name and the trailing blank are not part of
    // it.
    EXPECT_EQ(run_sync(routes.default_gateway()), "10.200.0.1");
    EXPECT_EQ(tools.log(), "ip route show default\n");
}

// A record holds one route a line: address, one blank, gateway, line feed. What is written reads
// back as the same list in the same order.
TEST(RouteRecord, ParsesOnlyWhatItWrites) {
    std::vector<BypassRoute> two{{"10.0.0.1", "192.168.1.1"}, {"203.0.113.5", "10.0.0.254"}};
    EXPECT_EQ(format_route_record(two), "10.0.0.1 192.168.1.1\n203.0.113.5 10.0.0.254\n");
    EXPECT_EQ(parse_route_record(format_route_record(two)), two);
    // An empty text is a valid list of no routes, which is distinct from the nullopt given for a
    // damaged one.
    EXPECT_EQ(parse_route_record(""), std::vector<BypassRoute>{});

    // Any flaw rejects the whole file, valid lines included.
    const char* damaged[] = {
        "10.0.0.1 192.168.1.1",                          // cut off before its line feed
        "10.0.0.1 192.168.1.1\n\n",                      // empty line
        "10.0.0.1  192.168.1.1\n",                       // two blanks
        "10.0.0.1\t192.168.1.1\n",                       // tab
        "10.0.0.1 192.168.1.1\r\n",                      // carriage return
        "10.0.0.1\n",                                    // no gateway
        "10.0.0.1 192.168.1.1 dev eth0\n",               // more than two fields
        "0.0.0.0/0 192.168.1.1\n",                       // a prefix, not a host
        "default 192.168.1.1\n",                         // a word ip would read as a route
        "10.0.0.1 192.168.1.1\n::1 fe80::1\n",           // IPv6
        "010.0.0.1 192.168.1.1\n",                       // leading zero
        "10.0.0.1 192.168.1.1\n10.0.0.1 192.168.1.2\n",  // one address twice
    };
    for (std::string_view text : damaged) EXPECT_EQ(parse_route_record(text), std::nullopt) << text;
    // The length is given so that the view does not stop at the null byte: 8 for the address, 1
    // for the null, 12 for the blank and gateway and 1 for the line feed make 22.
    EXPECT_EQ(parse_route_record(std::string_view("10.0.0.1\0 192.168.1.1\n", 22)), std::nullopt);
}

// A route counts as ours only if a line has exactly this address, this gateway and no metric, as
// add_bypass_route sets none. One such line is enough: in the last case the line with metric 5 is
// passed over and the second one matches.
TEST(RouteRecord, RouteStillOurs) {
    BypassRoute r{"198.51.100.5", "10.9.0.2"};
    struct Case {
        const char* output;
        bool ours;
    } cases[] = {
        {"198.51.100.5 via 10.9.0.2 dev v0 \n", true},
        {"198.51.100.5 via 10.9.0.3 dev v0 \n", false},           // re-pointed by hand
        {"198.51.100.5 via 10.9.0.2 dev v0 metric 5 \n", false},  // someone else's, another metric
        {"198.51.100.5 via 10.9.0.3 dev v0 \n198.51.100.5 via 10.9.0.2 dev v0 metric 5 \n", false},
        {"198.51.100.5 dev v0 scope link \n", false},
        {"unreachable 198.51.100.5 \n", false},
        {"198.51.100.50 via 10.9.0.2 dev v0 \n", false},
        {"", false},
        {"198.51.100.5 via 10.9.0.2 dev v0 metric 5 \n198.51.100.5 via 10.9.0.2 dev v1 \n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(route_still_ours(c.output, r), c.ours) << c.output;
}

// Gives each test its own directory, tools and log. The managers are locals of the tests, so they
// are destroyed before these members, which their destructors still use.
class RecordedRoutes : public ::testing::Test {
  protected:
    std::string record() const { return testing::read_file(file); }
    // symlink_status looks at the name itself, so a link counts as present even if its target is
    // gone.
    bool recorded() const { return fs::exists(fs::symlink_status(file)); }

    TempDir dir;
    RecordingTools tools;
    LogCapture logs{"corvale_service::route_manager"};
    // Built from dir, so it must be declared after it. This is only a path; no file is created
    // yet.
    std::string file = dir.path + "/routes";
};

TEST_F(RecordedRoutes, FileFollowsTheList) {
    {
        RouteManager routes(tools, file);
        // Constructing a manager writes nothing; the file appears with the first route.
        EXPECT_FALSE(recorded());
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.1", "192.168.1.1")));
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.2", "192.168.1.1")));
        EXPECT_EQ(record(), "10.0.0.1 192.168.1.1\n10.0.0.2 192.168.1.1\n");
        // Owner read and write only: a record that others can write is ignored at the next start.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Re-pointing an address keeps its place and records the new gateway.
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.1", "192.168.1.9")));
        EXPECT_EQ(record(), "10.0.0.1 192.168.1.9\n10.0.0.2 192.168.1.1\n");

        // A failed add leaves the file as it was, for a new address and for a re-pointed one.
        tools.on("ip", {"", "", 2});
        EXPECT_FALSE(run_sync(routes.add_bypass_route("10.0.0.3", "192.168.1.1")));
        EXPECT_FALSE(run_sync(routes.add_bypass_route("10.0.0.2", "192.168.1.7")));
        // An empty answer means no output and exit status 0, so the ip commands succeed again.
        tools.on("ip", {});
        EXPECT_EQ(record(), "10.0.0.1 192.168.1.9\n10.0.0.2 192.168.1.1\n");

        ASSERT_TRUE(run_sync(routes.remove_bypass_route("10.0.0.1")));
        EXPECT_EQ(record(), "10.0.0.2 192.168.1.1\n");
        ASSERT_TRUE(run_sync(routes.remove_bypass_route("10.0.0.2")));
        // With the last route gone the file is removed, not left empty.
        EXPECT_FALSE(recorded());
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.4", "192.168.1.1")));
        run_sync(routes.clear_bypass_routes());
        EXPECT_FALSE(recorded());
        // One route is left over on purpose, so that the destructor has a record to take away.
        ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.5", "192.168.1.1")));
    }
    // An orderly stop takes the record with the routes.
    EXPECT_FALSE(recorded());
    // The temporary name beside the record must not be left behind either.
    EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(RecordedRoutes, SymlinkInPlaceOfTheFileIsNotFollowed) {
    // Both the record and its temporary name lead to this target, so writing through either link
    // would change the word kept in it.
    testing::write_file(dir.path + "/target", "keep");
    fs::create_symlink(dir.path + "/target", file);
    fs::create_symlink(dir.path + "/target", file + ".tmp");
    RouteManager routes(tools, file);
    // The route still goes in; only its record fails, and says so.
    ASSERT_TRUE(run_sync(routes.add_bypass_route("10.0.0.1", "192.168.1.1")));
    EXPECT_EQ(testing::read_file(dir.path + "/target"), "keep");
    // The text after the colon is the system's reason and is left unchecked.
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("warning Failed to record bypass routes in " + file + ": "));
}

TEST_F(RecordedRoutes, StartRemovesWhatIsStillOursThenTheFile) {
    // The mode is set to 0600 below because a record that others can write would be ignored, and
    // the umask alone does not settle it.
    testing::write_file(file, "198.51.100.5 10.9.0.2\n198.51.100.6 10.9.0.2\n");
    ::chmod(file.c_str(), 0600);
    // Every `ip route show` is answered alike: .5 is in place, .6 is not.
    tools.on("ip", {"198.51.100.5 via 10.9.0.2 dev v0 \n", "", 0});
    RouteManager routes(tools, file);
    run_sync(routes.remove_recorded_routes());
    // Each route is looked up before it is touched. For .5 the answer matches, so it is deleted,
    // with the gateway named so that only that route can go. For .6 the same answer speaks of
    // another address, so no delete follows.
    EXPECT_EQ(tools.log(),
              "ip -4 route show exact 198.51.100.5/32\n"
              "ip route del 198.51.100.5/32 via 10.9.0.2\n"
              "ip -4 route show exact 198.51.100.6/32\n");
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info Cleaned up bypass route for 198.51.100.5"));
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr(
                    "info Left route for 198.51.100.6 alone: it no longer goes through 10.9.0.2"));
    // The record goes even though .6 was left in place: that route is no longer the manager's
    // concern. Removed routes do not enter the new manager's list either.
    EXPECT_FALSE(recorded());
    EXPECT_TRUE(routes.routes().empty());

    // No record: nothing to do.
    tools.clear_log();
    run_sync(routes.remove_recorded_routes());
    EXPECT_EQ(tools.log(), "");
}

// A record decides which routes get deleted, so one that is damaged, writable by others, not a
// regular file or too large is dropped as a whole. No ip command may run, not even a lookup.
TEST_F(RecordedRoutes, UntrustworthyRecordRemovesNothing) {
    // The route would be found in place, so only the rejected record keeps it from being deleted.
    tools.on("ip", {"198.51.100.5 via 10.9.0.2 dev v0 \n", "", 0});
    const std::string good = "198.51.100.5 10.9.0.2\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"damaged", [&] { testing::write_file(file, good + "198.51.100.0/24 10.9.0.2\n"); },
         "not a list of IPv4 routes"},
        {"writable by others",
         [&] {
             testing::write_file(file, good);
             ::chmod(file.c_str(), 0666);
         },
         "not owned and written by this service alone"},
        {"symbolic link",
         [&] {
             // The link leads to a good record, so it is refused for being a link and not for its
             // content.
             testing::write_file(dir.path + "/elsewhere", good);
             fs::create_symlink(dir.path + "/elsewhere", file);
         },
         ""},
        {"directory", [&] { fs::create_directory(file); }, ""},
        {"oversized",
         [&] {
             std::string big;
             while (big.size() <= 65536) big += good;
             // A line is 22 bytes, so the loop stops at 2979 lines or 65538 bytes, just over
             // 65536. The repeated address would also fail parsing; the expected reason shows that
             // the size is checked first.
             testing::write_file(file, big);
         },
         "too large"},
    };
    // The cases share one path, so each relies on the one before having had its record removed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        tools.clear_log();
        RouteManager routes(tools, file);
        run_sync(routes.remove_recorded_routes());
        EXPECT_EQ(tools.log(), "");
        EXPECT_THAT(logs.text(),
                    ::testing::HasSubstr(std::string("warning Ignoring bypass route record ") +
                                         file + ": " + c.reason));
        // A refused record is removed as well, whether file, link or empty directory, so the next
        // start does not meet it again.
        EXPECT_FALSE(recorded());
    }
    // Only the link was removed; the file it led to is untouched.
    EXPECT_EQ(testing::read_file(dir.path + "/elsewhere"), good);
}

}  // namespace
}  // namespace corvale::service
