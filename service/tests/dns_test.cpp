/*
 * Drives the resolver through apply, keep and restore in a temporary directory and checks what
 * resolv.conf and the saved state hold after each step. Three routes are covered: replacing the
 * file itself, setting servers per link through systemd-resolved, and adding a record through
 * resolvconf, with the file as fallback. Apply saves what was there, keep answers rewrites by
 * other programs while the tunnel is up, and restore brings the saved state back and clears it. A
 * crash is played by dropping one Resolver without a restore and calling restore on a new one,
 * which has to work from what is on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "service/src/protection/resolver.hpp"
#include "service/src/system/file_watch.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::read_file;
using testing::write_file;

using List = std::vector<std::string>;

class ResolverFiles : public ::testing::Test {
  protected:
    ResolverFiles() { fs::create_directories(paths.state_dir); }

    // lstat looks at a link itself instead of its target. The mask drops the file type bits, so
    // the result compares directly with values such as 0644.
    static mode_t mode_of(const std::string& path) {
        struct stat st{};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    // A missing directory and an empty one both count as nothing saved, so restore is free to
    // leave the directory itself behind.
    bool nothing_saved() const {
        return !fs::exists(paths.dns_dir()) || fs::is_empty(paths.dns_dir());
    }

    // Must stay declared before paths, which is built from it; members are initialized in
    // declaration order.
    TempDir dir;
    ServicePaths paths = testing::paths_in(dir);
    // The IPv4 server is already first, so the resolver's own reordering leaves this list as it is
    // and servers() can be compared with it directly.
    const DnsSettings dns{{"10.66.0.1", "fd00::1"}, {"corp.test"}};
};

TEST_F(ResolverFiles, RegularFileComesBackByteForByteAlsoAfterACrash) {
    // A restore that parsed the lines and wrote them again would lose the carriage return or add a
    // final line feed, so this text shows whether the bytes themselves are kept.
    const std::string original =
        "# odd\r\nnameserver 192.168.1.1\noptions edns0";  // no final line feed
    write_file(paths.resolv_conf, original);
    // Differs from the 0644 the tunnel's file gets, so a restore that brought back only the text
    // would be noticed.
    fs::permissions(paths.resolv_conf, static_cast<fs::perms>(0640));
    {
        Resolver resolver(paths, system_tools());
        ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
        EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
        EXPECT_EQ(mode_of(paths.resolv_conf), 0644u);
        EXPECT_EQ(resolver.servers(), dns.servers);
        // The original has to be on disk while the tunnel is up, because a later process can find
        // it only there. It may be closed to other users, as with 0640 here, so the directory of
        // the copy has mode 0700.
        EXPECT_EQ(read_file(paths.saved_resolv_conf()), original);
        EXPECT_EQ(mode_of(paths.dns_dir()), 0700u);
        run_sync(resolver.restore());
        EXPECT_EQ(read_file(paths.resolv_conf), original);
        EXPECT_EQ(mode_of(paths.resolv_conf), 0640u);
        EXPECT_TRUE(resolver.servers().empty());
        EXPECT_TRUE(nothing_saved());
        run_sync(resolver.restore());  // a second time changes nothing
        EXPECT_EQ(read_file(paths.resolv_conf), original);

        // Applied once more and left without a restore when the scope ends, so the tunnel's file
        // and the saved original are both still on disk for the next Resolver.
        ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    }
    // The daemon died with the tunnel up: a new one puts the original back at start.
    Resolver after(paths, system_tools());
    run_sync(after.restore());
    EXPECT_EQ(read_file(paths.resolv_conf), original);
    EXPECT_EQ(mode_of(paths.resolv_conf), 0640u);
    EXPECT_TRUE(nothing_saved());
    // Files with this suffix must not outlive the run, neither after the normal restore nor after
    // the one that follows the crash.
    for (const auto& e : fs::directory_iterator(dir.path)) {
        EXPECT_THAT(e.path().string(), ::testing::Not(::testing::HasSubstr(".corvale-new")))
            << e.path();
    }
}

TEST_F(ResolverFiles, LinkIsReplacedNotWrittenThroughAndComesBackAsTheSameLink) {
    const std::string managed = dir.path + "/managed-resolv.conf";
    write_file(managed, "nameserver 192.168.1.1\n");
    fs::create_symlink("managed-resolv.conf", paths.resolv_conf);  // relative, as the system has it
    Resolver resolver(paths, system_tools());
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    EXPECT_FALSE(fs::is_symlink(paths.resolv_conf));
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    // Writing through the link would have put the tunnel's servers into this file, which belongs
    // to whoever manages it.
    EXPECT_EQ(read_file(managed), "nameserver 192.168.1.1\n");
    run_sync(resolver.restore());
    // Asserted first because read_symlink throws when the path is not a link.
    ASSERT_TRUE(fs::is_symlink(paths.resolv_conf));
    EXPECT_EQ(fs::read_symlink(paths.resolv_conf), "managed-resolv.conf");
    EXPECT_EQ(read_file(managed), "nameserver 192.168.1.1\n");
    EXPECT_TRUE(nothing_saved());

    // A dangling link is kept as it was too.
    fs::remove(managed);
    // A check that follows links would take this path for a missing file, so the link itself has
    // to be looked at. The restore then comes from a second Resolver, which shows that the link's
    // target was saved on disk.
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    run_sync(Resolver(paths, system_tools()).restore());
    EXPECT_EQ(fs::read_symlink(paths.resolv_conf), "managed-resolv.conf");
}

TEST_F(ResolverFiles, Ipv4ServersFirstSinceTheGuardBlocksIpv6) {
    Resolver resolver(paths, system_tools());
    ASSERT_TRUE(
        run_sync(resolver.apply("corvale0", {{"fd00::1", "fd00::2", "fd00::3", "10.66.0.1"}, {}})));
    const List expected{"10.66.0.1", "fd00::1", "fd00::2", "fd00::3"};
    EXPECT_EQ(resolver.servers(), expected);
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text({expected, {}}));
    run_sync(resolver.restore());
}

TEST_F(ResolverFiles, MissingFileIsMissingAgain) {
    Resolver resolver(paths, system_tools());
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    run_sync(resolver.restore());
    // symlink_status does not follow links, so a dangling link left at this path would fail the
    // check as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.resolv_conf)));
    EXPECT_TRUE(nothing_saved());
}

TEST_F(ResolverFiles, FileSomebodyElseWroteMeanwhileStays) {
    LogCapture logs("corvale_service::resolver");
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    Resolver resolver(paths, system_tools());
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    write_file(paths.resolv_conf, "nameserver 192.168.7.7\n");  // a DHCP client renewed its lease
    run_sync(resolver.restore());
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.7.7\n");
    EXPECT_TRUE(nothing_saved());
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("is no longer the file written for the tunnel"))
        << logs.text();
}

// NetworkManager or dhclient rewrite the file (in place or by rename) while the tunnel is up: the
// tunnel's servers go back, what they wrote is what comes back at the end, and past a few
// rewrites in a row the other program is left alone.
TEST_F(ResolverFiles, RewrittenByAnotherProgramIsPutBackAFewTimesThenLeft) {
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    Resolver resolver(paths, system_tools());
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    // keep takes the time as an argument, so rewrites can be placed seconds or whole windows apart
    // without waiting.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(resolver.keep(t0), Resolver::Kept::Unchanged);  // our own write
    for (std::size_t i = 0; i < Resolver::kMaxRewrites; ++i) {
        const std::string theirs = "nameserver 192.168.1." + std::to_string(10 + i) + "\n";
        write_file(paths.resolv_conf + ".new", theirs);
        fs::rename(paths.resolv_conf + ".new", paths.resolv_conf);
        EXPECT_EQ(resolver.keep(t0 + std::chrono::seconds(i)), Resolver::Kept::Rewritten);
        EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
        EXPECT_EQ(read_file(paths.saved_resolv_conf()), theirs);
    }
    EXPECT_FALSE(resolver.overridden());
    // One rewrite more than kMaxRewrites, close behind the others, makes keep give up: the other
    // program's file stays in place and overridden() turns true.
    write_file(paths.resolv_conf, "nameserver 192.168.1.99\n");
    EXPECT_EQ(resolver.keep(t0 + std::chrono::seconds(5)), Resolver::Kept::GaveUp);
    EXPECT_TRUE(resolver.overridden());
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.1.99\n");
    // Once it has given up, keep reports no change although the file is not the tunnel's, so a
    // caller that polls it does not start the contest again.
    EXPECT_EQ(resolver.keep(t0 + std::chrono::seconds(6)), Resolver::Kept::Unchanged);
    run_sync(resolver.restore());
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.1.99\n");
    // Restore also clears the given-up state, so the next apply gets its rewrites answered again.
    EXPECT_FALSE(resolver.overridden());
    EXPECT_TRUE(nothing_saved());

    // Rewrites far apart are each answered; the last one's text comes back at disconnect.
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    for (int i = 0; i < 5; ++i) {
        write_file(paths.resolv_conf, "nameserver 10.0.0." + std::to_string(i) + "\n");
        EXPECT_EQ(resolver.keep(t0 + i * (Resolver::kRewriteWindow + std::chrono::seconds(1))),
                  Resolver::Kept::Rewritten);
    }
    run_sync(resolver.restore());
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 10.0.0.4\n");
}

// The file is watched by its directory: a write in place and a replacement by rename both count,
// once they settle; other files in the directory do not.
TEST_F(ResolverFiles, WatchSeesTheFileWrittenOrReplacedOnly) {
    using namespace std::chrono_literals;
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    boost::asio::io_context io;
    FileWatch watch(io.get_executor(), paths.resolv_conf);
    ASSERT_TRUE(watch.open()) << watch.error();
    // The coroutine holds its own share of the counter, but refers to the watch itself, which
    // therefore has to outlive the loop.
    auto changes = std::make_shared<int>(0);
    boost::asio::co_spawn(
        io,
        [&watch, changes]() -> boost::asio::awaitable<void> {
            while (co_await watch.changed(50ms)) ++*changes;
        },
        boost::asio::detached);
    // The coroutine starts only when the context runs, so this first run has it waiting on the
    // watch before any file is touched.
    io.run_for(100ms);
    write_file(fs::path(paths.resolv_conf).parent_path() / "hosts", "x\n");
    io.run_for(150ms);
    EXPECT_EQ(*changes, 0);
    write_file(paths.resolv_conf, "nameserver 192.168.1.2\n");
    // Runs well past the 50 ms settling time. One write can raise several events, such as the
    // truncation and the data, and they have to be counted as a single change.
    io.run_for(150ms);
    EXPECT_EQ(*changes, 1);
    // Writing under the temporary name must not count; only the rename onto resolv.conf may take
    // the counter from 1 to 2.
    write_file(paths.resolv_conf + ".tmp", "nameserver 192.168.1.3\n");
    fs::rename(paths.resolv_conf + ".tmp", paths.resolv_conf);
    io.run_for(150ms);
    EXPECT_EQ(*changes, 2);
    // The run after closing gives the coroutine the chance to leave its loop while the watch it
    // refers to still exists.
    watch.close();
    io.run_for(50ms);
}

TEST_F(ResolverFiles, NoServersLeavesEverythingAlone) {
    LogCapture logs("corvale_service::resolver");
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    Resolver resolver(paths, system_tools());
    // A search domain without any server is not enough to touch the system: apply succeeds, but
    // writes and saves nothing.
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", {{}, {"corp.test"}})));
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.1.1\n");
    EXPECT_TRUE(nothing_saved());
    // Compared as a whole, so any further message from the resolver would fail the test.
    EXPECT_EQ(logs.text(),
              "info The tunnel brought no DNS servers; the system resolver stays as it is\n");
}

TEST_F(ResolverFiles, NotAFileIsRefused) {
    // A directory at this path cannot be saved as a file or as a link, so apply has to fail rather
    // than replace something it could not bring back.
    fs::create_directories(paths.resolv_conf);
    Resolver resolver(paths, system_tools());
    auto r = run_sync(resolver.apply("corvale0", dns));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to save " + paths.resolv_conf + ": " + paths.resolv_conf +
                             " is neither a file nor a link");
    // After a failed apply the resolver must not name servers that are not in use.
    EXPECT_TRUE(resolver.servers().empty());
}

TEST_F(ResolverFiles, SystemdResolvedGetsPerLinkServersAndTheRootDomain) {
    FakeTools tools;
    // Two signs of systemd-resolved are set up together: its runtime directory exists, and
    // resolv.conf names its stub address 127.0.0.53. The end of this test keeps the directory but
    // changes the address, and the resolver then writes the file instead.
    fs::create_directories(paths.resolved_dir);
    write_file(paths.resolv_conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    {
        Resolver resolver(paths, system_tools());
        ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
        // The routing domain ~. directs lookups of all names to this link; with corp.test alone,
        // other links' servers could still be asked for the rest. The -- ends the options, so no
        // later argument can be taken for one.
        EXPECT_EQ(tools.log(),
                  "resolvectl dns -- corvale0 10.66.0.1 fd00::1\n"
                  "resolvectl domain -- corvale0 ~. corp.test\n");
        // resolv.conf already leads to systemd-resolved, so on this route it has to stay
        // untouched.
        EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
        EXPECT_EQ(resolver.servers(), dns.servers);
        tools.clear_log();
        run_sync(resolver.restore());
        EXPECT_EQ(tools.log(), "resolvectl revert corvale0\n");
        EXPECT_TRUE(nothing_saved());

        // A failing resolvectl fails the apply; what was set is still reverted.
        tools.set("CORVALE_FAKE_RESOLVECTL_STATUS", "1");
        tools.set("CORVALE_FAKE_RESOLVECTL_ERR",
                  "Failed to set DNS configuration: Link corvale0 not known\\n");
        tools.clear_log();
        auto r = run_sync(resolver.apply("corvale0", dns));
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            "resolvectl dns failed: Failed to set DNS configuration: Link corvale0 not known");
        EXPECT_TRUE(resolver.servers().empty());
    }
    // The apply before this failed, yet a new Resolver still sends the revert, so the need to undo
    // the link must have been recorded on disk. Only the end of the log is compared, as the failed
    // apply left its own lines there.
    run_sync(Resolver(paths, system_tools()).restore());
    EXPECT_TRUE(tools.log().ends_with("resolvectl revert corvale0\n")) << tools.log();
    tools.clear_log();
    // openvpn's log did not name its device: nothing to set the servers on
    auto unnamed = run_sync(Resolver(paths, system_tools()).apply("", dns));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "the tunnel's interface is not known: ''");
    EXPECT_EQ(tools.log(), "");
    EXPECT_TRUE(nothing_saved());

    // With resolved running but resolv.conf naming other servers, only the file counts.
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    tools.clear_log();
    Resolver resolver(paths, system_tools());
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    EXPECT_EQ(tools.log(), "");
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    run_sync(resolver.restore());
}

TEST(ResolvconfLink, DecidedByWhereTheLinkPointsNotByItsName) {
    struct Case {
        const char* target;
        bool into;
    };
    // A target is judged as a path taken from the link's directory with each .. folded. From /etc,
    // ../run/resolvconf/resolv.conf becomes /run/resolvconf/resolv.conf, which is inside, while
    // the one that goes on to ../systemd ends in /run/systemd/resolve, which is not. Names are
    // compared whole, so resolvconfx does not match, and the directory does not count as being
    // inside itself.
    const Case cases[] = {
        {"../run/resolvconf/resolv.conf", true},  // Debian's own link
        {"/run/resolvconf/resolv.conf", true},
        {"/run/resolvconf/interface/../resolv.conf", true},
        {"/run/resolvconfx/resolv.conf", false},
        {"../run/resolvconf/../systemd/resolve/stub-resolv.conf", false},
        {"/run/NetworkManager/resolv.conf", false},
        {"/run/resolvconf", false},
        {"resolvconf/resolv.conf", false},  // /etc/resolvconf/resolv.conf
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_points_into("/etc/resolv.conf", c.target, "/run/resolvconf"), c.into)
            << c.target;
        // A trailing slash on the directory must not change any answer.
        EXPECT_EQ(link_points_into("/etc/resolv.conf", c.target, "/run/resolvconf/"), c.into)
            << c.target;
    }
    EXPECT_EQ(resolvconf_record_name("corvale0"), "tun.corvale0");
    // Leading blanks, a tab as separator and a comment after the address are accepted, but the
    // keyword has to match in full, so nameserverX is skipped.
    EXPECT_EQ(resolv_conf_nameservers(
                  "# x\nnameserver 10.0.0.1\n  nameserver\tfd00::1 # y\nnameserverX 1\nsearch a\n"),
              (List{"10.0.0.1", "fd00::1"}));
}

// Debian's resolvconf as far as the daemon sees it: records in its run directory, and the
// resolv.conf it makes from them, the tunnel's record first, then the local network's.
class ThroughResolvconf : public ResolverFiles {
  protected:
    ThroughResolvconf() {
        fs::create_directories(paths.resolvconf_dir + "/interface");
        write_file(record("eth0.dhclient"), "nameserver 192.168.1.1\n");
        regenerate();
        fs::create_symlink("resolvconf/resolv.conf", paths.resolv_conf);
        // A recorded call is the command line, followed for -a by a line feed and the record's
        // text. The last word of the first line names the record and the rest becomes its content;
        // a call without a line feed is all first line. The status, err and updates members are
        // read on each call, so a test can change the outcome between two calls.
        tools.answer = [this](const std::string& call) -> ToolResult {
            process::RunResult result;
            result.status.exited = true;
            result.status.code = status;
            result.err = err;
            // A failing call returns before any record or the generated file is touched.
            if (status != 0) return result;
            const auto first = call.substr(0, call.find('\n'));
            const auto name = first.substr(first.rfind(' ') + 1);
            if (first.starts_with("resolvconf -a ")) {
                write_file(record(name), call.substr(first.size() + 1));
            } else if (first.starts_with("resolvconf -d ")) {
                fs::remove(record(name));
            }
            // With updates off the record is stored or removed, but resolv.conf keeps its earlier
            // text.
            if (updates) regenerate();
            return result;
        };
    }
    std::string record(const std::string& name) const {
        return paths.resolvconf_dir + "/interface/" + name;
    }
    void regenerate() const {
        std::string text;
        // The order of this list decides whose servers come first: a lo.dnsmasq record goes ahead
        // of the tunnel's, and eth0's comes last. Records that do not exist are skipped.
        for (const auto* name : {"lo.dnsmasq", "tun.corvale0", "eth0.dhclient"}) {
            if (fs::exists(record(name))) text += read_file(record(name));
        }
        write_file(paths.resolvconf_dir + "/resolv.conf", text);
    }
    std::string dynamic() const { return read_file(paths.resolvconf_dir + "/resolv.conf"); }
    void expect_link_kept() const {
        ASSERT_TRUE(fs::is_symlink(paths.resolv_conf));
        EXPECT_EQ(fs::read_symlink(paths.resolv_conf), "resolvconf/resolv.conf");
    }

    RecordingTools tools;
    int status = 0;
    std::string err;
    bool updates = true;
    // The complete call expected for dns: one nameserver line for each server in order, then the
    // search line.
    const std::string added =
        "resolvconf -a tun.corvale0\nnameserver 10.66.0.1\nnameserver fd00::1\nsearch corp.test\n";
};

TEST_F(ThroughResolvconf, TheTunnelsRecordGoesInAndOutAlsoAfterACrash) {
    {
        Resolver resolver(paths, tools);
        ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
        EXPECT_EQ(tools.calls, List{added});
        expect_link_kept();
        // The local network's server stays in the file behind the tunnel's, which is enough for
        // success because only the front places are demanded.
        EXPECT_EQ(dynamic(),
                  "nameserver 10.66.0.1\nnameserver fd00::1\nsearch corp.test\n"
                  "nameserver 192.168.1.1\n");
        EXPECT_EQ(resolver.servers(), dns.servers);
        // resolvconf rewriting its own file is not another program taking over.
        regenerate();
        EXPECT_EQ(resolver.keep(), Resolver::Kept::Unchanged);
        run_sync(resolver.restore());
        EXPECT_EQ(tools.calls, (List{added, "resolvconf -d tun.corvale0"}));
        expect_link_kept();
        EXPECT_EQ(dynamic(), "nameserver 192.168.1.1\n");
        EXPECT_TRUE(nothing_saved());
        run_sync(resolver.restore());
        // Still two calls: a restore with nothing applied runs no command.
        EXPECT_EQ(tools.calls.size(), 2u);

        ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    }
    // Cleared so that only the new Resolver's calls are counted. It was never told of the record,
    // so it has to learn the name from the saved state.
    tools.calls.clear();
    run_sync(Resolver(paths, tools).restore());
    EXPECT_EQ(tools.calls, List{"resolvconf -d tun.corvale0"});
    EXPECT_EQ(dynamic(), "nameserver 192.168.1.1\n");
    EXPECT_TRUE(nothing_saved());
}

// resolvconf failing, or leaving the file without the tunnel's servers in front (its updates
// off, a local cache listed first): the record is taken back and a file of our own replaces the
// link until the tunnel goes.
TEST_F(ThroughResolvconf, WhenResolvconfDoesNotDeliverAFileReplacesTheLink) {
    struct Case {
        const char* name;
        int status;
        bool updates;
        const char* record;  // a local cache's, listed before the tunnel's
        const char* warning;
    };
    // All three rows expect the same two calls, an add and then a delete, so the record is taken
    // back even when the add reported failure. In the first row the delete fails too, since status
    // is still 1, and apply nevertheless succeeds by way of the file.
    const Case cases[] = {
        {"fails", 1, true, nullptr, "resolvconf -a failed: No lock"},
        {"updates off", 0, false, nullptr,
         "resolvconf did not put the tunnel's DNS servers first in "},
        {"a cache first", 0, true, "nameserver 127.0.0.1\n",
         "resolvconf did not put the tunnel's DNS servers first in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs("corvale_service::resolver");
        tools.calls.clear();
        status = c.status;
        err = c.status ? "No lock\n" : "";
        updates = c.updates;
        // Nothing removes this record afterwards, so the row that writes it has to come last or it
        // would change the rows behind it.
        if (c.record) write_file(record("lo.dnsmasq"), c.record);
        regenerate();
        // Taken before apply, so the comparison at the end shows that the withdrawn record left no
        // trace in the generated file.
        const std::string before = dynamic();
        Resolver resolver(paths, tools);
        ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
        EXPECT_EQ(tools.calls, (List{added, "resolvconf -d tun.corvale0"}));
        EXPECT_FALSE(fs::is_symlink(paths.resolv_conf));
        EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
        EXPECT_THAT(logs.text(), ::testing::HasSubstr(c.warning));
        status = 0;
        run_sync(resolver.restore());
        EXPECT_EQ(tools.calls.size(), 2u);  // no record left to delete
        expect_link_kept();
        EXPECT_EQ(dynamic(), before);
        EXPECT_TRUE(nothing_saved());
    }
}

// Another resolver manager renames a file of its own over resolvconf's link while the tunnel is
// up: the tunnel's servers go into resolv.conf itself, and at the end the record goes and that
// manager's file stays.
TEST_F(ThroughResolvconf, LinkReplacedByAnotherProgramThenKeptAsAFile) {
    Resolver resolver(paths, tools);
    ASSERT_TRUE(run_sync(resolver.apply("corvale0", dns)));
    write_file(paths.resolv_conf + ".new", "nameserver 192.168.7.7\n");
    // The rename replaces the link itself, whereas writing to the path would have gone through it
    // into resolvconf's generated file.
    fs::rename(paths.resolv_conf + ".new", paths.resolv_conf);
    // The foreign file becomes the saved original and the tunnel's servers go into a plain file.
    EXPECT_EQ(resolver.keep(), Resolver::Kept::Rewritten);
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    run_sync(resolver.restore());
    // The record stayed in place through the switch to a file, so restore has both to undo: it
    // deletes the record once and puts the other manager's file back, not resolvconf's link.
    EXPECT_EQ(tools.calls, (List{added, "resolvconf -d tun.corvale0"}));
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.7.7\n");
    EXPECT_TRUE(nothing_saved());
}

}  // namespace
}  // namespace corvale::service
