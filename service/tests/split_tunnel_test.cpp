/*
 * Checks the nftables text, the ip command arguments and the small parsers that let chosen
 * programs go around the tunnel. The parts meet in one mark, 0x5a4d5345: the ruleset puts it on
 * packets of a control group, and the policy rules look marked packets up in table 23109, which
 * the uplink route fills. A change of the mark therefore has to show in both the ruleset and the
 * routing expectations. The last two tests drive a SplitTunnel with recording tools instead of
 * real ones, and give it the real /proc.
 */
#include "service/src/protection/split_tunnel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing;

// The rest of the table is the same in every mode.
constexpr const char* kSplitTail =
    "    chain prerouting {\n"
    "        type filter hook prerouting priority -150; policy accept;\n"
    "        ct mark 0x5a4d5345 meta mark set 0x5a4d5345\n"
    "    }\n"
    "    chain postrouting {\n"
    "        type nat hook postrouting priority 100; policy accept;\n"
    "        meta mark 0x5a4d5345 oifname != \"lo\" masquerade\n"
    "    }\n"
    "}\n";

// The text is compared whole, so rule order counts. A first packet of the group to port 443 passes
// both return rules and gets the packet and connection marks; later packets of that connection
// leave at the first rule with the mark restored. A new lookup to port 53 or 853 leaves at the
// second rule unmarked, although the group sent it.
TEST(SplitRuleset, MarksTheGroupKeepsTheMarkAndMasquerades) {
    EXPECT_EQ(split_ruleset(ExcludedGroup{"/sys/fs/cgroup/unified/corvale-excluded",
                                          "unified/corvale-excluded", 1, false, ""}),
              "table inet corvale_split {\n"
              "    chain output {\n"
              "        type route hook output priority -150; policy accept;\n"
              "        ct mark 0x5a4d5345 meta mark set 0x5a4d5345 return\n"
              "        meta l4proto { tcp, udp } th dport { 53, 853 } return\n"
              "        meta nfproto ipv4 socket cgroupv2 level 1 \"unified/corvale-excluded\" "
              "meta mark set 0x5a4d5345 ct mark set 0x5a4d5345\n"
              "    }\n" +
                  std::string(kSplitTail));
}

// Runs the same two groups through both values of the flag. When it is true, a connection of the
// included group that already carries the mark is dropped; that rule has to stand before the plain
// return for the same group, which would otherwise match first and let the packet out.
TEST(SplitRuleset, OnlyTheIncludedGroupStaysUnmarked) {
    // The included group lies inside this one. A level 1 match on corvale.slice also catches
    // processes in corvale-included.slice, so the level 2 return has to come before the level 1
    // marking rule.
    const ExcludedGroup excluded{"/sys/fs/cgroup/corvale.slice", "corvale.slice", 1, true,
                                 "/corvale.slice"};
    const ExcludedGroup included{"/sys/fs/cgroup/corvale.slice/corvale-included.slice",
                                 "corvale.slice/corvale-included.slice", 2, true,
                                 "/corvale.slice/corvale-included.slice"};
    const std::string head =
        "table inet corvale_split {\n"
        "    chain output {\n"
        "        type route hook output priority -150; policy accept;\n";
    // Loopback and the named programs first, whatever their connection's mark; then, past
    // what its program marked itself and the name lookups, every other new connection.
    EXPECT_EQ(
        split_ruleset(SplitGroups{excluded, included, true}),
        head +
            "        oifname \"lo\" return\n"
            "        socket cgroupv2 level 2 \"corvale.slice/corvale-included.slice\" ct mark "
            "0x5a4d5345 drop\n"
            "        socket cgroupv2 level 2 \"corvale.slice/corvale-included.slice\" return\n"
            "        ct mark 0x5a4d5345 meta mark set 0x5a4d5345 return\n"
            "        meta mark != 0x0 return\n"
            "        meta l4proto { tcp, udp } th dport { 53, 853 } return\n"
            "        meta nfproto ipv4 socket cgroupv2 level 1 \"corvale.slice\" meta mark set "
            "0x5a4d5345 ct mark set 0x5a4d5345\n"
            "        meta nfproto ipv4 ct state new meta mark set 0x5a4d5345 ct mark set "
            "0x5a4d5345\n"
            "    }\n" +
            kSplitTail);
    // Excluding again later, what was named to stay inside is not swept out with the slice.
    EXPECT_EQ(
        split_ruleset(SplitGroups{excluded, included, false}),
        head +
            "        ct mark 0x5a4d5345 meta mark set 0x5a4d5345 return\n"
            "        meta l4proto { tcp, udp } th dport { 53, 853 } return\n"
            "        socket cgroupv2 level 2 \"corvale.slice/corvale-included.slice\" return\n"
            "        meta nfproto ipv4 socket cgroupv2 level 1 \"corvale.slice\" meta mark set "
            "0x5a4d5345 ct mark set 0x5a4d5345\n"
            "    }\n" +
            kSplitTail);
    // Without an included group the two overloads must agree to the byte, which ties this form to
    // the literal text in the first test.
    EXPECT_EQ(split_ruleset(SplitGroups{excluded, std::nullopt, false}), split_ruleset(excluded));
}

// The directory is the mount joined with the control group, and the nft path is that directory
// with /sys/fs/cgroup/ cut off. The level counts the names in the control group alone, so the
// unified mount adds a name to the nft path but leaves the level at 1.
TEST(SplitGroup, SystemdsSliceAsNftNamesIt) {
    struct Case {
        const char* mount;
        const char* control_group;
        const char* directory;
        const char* nft_path;
        int level;
    };
    for (const Case& c : {
             Case{"/sys/fs/cgroup", "/corvale.slice", "/sys/fs/cgroup/corvale.slice",
                  "corvale.slice", 1},
             // A hybrid tree: nft looks paths up below /sys/fs/cgroup, levels count in the tree.
             Case{"/sys/fs/cgroup/unified", "/corvale.slice",
                  "/sys/fs/cgroup/unified/corvale.slice", "unified/corvale.slice", 1},
             Case{"/sys/fs/cgroup", "/machine.slice/corvale.slice",
                  "/sys/fs/cgroup/machine.slice/corvale.slice", "machine.slice/corvale.slice", 2},
             Case{"/sys/fs/cgroup", "/corvale.slice/corvale-included.slice",
                  "/sys/fs/cgroup/corvale.slice/corvale-included.slice",
                  "corvale.slice/corvale-included.slice", 2},
         }) {
        // The check has to be an ASSERT, since the lines below read through g and need a value
        // there.
        auto g = systemd_group(c.mount, c.control_group);
        ASSERT_TRUE(g) << c.control_group << ": " << g.error();
        EXPECT_TRUE(g->systemd);
        EXPECT_EQ(g->directory, c.directory);
        EXPECT_EQ(g->nft_path, c.nft_path);
        EXPECT_EQ(g->level, c.level);
        EXPECT_EQ(g->control_group, c.control_group);
    }
    // The root names no group below the mount, and a control group without its leading slash is
    // refused rather than repaired.
    EXPECT_FALSE(systemd_group("/sys/fs/cgroup", "/"));
    EXPECT_FALSE(systemd_group("/sys/fs/cgroup", "corvale.slice"));
    auto outside = systemd_group("/mnt/cgroup2", "/corvale.slice");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(),
              "the unified control-group tree is mounted at /mnt/cgroup2, outside /sys/fs/cgroup "
              "where nftables looks");

    // Only the line starting with 0:: describes the unified tree. The named systemd line comes
    // first and holds another path, so taking the first match on systemd would give the wrong
    // group.
    EXPECT_EQ(unified_path("9:name=systemd:/corvale.slice/x.scope\n4:memory:/\n"
                           "0::/corvale.slice/corvale-excluded.scope\n"),
              "/corvale.slice/corvale-excluded.scope");
    EXPECT_FALSE(unified_path("1:cpu:/\n"));
}

TEST(SplitRouting, UplinkRouteAndRules) {
    using Args = std::vector<std::string>;
    // With replace, the same arguments work whether or not the table already holds a default
    // route; add would fail on an existing one.
    EXPECT_EQ(uplink_route_args(SplitUplink{"192.168.1.1", "eth0"}),
              (Args{"-4", "route", "replace", "default", "via", "192.168.1.1", "dev", "eth0",
                    "table", "23109"}));
    // A link without a gateway drops the whole via pair and leaves the device to name the route.
    EXPECT_EQ(uplink_route_args(SplitUplink{std::nullopt, "ppp0"}),
              (Args{"-4", "route", "replace", "default", "dev", "ppp0", "table", "23109"}));
    // No uplink: marked packets fail rather than fall through to the tunnel's rules.
    EXPECT_EQ(uplink_route_args(std::nullopt),
              (Args{"-4", "route", "replace", "unreachable", "default", "table", "23109"}));
    EXPECT_EQ(policy_rule_args("add"),
              (std::vector<Args>{
                  {"-4", "rule", "add", "pref", "0", "fwmark", "0x5a4d5345", "lookup", "main",
                   "suppress_prefixlength", "1"},
                  {"-4", "rule", "add", "pref", "0", "fwmark", "0x5a4d5345", "lookup", "23109"}}));
}

TEST(SplitProc, StatusUidsPidsAndProcs) {
    // The kernel lists real, effective, saved and filesystem ids in that order. The odd 0 in third
    // place shows a mix-up of columns.
    const auto uids = parse_status_uids("Name:\tcat\nUmask:\t0022\nUid:\t1000\t1000\t0\t1000\n");
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->real, 1000u);
    EXPECT_EQ(uids->effective, 1000u);
    EXPECT_EQ(uids->saved, 0u);
    // Missing or unreadable ids must fail, because a zero filled in for them would read as root.
    for (const char* bad : {"Name:\tx\n", "Uid:\t1000\n", "Uid:\tx\ty\tz\tw\n", ""})
        EXPECT_FALSE(parse_status_uids(bad)) << bad;

    EXPECT_EQ(parse_process_id("4242"), 4242);
    // The whole text has to be a positive decimal number that fits pid_t; 99999999999 is past the
    // 32-bit limit of 2147483647.
    for (const char* bad : {"", "0", "-1", "+5", " 5", "5 ", "12a", "99999999999"})
        EXPECT_FALSE(parse_process_id(bad)) << bad;
    // The blank line at the end is skipped and does not become pid 0.
    EXPECT_EQ(parse_cgroup_procs("12\n340\n\n"), (std::vector<pid_t>{12, 340}));
}

TEST(SplitTunnel, RefusesWithoutTheUnifiedTreeAndTouchesNothing) {
    TempDir dir;
    RecordingTools tools;
    // The only place to look for the tree is a plain temporary directory. The refusal has to come
    // before the first tool call, so there is nothing to undo afterwards.
    SplitTunnel split(tools, {std::string(dir.path)}, "/proc");
    auto r = run_sync(split.activate(SplitUplink{"10.0.0.1", "eth0"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Cannot exclude programs: the unified control-group tree (cgroup v2) is not mounted");
    EXPECT_TRUE(tools.calls.empty());
    EXPECT_FALSE(split.active());
}

TEST(SplitTunnel, ProcessChecks) {
    RecordingTools tools;
    SplitTunnel split(tools, {}, "/proc");
    const uid_t me = ::getuid();
    EXPECT_TRUE(split.check(::getppid(), 0));
    // Passing the caller's own uid rules out ownership as the reason for this refusal.
    EXPECT_EQ(split.check(::getpid(), me).error(),
              "Process " + std::to_string(::getpid()) + " is the service itself");
    // pid_max is at most 2^22: this one never exists.
    EXPECT_EQ(split.check(99999999, me).error(),
              "Process 99999999 does not exist (it may have ended)");
    // pid 1 belongs to root: a user may not move it.
    EXPECT_EQ(split.check(1, 4242).error(), "Process 1 belongs to another user");
}

}  // namespace
}  // namespace corvale::service
