#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "service/src/protection/resolver.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::read_file;
using testing::write_file;

using List = std::vector<std::string>;

// As openvpn 2.6 answers "log all" at verb 3 (trimmed).
std::string management_log(const std::string& push) {
    return "1797242004,I,OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)]\r\n"
           "1797242004,,PUSH: Received control message: '" +
           push +
           "'\r\n"
           "1797242004,,OPTIONS IMPORT: --ip-win32 and/or --dhcp-option options modified\r\n"
           "1797242004,I,TUN/TAP device tun3 opened\r\n"
           "1797242004,I,Initialization Sequence Completed\r\n"
           "END\r\n";
}

TEST(OpenVpnPushedDns, Options) {
    struct Case {
        std::string log;
        List servers;
        List search;
        List ignored = {};
    } cases[] = {
        {management_log(
             "PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.53,dhcp-option DOMAIN "
             "corp.test,"
             "dhcp-option DOMAIN-SEARCH other.test,route-gateway 10.8.0.1,topology subnet,ping 1,"
             "ifconfig 10.8.0.2 255.255.255.0,peer-id 1,cipher AES-256-GCM"),
         {"10.8.0.1", "10.8.0.53"},
         {"corp.test", "other.test"}},
        // "dns" options win over dhcp-option, servers by priority, port 53 only
        {management_log(
             "PUSH_REPLY,dhcp-option DNS 10.8.0.1,dns server 2 address 10.0.0.2,"
             "dns server -1 address [fd00::1]:53 10.0.0.9:53,dns server 1 address 10.0.0.3:5353,"
             "dns search-domains dns.test corp.test,dhcp-option DOMAIN ignored.test"),
         {"fd00::1", "10.0.0.9", "10.0.0.2"},
         {"dns.test", "corp.test"},
         {"10.0.0.3:5353"}},
        {management_log(
             "PUSH_REPLY,dhcp-option DNS6 fd00::53,dhcp-option DNS bogus,dhcp-option DOMAIN a;b"),
         {"fd00::53"},
         {},
         {"bogus", "a;b"}},
        {management_log("PUSH_REPLY,route-gateway 10.8.0.1,ping 1"), {}, {}},
        // a reply split over continuations counts whole
        {"1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS "
         "10.0.0.1,push-continuation 2'\r\n"
         "1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS "
         "10.0.0.2,push-continuation 1'\r\nEND\r\n",
         {"10.0.0.1", "10.0.0.2"},
         {}},
        // after a restart only the last complete reply counts; an unfinished one does not
        {"1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.1'\r\n"
         "1,I,SIGUSR1[soft,ping-restart] received, process restarting\r\n"
         "2,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.2'\r\n"
         "3,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS "
         "10.0.0.3,push-continuation 2'\r\nEND\r\n",
         {"10.0.0.2"},
         {}},
        {"1,I,Initialization Sequence Completed\r\nEND\r\n", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        auto r = openvpn_pushed_dns(c.log);
        EXPECT_EQ(r.dns.servers, c.servers) << c.log;
        EXPECT_EQ(r.dns.search, c.search) << c.log;
        EXPECT_EQ(r.ignored, c.ignored) << c.log;
    }

    // openvpn logs the push before its pull filters act: the first matching filter decides.
    const auto config = readers::read_openvpn_config(
        "client\nremote vpn.example 1194\npull-filter accept \"dhcp-option DNS 10.8.0.53\"\n"
        "pull-filter ignore \"dhcp-option DNS\"\npull-filter ignore 'dns server'\n"
        "# pull-filter ignore dhcp-option\n");
    ASSERT_EQ(config.error, std::nullopt);
    ASSERT_EQ(config.pull_filters.size(), 3u);
    const std::string pushed = management_log(
        "PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.53,dhcp-option DOMAIN "
        "corp.test,dns server 1 address 10.8.0.99");
    EXPECT_EQ(openvpn_pushed_dns(pushed, config.pull_filters).dns,
              (DnsSettings{{"10.8.0.53"}, {"corp.test"}}));
    // with route-nopull openvpn applies nothing the server pushes
    const auto nopull =
        readers::read_openvpn_config("client\nremote vpn.example 1194\nroute-nopull\n");
    ASSERT_TRUE(nopull.route_nopull);
    EXPECT_EQ(openvpn_pushed_dns(pushed, nopull.pull_filters, nopull.route_nopull).dns,
              DnsSettings{});
}

TEST(OpenVpnPushedDns, OnlyOpenvpnsOwnRecordsUsableServersAndGlibcsLimits) {
    struct Case {
        std::string log;
        std::vector<std::string> servers, search, ignored;
    } cases[] = {
        // the words inside another message (an unknown control message is echoed) count for
        // nothing; only a record of openvpn's own does
        {"1,W,WARNING: Received unknown control message: PUSH: Received control message: "
         "'PUSH_REPLY,dhcp-option DNS 6.6.6.6'\r\n"
         "1,D,x 1,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 6.6.6.7'\r\n"
         "2,,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1'\r\nEND\r\n",
         {"10.8.0.1"},
         {},
         {}},
        {management_log("PUSH_REPLY,dhcp-option DNS 127.0.0.1,dhcp-option DNS 0.0.0.0,"
                        "dhcp-option DNS 224.0.0.251,dhcp-option DNS 255.255.255.255,"
                        "dhcp-option DNS6 ::1,dhcp-option DNS6 ::,dhcp-option DNS6 ff02::fb,"
                        "dhcp-option DNS6 ::ffff:127.0.0.1,dhcp-option DNS 10.8.0.1"),
         {"10.8.0.1"},
         {},
         {"127.0.0.1", "0.0.0.0", "224.0.0.251", "255.255.255.255", "::1", "::", "ff02::fb",
          "::ffff:127.0.0.1"}},
        {management_log("PUSH_REPLY,dhcp-option DNS 10.0.0.1,dhcp-option DNS 10.0.0.2,"
                        "dhcp-option DNS 10.0.0.3,dhcp-option DNS 10.0.0.4,"
                        "dhcp-option DOMAIN a.test,dhcp-option DOMAIN b.test,dhcp-option DOMAIN "
                        "c.test,dhcp-option DOMAIN d.test,dhcp-option DOMAIN e.test,dhcp-option "
                        "DOMAIN f.test,dhcp-option DOMAIN g.test"),
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
         {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"},
         {"10.0.0.4", "g.test"}},
    };
    for (const auto& c : cases) {
        auto r = openvpn_pushed_dns(c.log);
        EXPECT_EQ(r.dns.servers, c.servers) << c.log;
        EXPECT_EQ(r.dns.search, c.search) << c.log;
        EXPECT_EQ(r.ignored, c.ignored) << c.log;
    }
}

TEST(ResolvConf, TextAndRecognition) {
    const std::string ours =
        resolv_conf_text({{"10.0.0.1", "fd00::53"}, {"corp.test", "lab.test"}});
    EXPECT_EQ(ours,
              "# Written by corvale-service while the VPN tunnel is up; the previous file comes "
              "back when it goes "
              "down.\n"
              "nameserver 10.0.0.1\nnameserver fd00::53\nsearch corp.test lab.test\n");
    std::string one(kResolvConfHeader);
    one += "nameserver 10.0.0.1\n";
    EXPECT_EQ(resolv_conf_text({{"10.0.0.1"}, {}}), one);
    EXPECT_TRUE(resolv_conf_is_ours(ours));
    EXPECT_FALSE(resolv_conf_is_ours("nameserver 10.0.0.1\n" + ours));

    struct Case {
        const char* text;
        bool stub;
    } cases[] = {{"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
                 {"# comment\n  nameserver\t127.0.0.54  \n", true},
                 {"nameserver 192.168.1.1\nnameserver 127.0.0.53\n", true},
                 {"nameserver 192.168.1.1\n", false},
                 {"# nameserver 127.0.0.53\n", false},
                 {"nameserver127.0.0.53\n", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(resolv_conf_uses_resolved_stub(c.text), c.stub) << c.text;
}

class ResolverFiles : public ::testing::Test {
  protected:
    ResolverFiles() { fs::create_directories(paths.state_dir); }

    static mode_t mode_of(const std::string& path) {
        struct stat st{};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    bool nothing_saved() const {
        return !fs::exists(paths.dns_dir()) || fs::is_empty(paths.dns_dir());
    }

    TempDir dir;
    ServicePaths paths = testing::paths_in(dir);
    const DnsSettings dns{{"10.66.0.1", "fd00::1"}, {"corp.test"}};
};

TEST_F(ResolverFiles, RegularFileComesBackByteForByteAlsoAfterACrash) {
    const std::string original =
        "# odd\r\nnameserver 192.168.1.1\noptions edns0";  // no final line feed
    write_file(paths.resolv_conf, original);
    fs::permissions(paths.resolv_conf, static_cast<fs::perms>(0640));
    {
        Resolver resolver(paths, process::system_tools());
        ASSERT_TRUE(resolver.apply("corvale0", dns));
        EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
        EXPECT_EQ(mode_of(paths.resolv_conf), 0644u);
        EXPECT_EQ(resolver.servers(), dns.servers);
        EXPECT_EQ(read_file(paths.saved_resolv_conf()), original);
        EXPECT_EQ(mode_of(paths.dns_dir()), 0700u);
        resolver.restore();
        EXPECT_EQ(read_file(paths.resolv_conf), original);
        EXPECT_EQ(mode_of(paths.resolv_conf), 0640u);
        EXPECT_TRUE(resolver.servers().empty());
        EXPECT_TRUE(nothing_saved());
        resolver.restore();  // a second time changes nothing
        EXPECT_EQ(read_file(paths.resolv_conf), original);

        ASSERT_TRUE(resolver.apply("corvale0", dns));
    }
    // The daemon died with the tunnel up: a new one puts the original back at start.
    Resolver after(paths, process::system_tools());
    after.restore();
    EXPECT_EQ(read_file(paths.resolv_conf), original);
    EXPECT_EQ(mode_of(paths.resolv_conf), 0640u);
    EXPECT_TRUE(nothing_saved());
    for (const auto& e : fs::directory_iterator(dir.path)) {
        EXPECT_THAT(e.path().string(), ::testing::Not(::testing::HasSubstr(".corvale-new")))
            << e.path();
    }
}

TEST_F(ResolverFiles, LinkIsReplacedNotWrittenThroughAndComesBackAsTheSameLink) {
    const std::string managed = dir.path + "/managed-resolv.conf";
    write_file(managed, "nameserver 192.168.1.1\n");
    fs::create_symlink("managed-resolv.conf", paths.resolv_conf);  // relative, as the system has it
    Resolver resolver(paths, process::system_tools());
    ASSERT_TRUE(resolver.apply("corvale0", dns));
    EXPECT_FALSE(fs::is_symlink(paths.resolv_conf));
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    EXPECT_EQ(read_file(managed), "nameserver 192.168.1.1\n");
    resolver.restore();
    ASSERT_TRUE(fs::is_symlink(paths.resolv_conf));
    EXPECT_EQ(fs::read_symlink(paths.resolv_conf), "managed-resolv.conf");
    EXPECT_EQ(read_file(managed), "nameserver 192.168.1.1\n");
    EXPECT_TRUE(nothing_saved());

    // A dangling link is kept as it was too.
    fs::remove(managed);
    ASSERT_TRUE(resolver.apply("corvale0", dns));
    Resolver(paths, process::system_tools()).restore();
    EXPECT_EQ(fs::read_symlink(paths.resolv_conf), "managed-resolv.conf");
}

TEST_F(ResolverFiles, Ipv4ServersFirstSinceTheGuardBlocksIpv6) {
    Resolver resolver(paths, process::system_tools());
    ASSERT_TRUE(resolver.apply("corvale0", {{"fd00::1", "fd00::2", "fd00::3", "10.66.0.1"}, {}}));
    const List expected{"10.66.0.1", "fd00::1", "fd00::2", "fd00::3"};
    EXPECT_EQ(resolver.servers(), expected);
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text({expected, {}}));
    resolver.restore();
}

TEST_F(ResolverFiles, MissingFileIsMissingAgain) {
    Resolver resolver(paths, process::system_tools());
    ASSERT_TRUE(resolver.apply("corvale0", dns));
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    resolver.restore();
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.resolv_conf)));
    EXPECT_TRUE(nothing_saved());
}

TEST_F(ResolverFiles, FileSomebodyElseWroteMeanwhileStays) {
    LogCapture logs("corvale_service::resolver");
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    Resolver resolver(paths, process::system_tools());
    ASSERT_TRUE(resolver.apply("corvale0", dns));
    write_file(paths.resolv_conf, "nameserver 192.168.7.7\n");  // a DHCP client renewed its lease
    resolver.restore();
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.7.7\n");
    EXPECT_TRUE(nothing_saved());
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("is no longer the file written for the tunnel"))
        << logs.text();
}

TEST_F(ResolverFiles, NoServersLeavesEverythingAlone) {
    LogCapture logs("corvale_service::resolver");
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    Resolver resolver(paths, process::system_tools());
    ASSERT_TRUE(resolver.apply("corvale0", {{}, {"corp.test"}}));
    EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 192.168.1.1\n");
    EXPECT_TRUE(nothing_saved());
    EXPECT_EQ(logs.text(),
              "info The tunnel brought no DNS servers; the system resolver stays as it is\n");
}

TEST_F(ResolverFiles, NotAFileIsRefused) {
    fs::create_directories(paths.resolv_conf);
    Resolver resolver(paths, process::system_tools());
    auto r = resolver.apply("corvale0", dns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to save " + paths.resolv_conf + ": " + paths.resolv_conf +
                             " is neither a file nor a link");
    EXPECT_TRUE(resolver.servers().empty());
}

TEST_F(ResolverFiles, SystemdResolvedGetsPerLinkServersAndTheRootDomain) {
    FakeTools tools;
    fs::create_directories(paths.resolved_dir);
    write_file(paths.resolv_conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    {
        Resolver resolver(paths, process::system_tools());
        ASSERT_TRUE(resolver.apply("corvale0", dns));
        EXPECT_EQ(tools.log(),
                  "resolvectl dns corvale0 10.66.0.1 fd00::1\n"
                  "resolvectl domain corvale0 ~. corp.test\n");
        EXPECT_EQ(read_file(paths.resolv_conf), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
        EXPECT_EQ(resolver.servers(), dns.servers);
        tools.clear_log();
        resolver.restore();
        EXPECT_EQ(tools.log(), "resolvectl revert corvale0\n");
        EXPECT_TRUE(nothing_saved());

        // A failing resolvectl fails the apply; what was set is still reverted.
        tools.set("CORVALE_FAKE_RESOLVECTL_STATUS", "1");
        tools.set("CORVALE_FAKE_RESOLVECTL_ERR",
                  "Failed to set DNS configuration: Link corvale0 not known\\n");
        tools.clear_log();
        auto r = resolver.apply("corvale0", dns);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            "resolvectl dns failed: Failed to set DNS configuration: Link corvale0 not known");
        EXPECT_TRUE(resolver.servers().empty());
    }
    Resolver(paths, process::system_tools()).restore();
    EXPECT_TRUE(tools.log().ends_with("resolvectl revert corvale0\n")) << tools.log();
    tools.clear_log();
    // openvpn's log did not name its device: nothing to set the servers on
    auto unnamed = Resolver(paths, process::system_tools()).apply("", dns);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "the tunnel's interface is not known: ''");
    EXPECT_EQ(tools.log(), "");
    EXPECT_TRUE(nothing_saved());

    // With resolved running but resolv.conf naming other servers, only the file counts.
    write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
    tools.clear_log();
    Resolver resolver(paths, process::system_tools());
    ASSERT_TRUE(resolver.apply("corvale0", dns));
    EXPECT_EQ(tools.log(), "");
    EXPECT_EQ(read_file(paths.resolv_conf), resolv_conf_text(dns));
    resolver.restore();
}

}  // namespace
}  // namespace corvale::service
