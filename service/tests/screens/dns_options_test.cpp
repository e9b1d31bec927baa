// The DNS options a tunnel brings: pushed by an OpenVPN server, and the resolv.conf text made of
// them.
#include "service/src/screens/dns_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvale::service {
namespace {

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

// A search domain reaches resolv.conf and resolvectl: a DNS name, never what reads as an option
// ("-x", "--set"), a routing-only domain ("~x") or text beyond a name.
TEST(SearchDomains, DnsNamesOnly) {
    const std::string label63(63, 'a');
    for (const std::string& name : List{"corp.example", "a", "corp.example.", "_srv.x-y.test",
                                        "x1.2b", label63 + ".test", "A-B.Example"}) {
        EXPECT_TRUE(valid_search_domain(name)) << name;
    }
    for (const std::string& name :
         List{"", ".", "-x", "--interface=lo", "a.-b", "a-.b", "corp..example", ".corp",
              "corp.test..", "~corp", "~.", "a b", "a;b", "a/b", "a\nb", "ex\xc3\xa4mple.test",
              label63 + "a.test", std::string(254, 'a')}) {
        EXPECT_FALSE(valid_search_domain(name)) << name;
    }
    auto pushed = openvpn_pushed_dns(
        management_log("PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN -x,"
                       "dhcp-option DOMAIN-SEARCH --set=1,dns search-domains ok.test"));
    EXPECT_EQ(pushed.dns.search, (List{}));
    EXPECT_EQ(pushed.ignored, (List{"-x", "--set=1"}));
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

}  // namespace
}  // namespace corvale::service
