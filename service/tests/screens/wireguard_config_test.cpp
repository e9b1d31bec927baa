#include "common/wireguard_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvale::readers {
namespace {

using List = std::vector<std::string>;

TEST(WireGuardScreen, RefusesWhatWgQuickWouldActOn) {
    using namespace std::string_literals;
    const std::string forbidden = "WireGuard config contains forbidden directive: ";
    const std::string unknown = "WireGuard config contains unknown directive: ";
    struct Case {
        std::string config;
        std::optional<std::string> error;
    } cases[] = {
        {"[Interface]\nPostUp = iptables -A x\n", forbidden + "'PostUp'"},
        {" postup=x\n", forbidden + "'postup'"},
        {"Table = off\n", forbidden + "'Table'"},
        {"SaveConfig = true\n", forbidden + "'SaveConfig'"},
        {"PreUp\n", forbidden + "'PreUp'"},
        {"PostDown\t= rm -rf /\r\n", forbidden + "'PostDown'"},
        // wg-quick cuts the comment before it splits at '=': the value becomes the command.
        {"PostUp#x = y\n", forbidden + "'PostUp'"},
        // Trimmed by [[:space:]] in a UTF-8 locale: U+2000, U+3000, NEL around the key.
        {"\u2000PreUp = touch /tmp/x\n", forbidden + "'PreUp'"},
        {"PreUp\u3000= touch /tmp/x\n", forbidden + "'PreUp'"},
        // bash's read drops the NUL and would see PreUp.
        {"Pre\0Up = touch /tmp/x\n"s, "WireGuard config contains a control character on line 1"},
        {"[Interface]\n\0PostUp = x\n"s, "WireGuard config contains a control character on line 2"},
        {"Address = 10.0.0.2/32\x1b\n", "WireGuard config contains a control character on line 1"},
        {"Address = 10.0.0.2/32\xc2\x85\n",
         "WireGuard config contains a control character on line 1"},
        {"PreUp\xff = x\n", "WireGuard config is not valid UTF-8 on line 1"},
        {"P\xc0\xb2"
         "eUp = x\n",
         "WireGuard config is not valid UTF-8 on line 1"},
        // Only the keys wg-quick and wg know pass; whatever else might grow a meaning is refused.
        {"PreUpX = 1\n", unknown + "'PreUpX' (line 1)"},
        {"SaveConf\xc4\xb0g = true\n", unknown + "'SaveConf\xc4\xb0g' (line 1)"},
        {"Persistent\xe2\x84\xaa"
         "eepalive = 25\n",
         unknown + "'Persistent\xe2\x84\xaa"
                   "eepalive' (line 1)"},
        {"[Interface]\nPrivateKey\n", unknown + "'PrivateKey' (line 2)"},
        {"[Other]\n", unknown + "'[Other]' (line 1)"},
        {"[Peer] = x\n", unknown + "'[Peer]' (line 1)"},
        // a key's value is never quoted: a line that is a key, or a key without its '='
        {"[Interface]\nyAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n",
         "WireGuard config contains an unknown directive on line 2"},
        {"[Interface]\nPrivateKey yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n",
         "WireGuard config contains an unknown directive on line 2"},
        {"[Peer]\nPresharedKey: FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n",
         "WireGuard config contains an unknown directive on line 2"},
        // Address and DNS are expanded unquoted, with extglob on.
        {"Address = /root/*\n",
         "WireGuard config value of 'Address' contains characters wg-quick would expand (line 1)"},
        {"DNS = 1.1.1.1, /etc/?asswd\n",
         "WireGuard config value of 'DNS' contains characters wg-quick would expand (line 1)"},
        {"address = [ab]\n",
         "WireGuard config value of 'address' contains characters wg-quick would expand (line 1)"},
        {"# x\nAddress = @(10.0.0.2/32)\n",
         "WireGuard config value of 'Address' contains characters wg-quick would expand (line 2)"},
        // Accepted: comments, blank lines, every known key in any case, IPv6 and search domains.
        {"# PostUp = x\n; PreDown = y\n\n  \n", std::nullopt},
        {"[Interface]\r\nPrivateKey = abc=\r\nAddress = 10.0.0.2/32, fd00::2/128\r\nDNS = "
         "10.0.0.1, corp.example\r\n"
         "MTU = 1420\nListenPort = 51820\nFwMark = 0x1234\n[peer]\npublickey = k=\nPresharedKey = "
         "p=\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example:51820\nPersistentKeepalive = 25 # "
         "keep NAT open\n",
         std::nullopt},
        {"\tENDPOINT\u2000=\u20001.2.3.4:5\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_wireguard_config(c.config).error, c.error) << c.config;
}

TEST(WireGuardSecrets, KeysNeverReachAToolsMessage) {
    const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    const std::string psk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
    auto read =
        read_wireguard_config("[Interface]\n privatekey =  " + key +
                              " # mine\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = "
                              "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                              "PresharedKey = Fp Cy hws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
                              "PresharedKey = ab\n");
    struct Case {
        std::string message;
        std::string shown;
    } cases[] = {
        // what wg says of a key it cannot read, quoted as it read it (blanks dropped)
        {"Key is not the correct length or format: `" + key + "'\nConfiguration parsing error",
         "Key is not the correct length or format: `[secret]'\nConfiguration parsing error"},
        {"bad " + psk + " and " + psk, "bad [secret] and [secret]"},
        {"Fp Cy hws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE= x", "[secret] x"},
        // public keys stay; too short to be a key, a value stays
        {"peer xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg= ab",
         "peer xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg= ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_secrets(c.message, read.secrets), c.shown);
    EXPECT_EQ(without_secrets("x", {}), "x");
}

TEST(WireGuardEndpoint, PortRule) {
    struct Case {
        const char* config;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"[Peer]\nEndpoint = 203.0.113.5:51820\n", 51820},
        {"[Peer]\r\nEndpoint = [2001:db8::1]:51820\r\n", 51820},
        {"Endpoint = host.example\n", std::nullopt},
        {"Endpoint = a:1\nEndpoint = b:2\n", 1},
        {"  EndpointX=h: +443 \n", 443},
        {"Endpoint 1.2.3.4:5\n", std::nullopt},
        {"Endpoint = 1.2.3.4:65536\n", std::nullopt},
        {"[Interface]\nPrivateKey = x\n", std::nullopt},
        {"# Endpoint = 1.1.1.1:9\nEndpoint = 1.1.1.1:10\n", 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_wireguard_config(c.config).endpoint_port, c.port) << c.config;
}

TEST(WireGuardDns, LinesAsWgQuickReadsThem) {
    struct Case {
        std::string config;
        std::string kept;
        List servers;
        List search;
        List ignored = {};
    } cases[] = {
        {"[Interface]\nPrivateKey = k\nDNS = 10.0.0.1, 10.0.0.2\n[Peer]\nPublicKey = p\n",
         "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n",
         {"10.0.0.1", "10.0.0.2"},
         {}},
        // commas, blanks and tabs part values; digits and dots or a colon make a server
        {"[Interface]\nDNS = 1.1.1.1,corp.example fd00::53\tlab.test\n",
         "[Interface]\n",
         {"1.1.1.1", "fd00::53"},
         {"corp.example", "lab.test"}},
        // every other line keeps its bytes, CRLF included; the last line may lack its line feed
        {"[Interface]\r\nDNS = 10.0.0.1\r\nMTU = 1420\r\n",
         "[Interface]\r\nMTU = 1420\r\n",
         {"10.0.0.1"},
         {}},
        {"[Interface]\nMTU = 1420\nDNS = 10.0.0.1", "[Interface]\nMTU = 1420\n", {"10.0.0.1"}, {}},
        // leading blanks, no blanks around '=', a trailing comment, a header with a comment
        {"[Interface] # main\n  DNS=10.0.0.1 # office\n", "[Interface] # main\n", {"10.0.0.1"}, {}},
        // wg-quick matches the key and the section name exactly, and only in [Interface]
        {"[Interface]\ndns = 10.0.0.1\n", "[Interface]\ndns = 10.0.0.1\n", {}, {}},
        {"[interface]\nDNS = 10.0.0.1\n", "[interface]\nDNS = 10.0.0.1\n", {}, {}},
        {"[Interface]\n[Peer]\nDNS = 10.0.0.1\n", "[Interface]\n[Peer]\nDNS = 10.0.0.1\n", {}, {}},
        {"DNS = 10.0.0.1\n", "DNS = 10.0.0.1\n", {}, {}},
        {"[Interface]\n# DNS = 10.0.0.1\n", "[Interface]\n# DNS = 10.0.0.1\n", {}, {}},
        // a second DNS line adds to the first; repeats count once
        {"[Interface]\nDNS = 10.0.0.1\nDNS = 10.0.0.2, 10.0.0.1, a.test\n",
         "[Interface]\n",
         {"10.0.0.1", "10.0.0.2"},
         {"a.test"}},
        // looks like an address to wg-quick but is none; a name no resolver takes
        {"[Interface]\nDNS = 999.1.1.1, 1.2.3, a:b, fd00::1, x/y\n",
         "[Interface]\n",
         {"fd00::1"},
         {},
         {"999.1.1.1", "1.2.3", "a:b", "x/y"}},
        {"", "", {}, {}},
    };
    for (const auto& c : cases) {
        auto r = read_wireguard_config(c.config);
        EXPECT_EQ(r.tunnel_text, c.kept) << c.config;
        EXPECT_EQ(r.dns.servers, c.servers) << c.config;
        EXPECT_EQ(r.dns.search, c.search) << c.config;
        EXPECT_EQ(r.ignored_dns, c.ignored) << c.config;
    }
}

}  // namespace
}  // namespace corvale::readers
