// The Xray-core and sing-box document screens: where the server and the SOCKS port are read, and
// which keys and types are admitted.
#include "service/src/screens/proxy_screen.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {
namespace {

using Opt = std::optional<std::string>;

Opt xray_document_error(std::string_view doc) {
    return read_xray_document(doc).error;
}
std::uint16_t xray_socks_port(std::string_view doc) {
    return read_xray_document(doc).socks_port;
}

TEST(XrayEndpoint, SocksPortOfTheFirstInbound) {
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[{"port":20808},{"port":1}]})"), 20808);
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[{"listen":"127.0.0.1"}]})"), 10808);
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[{"port":"20808"}]})"), 10808);
    EXPECT_EQ(xray_socks_port(R"({"inbounds":[]})"), 10808);
    EXPECT_EQ(xray_socks_port(R"({})"), 10808);
}

// The refusals that come before the schema (which has its own tests next to the client's
// builder): not JSON, repeated keys, inbounds off loopback, sing-box types outside the lists.
TEST(XrayScreen, JsonKeysAndLoopback) {
    struct Case {
        const char* doc;
        Opt error;
    };
    const Case cases[] = {
        {R"({"inbounds":[{"listen":"0.0.0.0"}]})",
         "xray inbound 0 must listen on loopback (got '0.0.0.0')"},
        {R"({"inbounds":[{"port":1}]})", "xray inbound 0 must listen on loopback (got '')"},
        {R"({"inbounds":[{"listen":"127.0.0.1"},{"listen":"localhost"}]})",
         "xray inbound 1 must listen on loopback (got 'localhost')"},
        {R"({"inbounds":[{"listen":"127.0.0.1"},"127.0.0.1"]})",
         "xray inbound 1 must listen on loopback (got '')"},
        {R"({"inbounds":[{"listen":["127.0.0.1"]}]})",
         "xray inbound 0 must listen on loopback (got '')"},
        // Xray-core matches keys without case and merges repeated ones: neither may slip past.
        {R"({"Inbounds":[{"LISTEN":"0.0.0.0"}]})",
         "xray inbound 0 must listen on loopback (got '0.0.0.0')"},
        {R"({"log":{"access":"/x"},"log":{"loglevel":"warning"}})",
         "xray config contains duplicate key 'log'"},
        {R"({"inbounds":[{"listen":"127.0.0.1","Listen":"0.0.0.0"}]})",
         "xray config contains duplicate key 'Listen'"},
        {R"({"dns":{"\u017Fervers":1,"servers":2}})",
         "xray config contains duplicate key 'servers'"},
        // Past those, the schema: a loopback inbound is not enough.
        {R"({"inbounds":[{"listen":"::1"}]})", "Xray config value not allowed: inbounds[0].listen"},
        {R"({"LOG":{"Access":"/x"}})", "Xray config field not allowed: LOG.Access"},
    };
    for (const auto& c : cases) EXPECT_EQ(xray_document_error(c.doc), c.error) << c.doc;

    auto bad = xray_document_error("{\"inbounds\":");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("Invalid xray JSON: ")) << *bad;
    EXPECT_GT(bad->size(), std::string("Invalid xray JSON: ").size());

    // Deep nesting costs linear time in the parser and nothing in the schema walk, which stops
    // at the first key it does not know.
    std::string deep = R"({"routing":)" + std::string(300000, '[') + R"({"keyFile":"/k"})" +
                       std::string(300000, ']') + "}";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(xray_document_error(deep), "Xray config field not allowed: routing");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(SingboxScreen, JsonKeysAndTypes) {
    struct Case {
        const char* doc;
        Opt error;
    };
    const Case cases[] = {
        {R"({"outbounds":[{"type":"direct"},{"type":"tor"}]})",
         "sing-box config contains forbidden outbound type 'tor' at index 1"},
        {R"({"outbounds":[{"type":"SSH"}]})",
         "sing-box config contains forbidden outbound type 'SSH' at index 0"},
        {R"({"inbounds":[{"type":"tun"},{"type":"redirect"}]})",
         "sing-box config contains forbidden inbound type 'redirect' at index 1"},
        // Outbounds are screened before inbounds.
        {R"({"inbounds":[{"type":"tproxy"}],"outbounds":[{"type":"tor"}]})",
         "sing-box config contains forbidden outbound type 'tor' at index 0"},
        {R"({"Outbounds":[{"Type":"Tor"}]})",
         "sing-box config contains forbidden outbound type 'Tor' at index 0"},
        {R"({"outbounds":[{"type":"direct","TYPE":"tor"}]})",
         "sing-box config contains duplicate key 'TYPE'"},
        // Types on those lists still meet the schema.
        {R"({"outbounds":"tor"})", "sing-box config value not allowed: outbounds"},
        {R"({"inbounds":[{"type":"tun"},{"type":"Mixed","listen":"0.0.0.0"}]})",
         "sing-box config field not allowed: inbounds[1]"},
        {R"({"Experimental":{}})", "sing-box config field not allowed: Experimental"},
    };
    for (const auto& c : cases) EXPECT_EQ(singbox_document_error(c.doc), c.error) << c.doc;

    auto bad = singbox_document_error("");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("Invalid sing-box JSON: ")) << *bad;

    // The parser's message quotes the token it stopped in: never a password or key.
    for (const char* doc :
         {R"({"outbounds":[{"password":"s3cret-pass)", "{\"private_key\":\"s3cret-pass\n\"}",
          R"({"id":s3cret-pass})", R"({"password":"s3cret-pass\q"})"}) {
        for (auto error : {singbox_document_error(doc), xray_document_error(doc)}) {
            ASSERT_TRUE(error) << doc;
            EXPECT_EQ(error->find("s3cret"), std::string::npos) << *error;
            EXPECT_NE(error->find("parse error at line "), std::string::npos) << *error;
        }
    }

    for (const char* t :
         {"direct", "block", "dns", "selector", "urltest", "socks", "http", "vless", "vmess",
          "trojan", "shadowsocks", "hysteria", "hysteria2", "tuic", "WireGuard"})
        EXPECT_TRUE(singbox_outbound_allowed(t)) << t;
    for (const char* t : {"tor", "ssh", "shadowtls", "naive", "", "direct "})
        EXPECT_FALSE(singbox_outbound_allowed(t)) << t;
    for (const char* t : {"tun", "HTTP", "mixed", "socks"})
        EXPECT_TRUE(singbox_inbound_allowed(t)) << t;
    for (const char* t : {"redirect", "tproxy", "direct", "shadowsocks"})
        EXPECT_FALSE(singbox_inbound_allowed(t)) << t;
}

}  // namespace
}  // namespace corvale::service
