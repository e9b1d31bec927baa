// The OpenVPN reader: what it admits, what it refuses and with which message, that it splits
// lines and blocks the way openvpn does, and the arguments openvpn is run with.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/openvpn_config.hpp"
#include "tests/support/files.hpp"

namespace corvale::readers {
namespace {

using namespace std::string_literals;

const std::string kClient = "client\nremote vpn.example.com 1194\n";

std::optional<std::string> refusal(const std::string& config) {
    return read_openvpn_config(config).error;
}

TEST(OpenVpnReader, AdmitsProvidersClientConfigurations) {
    const std::string inline_ca =
        "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUe\n-----END "
        "CERTIFICATE-----\n</ca>\n";
    const std::string admitted[] = {
        "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nresolv-retry infinite\nnobind\n"
        "persist-key\npersist-tun\nremote-cert-tls server\ncipher AES-256-GCM\nverb 3\n" +
            inline_ca +
            "<cert>\nAAAA\n</cert>\n<key>\nBBBB\n</key>\n<tls-crypt>\nCCCC\n</tls-crypt>\n"
            "<tls-auth>\nDDDD\n</tls-auth>\nkey-direction 1\n"
            "<auth-user-pass>\nalice\nsecret\n</auth-user-pass>\n",
        // the usual knobs of providers' files
        "client\r\ndev tun0\r\nproto tcp-client\r\nremote 198.51.100.7 443 tcp\r\n"
        "remote 198.51.100.8 1194 udp\r\nremote-random\r\nconnect-retry 2 30\r\n"
        "connect-retry-max 5\r\nserver-poll-timeout 4\r\nping 10\r\nping-restart 60\r\n"
        "keepalive 10 60\r\nreneg-sec 0\r\ndata-ciphers "
        "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\r\n"
        "data-ciphers-fallback AES-256-CBC\r\nauth SHA512\r\ntls-cipher "
        "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:@SECLEVEL=0\r\ntls-version-min 1.2 or-highest\r\n"
        "comp-lzo no\r\ncompress\r\nallow-compression no\r\nverify-x509-name 'CN=vpn one' "
        "subject\r\nns-cert-type server\r\nremote-cert-ku a0 88\r\nremote-cert-eku \"TLS Web "
        "Server Authentication\"\r\nauth-user-pass\r\nauth-nocache\r\nauth-retry nointeract\r\n"
        "static-challenge \"Enter PIN\" 1\r\nredirect-gateway def1 bypass-dhcp ipv6\r\n"
        "pull-filter ignore \"dhcp-option DNS6\"\r\ndhcp-option DNS 10.8.0.1\r\n"
        "route 10.20.0.0 255.255.0.0 vpn_gateway 5\r\nroute 10.30.0.0 default\r\n"
        "route-ipv6 fd00:20::/48\r\ntun-mtu 1500\r\nmssfix 1450 mtu\r\nfragment 1300\r\n"
        "sndbuf 393216\r\nrcvbuf 393216\r\nmute 20\r\nmute-replay-warnings\r\n"
        "explicit-exit-notify 2\r\nhttp-proxy proxy.example 3128 auto basic\r\n"
        "http-proxy-option AGENT corvale\r\nproviders legacy default\r\nblock-ipv6\r\n",
        // pull with tls-client is a client too; the "--" form and quoting as openvpn reads them
        "--pull\n\"tls-client\"\ndev-type tap\ndev tap\nremote a.example 1194\n",
        // alternatives in <connection> blocks; the remote may live only there
        "client\n<connection>\nremote a.example 1194 udp\nexplicit-exit-notify\n</connection>\n"
        "<connection>\nremote b.example 443 tcp-client\nhttp-proxy p.example 8080\n"
        "</connection>\n",
        // inline content is data, not directives, and the block ends where openvpn ends it
        kClient + "<ca>\nup /bin/sh\nserver 10.0.0.0 255.0.0.0\n  </ca> trailing\n",
        kClient + "# up /bin/sh\n; down /bin/sh\n   \n\t# plugin x\n",
        // harmless tuning, variables only scripts read, options for other platforms
        kClient +
            "fast-io\npasstos\ncomp-lzo\ncomp-noadapt\nreplay-window 128 30\ntls-exit\n"
            "down-pre\nroute-method exe\nscript-security 2\nsetenv CLIENT_CERT 0\n"
            "setenv FORWARD_COMPATIBLE 1\nsetenv PUSH_PEER_INFO\n"
            "setenv opt block-outside-dns\nsetenv opt tls-version-min 1.2\nkeysize 256\n"
            "key-method 2\nblock-outside-dns\nregister-dns\nip-win32 dynamic 0 3600\n",
    };
    for (const auto& config : admitted) EXPECT_EQ(refusal(config), std::nullopt) << config;
}

// Providers' published client files (about fifty providers, their commonest forms), file references
// turned into inline blocks as a backend sends them and key material replaced by dummies.
TEST(OpenVpnReader, AdmitsTheOrdinaryProviderConfiguration) {
    std::size_t total = 0, admitted = 0;
    std::string refusals;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(CORVALE_OPENVPN_CORPUS) / "providers")) {
        ++total;
        if (auto error = refusal(test_support::read_file(entry.path())))
            refusals += entry.path().filename().string() + ": " + *error + "\n";
        else
            ++admitted;
    }
    ASSERT_GE(total, 50u);
    EXPECT_GE(admitted * 100, total * 95) << admitted << " of " << total << " admitted\n"
                                          << refusals;
}

TEST(OpenVpnReader, KeepsTheMessagesOfDirectivesThatRunProgramsOrNameFiles) {
    // the directive keeps its spelling in the message
    const std::pair<std::string, std::string> cases[] = {
        {"dev tun\nUp /bin/sh\n", "Up"},
        {"up", "up"},
        {"    route-up /tmp/x\n", "route-up"},
        {"dev tun\r\nup /tmp/x\r\n", "up"},
        {kClient + "script-security 2\nup /tmp/x\n", "up"},
        {kClient + "setenv opt up /tmp/x\n", "up"},
        {kClient + "setenv opt ca /etc/ssl/ca.pem\n", "ca"},
        {kClient + "--setenv opt up /tmp/x\n", "up"},
        {"--up /tmp/x\n", "--up"},
        {"\"up\" /tmp/x\n", "\"up\""},
        {"'route-up' /tmp/x\n", "'route-up'"},
        {"\xEF\xBB\xBFup /tmp/x\n", "up"},
        {"\"--plugin\" /tmp/x.so\n", "\"--plugin\""},
        {"log /etc/passwd\n", "log"},
        {"writepid /etc/shadow\n", "writepid"},
        {"status /etc/shadow 10\n", "status"},
        {"cd /etc\n", "cd"},
        {"auth-user-pass /root/creds\n", "auth-user-pass"},
        {"ca /etc/ssl/ca.pem\n", "ca"},
        {"tls-auth ta.key 1\n", "tls-auth"},
        {"http-proxy proxy.example 8080 /root/creds\n", "http-proxy"},
        {"providers /tmp/evil.so\n", "providers"},
        {"daemon\n", "daemon"},
        {kClient + "<connection>\nremote b 1\nup /bin/sh\n</connection>\n", "up"},
    };
    for (const auto& [config, word] : cases) {
        EXPECT_EQ(refusal(config), "OpenVPN config contains forbidden directive: '" + word + "'")
            << config;
    }
    for (const char* word :
         {"up", "down", "plugin", "config", "iproute", "ipchange", "route-up", "tls-verify",
          "management", "setenv-safe", "learn-address", "client-connect", "route-pre-down",
          "client-disconnect", "auth-user-pass-verify"}) {
        EXPECT_EQ(refusal(kClient + word + " x\n"),
                  "OpenVPN config contains forbidden directive: '"s + word + "'");
    }
}

TEST(OpenVpnReader, RefusesEverythingOutsideTheTable) {
    const std::pair<std::string, std::string> cases[] = {
        // listening, serving, or joining a server's modes
        {kClient + "server 10.8.0.0 255.255.255.0\n",
         "OpenVPN config contains unknown directive: 'server' (line 3)"},
        {kClient + "mode server\n", "OpenVPN config contains unknown directive: 'mode' (line 3)"},
        {kClient + "tls-server\n",
         "OpenVPN config contains unknown directive: 'tls-server' (line 3)"},
        {kClient + "float\n", "OpenVPN config contains unknown directive: 'float' (line 3)"},
        {kClient + "setenv opt lport 53\n",
         "OpenVPN config contains unknown directive: 'lport' (line 3)"},
        {kClient + "setenv opt ifconfig-ipv6 fd00::2/64 fd00::1\n",
         "OpenVPN config contains unknown directive: 'ifconfig-ipv6' (line 3)"},
        {kClient + "<connection>\nremote b 1\nsetenv opt lport 1\n</connection>\n",
         "OpenVPN config contains unknown directive: 'lport' (line 5)"},
        {kClient + "lport 53\n", "OpenVPN config contains unknown directive: 'lport' (line 3)"},
        {kClient + "port-share 127.0.0.1 22\n",
         "OpenVPN config contains unknown directive: 'port-share' (line 3)"},
        {kClient + "management 127.0.0.1 7505\n",
         "OpenVPN config contains forbidden directive: 'management'"},
        {kClient + "management-external-key\n",
         "OpenVPN config contains unknown directive: 'management-external-key' (line 3)"},
        // persistent tun modes, identities, options that switch checks off
        {kClient + "mktun\n", "OpenVPN config contains unknown directive: 'mktun' (line 3)"},
        {kClient + "rmtun\n", "OpenVPN config contains unknown directive: 'rmtun' (line 3)"},
        {kClient + "user nobody\n", "OpenVPN config contains unknown directive: 'user' (line 3)"},
        {kClient + "ignore-unknown-option x\n",
         "OpenVPN config contains unknown directive: 'ignore-unknown-option' (line 3)"},
        // openvpn matches names exactly; what openvpn does not know is no directive, and may be a
        // secret: only its line is named
        {"Client\nremote a 1\n", "OpenVPN config contains an unknown directive on line 1"},
        {kClient + "setenvx 1\n", "OpenVPN config contains an unknown directive on line 3"},
        {kClient + "<auth-user-pass>\nalice\n</auth-user-pass>\nhunter2\n",
         "OpenVPN config contains an unknown directive on line 6"},
        {kClient + "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n",
         "OpenVPN config contains an unknown directive on line 3"},
        {kClient + "6acef03f62675b4b1bbd03e53b187727\n",
         "OpenVPN config contains an unknown directive on line 3"},
        {kClient + "<secret-stuff>\nx\n</secret-stuff>\n",
         "OpenVPN config contains an unknown directive on line 3"},
        // inline blocks only for keys, certificates and credentials
        {kClient + "<dh>\nx\n</dh>\n", "OpenVPN config contains unknown directive: 'dh' (line 3)"},
        {kClient + "<secret>\nx\n</secret>\n",
         "OpenVPN config contains unknown directive: 'secret' (line 3)"},
        {kClient + "<connection>\nremote b 1\nlport 1194\n</connection>\n",
         "OpenVPN config contains unknown directive: 'lport' (line 5)"},
        {kClient + "<connection>\nremote b 1\n<ca>\nx\n</ca>\n</connection>\n",
         "OpenVPN config contains unknown directive: 'ca' (line 5)"},
        // arguments outside their forms
        {kClient + "route 0.0.0.0 0.0.0.0 net_gateway\n",
         "OpenVPN config directive 'route' has arguments that are not allowed (line 3)"},
        {kClient + "route 10.0.0.0 255.0.0.0 192.168.1.1\n",
         "OpenVPN config directive 'route' has arguments that are not allowed (line 3)"},
        {"client\nremote /run/x.sock 1194\n",
         "OpenVPN config directive 'remote' has arguments that are not allowed (line 2)"},
        {"client\nremote -x 1194\n",
         "OpenVPN config directive 'remote' has arguments that are not allowed (line 2)"},
        {kClient + "dev corvale-other\n",
         "OpenVPN config directive 'dev' has arguments that are not allowed (line 3)"},
        {kClient + "proto udp-server\n",
         "OpenVPN config directive 'proto' has arguments that are not allowed (line 3)"},
        {kClient + "http-proxy p 8080 stdin\n",
         "OpenVPN config directive 'http-proxy' has arguments that are not allowed (line 3)"},
        {kClient + "ca\n",
         "OpenVPN config directive 'ca' has arguments that are not allowed (line 3)"},
        {kClient + "verb loud\n",
         "OpenVPN config directive 'verb' has arguments that are not allowed (line 3)"},
        {kClient + "nobind 1\n",
         "OpenVPN config directive 'nobind' has arguments that are not allowed (line 3)"},
        // levels at which openvpn would hand passwords to programs, names that are no variable
        {kClient + "script-security 3\n",
         "OpenVPN config directive 'script-security' has arguments that are not allowed (line 3)"},
        {kClient + "setenv A b c\n",
         "OpenVPN config directive 'setenv' has arguments that are not allowed (line 3)"},
        {kClient + "setenv opt\n",
         "OpenVPN config directive 'setenv' has arguments that are not allowed (line 3)"},
        {kClient + "setenv opt verb loud\n",
         "OpenVPN config directive 'verb' has arguments that are not allowed (line 3)"},
        {kClient + "setenv opt <ca>\n", "OpenVPN config contains an unknown directive on line 3"},
        {kClient + "setenv \"A B\" 1\n",
         "OpenVPN config directive 'setenv' has arguments that are not allowed (line 3)"},
        {kClient + "route-method /bin/route\n",
         "OpenVPN config directive 'route-method' has arguments that are not allowed (line 3)"},
        {kClient + "key-method 1\n",
         "OpenVPN config directive 'key-method' has arguments that are not allowed (line 3)"},
        // what openvpn cannot split, or a block it never sees the end of
        {kClient + "verify-x509-name \"CN=a\n",
         "OpenVPN config line 3 has an unclosed quote or a stray backslash"},
        {kClient + "verify-x509-name a\\b\n",
         "OpenVPN config line 3 has an unclosed quote or a stray backslash"},
        {kClient + "<ca>\nx\n", "OpenVPN config block <ca> is not closed (line 3)"},
        // not a client, or nowhere to connect
        {"dev tun\nremote a 1194\n",
         "OpenVPN config is not a client configuration (it needs 'client', or 'pull' with "
         "'tls-client')"},
        {"pull\nremote a 1194\n",
         "OpenVPN config is not a client configuration (it needs 'client', or 'pull' with "
         "'tls-client')"},
        {"client\ndev tun\n", "OpenVPN config names no remote server"},
    };
    for (const auto& [config, message] : cases) EXPECT_EQ(refusal(config), message) << config;
}

TEST(OpenVpnReader, RefusesWhatOpenvpnWouldReadDifferently) {
    // Inside <connection> openvpn cuts a line past its buffer into pieces and parses each: the
    // directive after a long comment would read a root-only file as proxy credentials.
    const std::string hidden = "client\n<connection>\nremote 127.0.0.2 1194\n#" +
                               std::string(300, 'a') +
                               "http-proxy 10.0.0.1 3128 /etc/shadow basic\n</connection>\n";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {hidden, "OpenVPN config line 4 is longer than 254 characters"},
        {"remote a 1194 # " + std::string(239, 'x') + "\n",
         "OpenVPN config line 1 is longer than 254 characters"},
        {"client\nremote a 1194 # " + std::string(237, 'x') + "\r\n", std::nullopt},
        {"remote a 1194\nre\0mote b\n"s, "OpenVPN config contains a control character on line 2"},
        {"dev tun\x0b\n", "OpenVPN config contains a control character on line 1"},
        {"client\r\ndev tun\r\nremote vpn.example 1194 udp\r\n<ca>\r\n-----BEGIN "
         "CERTIFICATE-----\r\n</ca>\r\n",
         std::nullopt},
    };
    for (const auto& [config, error] : cases) EXPECT_EQ(refusal(config), error) << config;
}

TEST(OpenVpnReader, WhatTheDaemonTakesFromAConfiguration) {
    auto r = read_openvpn_config(
        "client\nremote a 1194\nverb 4\nverb 2\nroute-nopull\npull-filter accept \"dns server\"\n"
        "pull-filter reject route\n");
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.endpoint_port, 1194);
    EXPECT_EQ(r.verb, 2);  // the last one counts, as in openvpn
    EXPECT_TRUE(r.route_nopull);
    EXPECT_EQ(r.pull_filters, (std::vector<PullFilter>{{PullFilter::Action::Accept, "dns server"},
                                                       {PullFilter::Action::Reject, "route"}}));
    EXPECT_EQ(r.device_type, OpenVpnDeviceType::Tun);
    EXPECT_EQ(read_openvpn_config(kClient + "dev tap0\n").device_type, OpenVpnDeviceType::Tap);
    EXPECT_EQ(read_openvpn_config(kClient + "dev tap\ndev-type tun\n").device_type,
              OpenVpnDeviceType::Tun);
    EXPECT_EQ(read_openvpn_config(kClient).verb, 1);
}

TEST(OpenVpnReader, LineWordsFollowOpenvpnQuoting) {
    using W = std::vector<std::string>;
    EXPECT_EQ(openvpn_line_words("  remote  a\t1194 # comment"), (W{"remote", "a", "1194"}));
    EXPECT_EQ(openvpn_line_words("\"a b\" 'c\\d' e\\ f \"g\\\"h\""),
              (W{"a b", "c\\d", "e f", "g\"h"}));
    EXPECT_EQ(openvpn_line_words("; x"), W{});
    EXPECT_EQ(openvpn_line_words("up\0 x"), W{"up"});
    // openvpn refuses these lines; so does the reader
    for (const char* line : {"a \"b", "a 'b", "a\\b", "a \\'b'", "a b\\"}) {
        bool malformed = false;
        EXPECT_EQ(openvpn_line_words(line, &malformed), W{}) << line;
        EXPECT_TRUE(malformed) << line;
    }
    bool malformed = true;
    EXPECT_EQ(openvpn_line_words("a \\\\ \\\" # c\\x", &malformed), (W{"a", "\\", "\""}));
    EXPECT_FALSE(malformed);
}

TEST(OpenVpnEndpoint, PortRule) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"remote vpn.example.com 1194\n", 1194},
        {"client\n  remote\t1.2.3.4\t+443 udp\n", 443},
        {"remote-random\nRemote a 1\n# remote b 2\nremote c 3\n", 3},
        {"remote a\nremote b 1194\n", std::nullopt},  // the first remote line decides
        {"remote a abc\n", std::nullopt},
        {"remote a 65536\n", std::nullopt},
        {"remote a -1\n", std::nullopt},
        {"remote a 1194x\n", std::nullopt},
        {"remote a 65535\r\n", 65535},
        {"dev tun\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [config, port] : cases) {
        EXPECT_EQ(openvpn_endpoint_port(config), port) << config;
        EXPECT_EQ(read_openvpn_config(config).endpoint_port, port) << config;
    }
}

TEST(OpenVpnArguments, OurSocketOurDeviceAndAVerbosityThatLogsPushedOptionsButNoKeys) {
    // openvpn waits for the daemon to subscribe to its records before it starts
    const std::vector<std::string> fixed{
        "--config", "/c",    "--management",      "/s",
        "unix",     "/p",    "--management-hold", "--script-security",
        "0",        "--dev", "corvale-tun",       "--dev-type",
        "tun"};
    auto raised = fixed;
    raised.insert(raised.end(), {"--verb", "3"});
    const std::string client = "client\nremote a 1194\n";
    struct Case {
        std::string config;
        bool raise;
    } cases[] = {{client + "dev tun\n", true},        {client + "verb 1\n", true},
                 {client + "verb 4\nverb 2\n", true}, {client + "verb 3\n", false},
                 {client + "verb 4\n", false},        {client + "# verb 5\n", true}};
    for (const auto& c : cases) {
        auto read = read_openvpn_config(c.config);
        ASSERT_EQ(read.error, std::nullopt) << c.config;
        EXPECT_EQ(openvpn_arguments("/c", "/p", "/s", read), c.raise ? raised : fixed) << c.config;
    }
    // from 5 on openvpn logs traffic, from 7 keys: the daemon's later --verb caps it
    auto capped = fixed;
    capped.insert(capped.end(), {"--verb", "4"});
    for (const char* chatty : {"  verb 5 # chatty\n", "verb 11\n", "setenv opt verb 9\n"}) {
        auto read = read_openvpn_config(client + chatty);
        ASSERT_EQ(read.error, std::nullopt) << chatty;
        EXPECT_EQ(openvpn_arguments("/c", "/p", "/s", read), capped) << chatty;
    }
    // what openvpn here does not know is skipped while the file is read, not fatal
    auto skipped =
        std::vector<std::string>{"--ignore-unknown-option", "keysize", "block-outside-dns"};
    skipped.insert(skipped.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(openvpn_arguments("/c", "/p", "/s",
                                read_openvpn_config(client + "verb 3\nkeysize 256\nsetenv opt "
                                                             "block-outside-dns\nkeysize 128\n")),
              skipped);
    auto tap = openvpn_arguments("/c", "/p", "/s", read_openvpn_config(client + "dev tap\n"));
    EXPECT_EQ(tap[12], "tap");
}

}  // namespace
}  // namespace corvale::readers
