// The daemon's proxy schema against the client's builder: every document the client builds is
// admitted, and the documents it never builds are refused at the field that differs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/proxy/xray.hpp"
#include "service/src/screens/proxy_screen.hpp"

namespace corvale::service {
namespace {

namespace vpn = core::vpn;
using nlohmann::json;
using Opt = std::optional<std::string>;

// A well-formed UUID, shared by the VLESS links below except the last one, which uses a plain word
// as its id.
constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Packs bytes into six-bit digits, most significant bits first, without "=" padding. For "Ma" (77,
// 97): the first byte gives 77 >> 2 = 19, "T", and leaves two bits; the second makes ten bits,
// whose top six are 22, "W"; the last four, 0001, are padded to 000100 = 4, "E". The result is
// "TWE", and empty input gives an empty string.
std::string base64url(std::string_view in) {
    // A digit's position is its value, so the order matters. Values 62 and 63 are "-" and "_"
    // instead of "+" and "/", which would need escaping inside a link.
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Bits already written are not cleared; they shift off the top, which is well defined for an
    // unsigned type, and the mask with 63 ignores them. At most twelve bits are pending at once:
    // four left over plus eight new.
    std::uint32_t acc = 0;
    // Counts the low bits of acc that are still to be written: 0, 2 or 4 between bytes. The loop
    // below lowers it inside the shift expression, so the shift uses the reduced count.
    int bits = 0;
    // The bytes are read as unsigned char because a negative char would be sign-extended and its
    // high ones would overwrite the pending bits in acc.
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) out.push_back(kDigits[(acc >> (bits -= 6)) & 63]);
    }
    // Two or four bits remain unless the input length is a multiple of three. They are moved to
    // the top of a last digit with zeros below; dropping them would lose the end of the password
    // or port.
    if (bits > 0) out.push_back(kDigits[(acc << (6 - bits)) & 63]);
    return out;
}

// Links over the values each field can take, one varied at a time around a plain link.
std::vector<std::string> vless_links() {
    // Collects 111 links: 7 security variants times 14 transports make 98, then 3 flows, 9 address
    // forms and 1 short id.
    std::vector<std::string> links;
    const std::string base = "vless://" + std::string(kUuid) + "@203.0.113.7:8443";
    // Security and transport are crossed in full, since the stream settings depend on both.
    // Absent, empty and unknown values are included: the builder has to produce a document for
    // each of them, and the schema has to admit what comes out.
    for (const char* security :
         {"",
          "security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2",
          "security=tls&sni=example.com&fp=firefox", "security=none", "security=", "security=xtls",
          "security=reality&fp="}) {
        // The WebSocket paths come plain, percent-encoded and with a query of their own, where a
        // second "?" and "=" sit inside the value. The gRPC service name is given as a word, left
        // out, and given as a path with slashes.
        for (const char* network :
             {"", "type=tcp", "type=", "type=raw", "type=ws&path=/ws",
              "type=ws&path=%2Fws&host=cdn.example.com", "type=ws&path=/ws?ed=2048",
              "type=grpc&serviceName=grpc-svc", "type=grpc", "type=grpc&serviceName=/custom/path",
              "type=httpupgrade", "type=xhttp", "type=splithttp", "type=kcp"}) {
            // Empty variants leave bare separators: with both empty the link ends in "?&#name", so
            // the link parser must also cope with empty query pairs.
            links.push_back(base + "?" + security + "&" + network + "#name");
        }
    }
    // The empty string here makes "flow=", a key that is present without a value, unlike the links
    // above, which have no flow key.
    for (const char* flow : {"xtls-rprx-vision", "xtls-rprx-vision-udp443", ""})
        links.push_back(base + "?security=reality&flow=" + flow);
    // Addresses: names, IPv6 in brackets, the catalog address, no port, odd ports, a short id.
    for (const char* rest : {"@vpn.example.com:443", "@[2001:db8::1]:443", "@[2001:db8::1]",
                             "@:443", "@host_with-odd.name-1", "@203.0.113.7:abc", "@203.0.113.7:0",
                             "@203.0.113.7:65535/?type=ws", "@203.0.113.7:443?sni=&pbk=&sid="}) {
        // Each rest starts at the "@" because base already carries a host and port. Ports such as
        // "abc" and 0 must still yield a document, as the test asserts one for every link.
        links.push_back("vless://" + std::string(kUuid) + rest);
    }
    // The id is not a UUID, so a schema that insisted on the UUID form would refuse a document the
    // client can build.
    links.push_back("vless://user1@203.0.113.7:443");
    return links;
}

// Returns ten links covering three spellings: method and password encoded with the host in clear,
// everything in clear with percent escapes, and everything up to the port encoded.
std::vector<std::string> shadowsocks_links() {
    std::vector<std::string> links;
    for (const char* method :
         {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "chacha20-poly1305",
          "xchacha20-ietf-poly1305", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
        // Only "method:secret" is encoded here; the address and the "#ss" name stay outside it.
        links.push_back("ss://" + base64url(std::string(method) + ":secret") +
                        "@198.51.100.2:8388#ss");
    }
    // Passwords are free text: quotes, colons, "@", spaces, non-ASCII, control characters.
    links.push_back("ss://aes-256-gcm:p%40ss%20%22w%3Ard%22%C3%A9%09@[2001:db8::2]:8388");
    // The whole of method, password, host and port is encoded. The password "x@y" brings a second
    // "@", so only splitting at the last one leaves "ss.example.net" as the host.
    links.push_back("ss://" + base64url("aes-128-gcm:x@y@ss.example.net:1") + "#legacy");
    // This link has no host before the port and adds a plugin query, so the address has to come
    // from server_ip and the plugin must not lead to a field the schema refuses.
    links.push_back("ss://" + base64url("aes-128-gcm:pw") + "@:8388/?plugin=obfs-local");
    return links;
}

// Runs both link lists through the real builders and screens each result, so a builder change that
// the schema does not follow fails here, with the link and document in the message.
TEST(ProxySchema, AdmitsEveryXrayDocumentTheClientBuilds) {
    // Both address families are tried, because a link such as "@:443" names no host and the IPv6
    // form must pass the address check as well as the IPv4 one.
    for (const auto& server_ip : {std::optional<std::string_view>("192.0.2.44"),
                                  std::optional<std::string_view>("2001:db8::44")}) {
        for (const auto& link : vless_links()) {
            auto doc = vpn::build_xray_vless_config(link, server_ip);
            // ASSERT rather than EXPECT: the document is dereferenced below, so the test has to
            // stop if the builder returned nothing.
            ASSERT_TRUE(doc) << link;
            // The link parser gets the same link and server_ip as the builder, which gives the
            // expected endpoint. The host and port the screen reads from the document must equal
            // these, not merely be admissible.
            auto parsed = vpn::parse_vless_link(link, server_ip);
            const auto read = read_xray_document(*doc);
            EXPECT_EQ(read.error, std::nullopt) << link << "\n" << *doc;
            EXPECT_EQ(read.endpoint_port, parsed->port) << link;
            EXPECT_EQ(read.endpoint_host, parsed->address) << link;
        }
        for (const auto& link : shadowsocks_links()) {
            auto doc = vpn::build_xray_shadowsocks_config(link, server_ip);
            ASSERT_TRUE(doc) << link;
            const auto read = read_xray_document(*doc);
            EXPECT_EQ(read.error, std::nullopt) << link << "\n" << *doc;
            // No port was passed to the screen, so the document must carry the default one.
            EXPECT_EQ(read.socks_port, names::kSocksPort);
        }
    }
}

// Split tunnelling puts user-supplied application names into the document, so this test varies the
// mode and the names rather than a link.
TEST(ProxySchema, AdmitsEverySingboxDocumentTheClientBuilds) {
    using vpn::SplitMode;
    // Names that are hard to carry through JSON and pattern matching: backslashes, regex
    // metacharacters, spaces, a tab, UTF-8 bytes and a blank. The lengths 255 and 300 lie on
    // either side of the usual Linux limit for a file name.
    const std::vector<std::string> odd = {"firefox",
                                          "/usr/bin/Steam",
                                          "app+x",
                                          "my.tool",
                                          "C:\\Program Files\\x (1).exe",
                                          "a$b^c|d[e]{f}*?",
                                          "name with spaces",
                                          "\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE",
                                          "tab\there",
                                          std::string(255, 'n'),
                                          std::string(300, 'z'),
                                          "  "};
    // Besides the ordinary modes, this covers Off with a name still listed, and Include with only
    // blank and empty names, where nothing usable may be left to match.
    const std::optional<vpn::SplitTunnel> splits[] = {
        std::nullopt,
        vpn::SplitTunnel{SplitMode::Off, {"firefox"}},
        vpn::SplitTunnel{SplitMode::Exclude, {"firefox"}},
        vpn::SplitTunnel{SplitMode::Include, {"curl"}},
        vpn::SplitTunnel{SplitMode::Exclude, odd},
        vpn::SplitTunnel{SplitMode::Include, odd},
        vpn::SplitTunnel{SplitMode::Include, {" ", ""}},
    };
    for (const auto& split : splits) {
        const std::string doc = vpn::build_singbox_config(split);
        EXPECT_EQ(singbox_document_error(doc), std::nullopt) << doc;
    }
}

// Applies `change` to the client's own document and screens the result.
template <typename Change>
Opt xray_refusal(Change change, const char* link = "vless://u@203.0.113.7:443?security=tls") {
    // Starts from a document that is admitted unchanged, so a refusal can only come from the
    // change. The default link asks for TLS because several cases edit tlsSettings; the WebSocket
    // case passes its own link.
    json doc = json::parse(*vpn::build_xray_vless_config(link, std::nullopt));
    change(doc);
    // The library's json type sorts object keys, so the dumped text need not keep the builder's
    // key order, and the screen must not depend on that order.
    return read_xray_document(doc.dump()).error;
}
template <typename Change>
Opt singbox_refusal(Change change) {
    // Without a split tunnel the document has only its basic route rules, and the rule indexes in
    // the cases below count from that.
    json doc = json::parse(vpn::build_singbox_config(std::nullopt));
    change(doc);
    return singbox_document_error(doc.dump());
}

// Each case makes one edit to an admitted document and expects the exact message, including the
// path to the edited field. A refusal for some other reason therefore fails too.
TEST(ProxySchema, RefusesXrayDocumentsTheClientNeverBuilds) {
    // The lambdas capture nothing, so they convert to a plain function pointer and the table needs
    // no type erasure.
    struct Case {
        const char* what;
        void (*change)(json&);
        const char* error;
    };
    // The wording tells the cases apart: "field not allowed" is for a key or array entry outside
    // the schema, "value not allowed" for a known field with the wrong type or content, and "field
    // missing" for a required one. An extra array entry counts as a field, hence "inbounds[1]".
    const Case cases[] = {
        // Root dialling a Unix socket for every connection, in the server address...
        {"unix address",
         [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["address"] = "/run/docker.sock"; },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].address"},
        {"abstract socket",
         [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["address"] = "@xray"; },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].address"},
        {"unix: prefix",
         [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["address"] = "unix:/x"; },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].address"},
        {"padded address",
         [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["address"] = " 1.2.3.4"; },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].address"},
        // ...and in the stream settings, the simplified outbound and the socket options.
        {"stream address",
         [](json& d) { d["outbounds"][0]["streamSettings"]["address"] = "/run/x.sock"; },
         "Xray config field not allowed: outbounds[0].streamSettings.address"},
        {"simplified outbound",
         [](json& d) { d["outbounds"][0]["settings"]["address"] = "/run/x.sock"; },
         "Xray config field not allowed: outbounds[0].settings.address"},
        {"sockopt",
         [](json& d) { d["outbounds"][0]["streamSettings"]["sockopt"] = {{"dialerProxy", "x"}}; },
         "Xray config field not allowed: outbounds[0].streamSettings.sockopt"},
        {"domain socket transport",
         [](json& d) { d["outbounds"][0]["streamSettings"]["network"] = "domainsocket"; },
         "Xray config value not allowed: outbounds[0].streamSettings.network"},
        {"transport settings",
         [](json& d) { d["outbounds"][0]["streamSettings"]["xhttpSettings"] = json::object(); },
         "Xray config field not allowed: outbounds[0].streamSettings.xhttpSettings"},
        // Letting the far end in: VLESS reverse, a second inbound, a listener elsewhere.
        {"vless reverse",
         [](json& d) {
             // The users object lies four levels down, which shows that unknown keys are refused
             // at depth and not just near the top.
             d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["reverse"] = {{"tag", "r"}};
         },
         "Xray config field not allowed: outbounds[0].settings.vnext[0].users[0].reverse"},
        {"reverse section", [](json& d) { d["reverse"] = {{"bridges", json::array()}}; },
         "Xray config field not allowed: reverse"},
        {"second inbound", [](json& d) { d["inbounds"].push_back(d["inbounds"][0]); },
         "Xray config field not allowed: inbounds[1]"},
        {"dokodemo inbound", [](json& d) { d["inbounds"][0]["protocol"] = "dokodemo-door"; },
         "Xray config value not allowed: inbounds[0].protocol"},
        {"fallbacks",
         [](json& d) {
             // Builds the array [{"dest": "/run/x"}]. The message stops at the fallbacks key, so
             // its contents play no part in the refusal.
             d["inbounds"][0]["settings"]["fallbacks"] = json::array({{{"dest", "/run/x"}}});
         },
         "Xray config field not allowed: inbounds[0].settings.fallbacks"},
        {"privileged port", [](json& d) { d["inbounds"][0]["port"] = 80; },
         "Xray config value not allowed: inbounds[0].port"},
        {"port as text", [](json& d) { d["inbounds"][0]["port"] = "10808"; },
         "Xray config value not allowed: inbounds[0].port"},
        {"second outbound", [](json& d) { d["outbounds"].push_back({{"protocol", "freedom"}}); },
         "Xray config field not allowed: outbounds[1]"},
        {"freedom outbound", [](json& d) { d["outbounds"][0]["protocol"] = "freedom"; },
         "Xray config value not allowed: outbounds[0].protocol"},
        // Files, control APIs and assets by relative names.
        {"access log", [](json& d) { d["log"]["access"] = "/etc/cron.d/x"; },
         "Xray config field not allowed: log.access"},
        {"certificates",
         [](json& d) {
             // An empty array is enough, since the key itself is refused whatever it holds.
             d["outbounds"][0]["streamSettings"]["tlsSettings"]["certificates"] = json::array();
         },
         "Xray config field not allowed: outbounds[0].streamSettings.tlsSettings.certificates"},
        {"key log",
         [](json& d) { d["outbounds"][0]["streamSettings"]["tlsSettings"]["masterKeyLog"] = "/x"; },
         "Xray config field not allowed: outbounds[0].streamSettings.tlsSettings.masterKeyLog"},
        {"routing assets", [](json& d) { d["routing"] = {{"rules", json::array()}}; },
         "Xray config field not allowed: routing"},
        {"api", [](json& d) { d["api"] = {{"tag", "api"}}; }, "Xray config field not allowed: api"},
        // Values the builder fixes, and the client side of REALITY only.
        {"flow",
         [](json& d) {
             // The assignment creates the key if the link gave no flow. The field itself is known,
             // so it is the value that is refused.
             d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-direct";
         },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].users[0].flow"},
        {"encryption",
         [](json& d) {
             d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["encryption"] = "aes";
         },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].users[0].encryption"},
        {"reality server key",
         [](json& d) { d["outbounds"][0]["streamSettings"]["tlsSettings"]["privateKey"] = "k"; },
         "Xray config field not allowed: outbounds[0].streamSettings.tlsSettings.privateKey"},
        {"log level", [](json& d) { d["log"]["loglevel"] = "debug"; },
         "Xray config value not allowed: log.loglevel"},
        {"missing settings", [](json& d) { d["outbounds"][0].erase("settings"); },
         "Xray config field missing: outbounds[0].settings"},
        {"missing outbounds", [](json& d) { d.erase("outbounds"); },
         "Xray config field missing: outbounds"},
        {"float port", [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["port"] = 443.0; },
         "Xray config value not allowed: outbounds[0].settings.vnext[0].port"},
        {"no array", [](json& d) { d = json::array(); },
         "Xray config value not allowed: (top level)"},
    };
    // Every case gets a freshly built document, so edits do not add up, and EXPECT lets the rest
    // run after a failure. An admitted document yields nullopt, which does not equal any message.
    for (const auto& c : cases) EXPECT_EQ(xray_refusal(c.change), c.error) << c.what;

    // Paths name keys as written, folded or not.
    EXPECT_EQ(read_xray_document(R"({"Outbounds":[{"StreamSettings":{"NETWORK":"ds"}}]})").error,
              "Xray config field missing: Outbounds[0].protocol");
    // U+212A is the Kelvin sign, which Unicode case folding turns into "k". The key is compared as
    // "kind" but must appear in the message with its original character.
    EXPECT_EQ(xray_refusal([](json& d) { d["outbounds"][0]["\u212Aind"] = 1; }),
              "Xray config field not allowed: outbounds[0].\u212Aind");
    // The transport settings must hold an HTTP path; Shadowsocks keeps its own shape.
    EXPECT_EQ(xray_refusal(
                  [](json& d) { d["outbounds"][0]["streamSettings"]["wsSettings"]["path"] = "ws"; },
                  "vless://u@203.0.113.7:443?type=ws&path=/ws"),
              "Xray config value not allowed: outbounds[0].streamSettings.wsSettings.path");
    // The same document is edited twice below, so the order of the steps matters.
    json ss = json::parse(*vpn::build_xray_shadowsocks_config("ss://aes-128-gcm:p@1.2.3.4:1", {}));
    ss["outbounds"][0]["settings"]["servers"][0]["method"] = "rc4-md5";
    EXPECT_EQ(read_xray_document(ss.dump()).error,
              "Xray config value not allowed: outbounds[0].settings.servers[0].method");
    // Puts the admitted method back first; otherwise the network check below could be answered
    // with the method's refusal.
    ss["outbounds"][0]["settings"]["servers"][0]["method"] = "aes-128-gcm";
    // VLESS links may ask for a WebSocket transport, but a Shadowsocks document may not, so the
    // two protocols cannot share one list of networks.
    ss["outbounds"][0]["streamSettings"]["network"] = "ws";
    EXPECT_EQ(read_xray_document(ss.dump()).error,
              "Xray config value not allowed: outbounds[0].streamSettings.network");
}

// The type lists alone would let some of these through: "mixed" is an allowed inbound type, yet a
// second inbound is still refused by its position.
TEST(ProxySchema, RefusesSingboxDocumentsTheClientNeverBuilds) {
    struct Case {
        const char* what;
        void (*change)(json&);
        const char* error;
    };
    // Positions carry meaning: entry 0 of the outbounds is the local SOCKS hop and entry 0 of the
    // inbounds is the tun. Indexes in the messages refer to the document after the edit.
    const Case cases[] = {
        // A listener on every address, another namespace, a kernel interface.
        {"tun listen", [](json& d) { d["inbounds"][0]["listen"] = "0.0.0.0"; },
         "sing-box config field not allowed: inbounds[0].listen"},
        {"mixed inbound",
         [](json& d) { d["inbounds"].push_back({{"type", "mixed"}, {"listen", "::"}}); },
         "sing-box config field not allowed: inbounds[1]"},
        {"netns", [](json& d) { d["outbounds"][1]["netns"] = "/proc/1/ns/net"; },
         "sing-box config field not allowed: outbounds[1].netns"},
        {"bind interface", [](json& d) { d["outbounds"][1]["bind_interface"] = "eth1"; },
         "sing-box config field not allowed: outbounds[1].bind_interface"},
        {"system stack", [](json& d) { d["inbounds"][0]["stack"] = "system"; },
         "sing-box config value not allowed: inbounds[0].stack"},
        {"auto redirect", [](json& d) { d["inbounds"][0]["auto_redirect"] = true; },
         "sing-box config field not allowed: inbounds[0].auto_redirect"},
        {"interface name", [](json& d) { d["inbounds"][0]["interface_name"] = "eth0"; },
         "sing-box config value not allowed: inbounds[0].interface_name"},
        {"wireguard endpoint",
         [](json& d) { d["endpoints"] = json::array({{{"type", "wireguard"}, {"system", true}}}); },
         "sing-box config field not allowed: endpoints"},
        // Files downloaded and written by root.
        {"remote rule set",
         [](json& d) {
             // Refused at the rule_set key, before the remote type or the path is looked at.
             d["route"]["rule_set"] = json::array({{{"type", "remote"}, {"path", "/etc/x"}}});
         },
         "sing-box config field not allowed: route.rule_set"},
        {"cache file", [](json& d) { d["experimental"] = {{"cache_file", {{"path", "/etc/x"}}}}; },
         "sing-box config field not allowed: experimental"},
        {"log output", [](json& d) { d["log"]["output"] = "/etc/passwd"; },
         "sing-box config field not allowed: log.output"},
        {"hosts server",
         [](json& d) { d["dns"]["servers"][1] = {{"type", "hosts"}, {"path", "/etc/shadow"}}; },
         "sing-box config value not allowed: dns.servers[1].type"},
        // Traffic past the proxy: order, destinations and the mark are the builder's.
        {"swapped outbounds", [](json& d) { std::swap(d["outbounds"][0], d["outbounds"][1]); },
         "sing-box config value not allowed: outbounds[0].type"},
        {"remote socks", [](json& d) { d["outbounds"][0]["server"] = "10.0.0.1"; },
         "sing-box config value not allowed: outbounds[0].server"},
        {"socks port", [](json& d) { d["outbounds"][0]["server_port"] = 1080; },
         "sing-box config value not allowed: outbounds[0].server_port"},
        {"mark", [](json& d) { d["route"]["default_mark"] = 1; },
         "sing-box config value not allowed: route.default_mark"},
        {"inverted private rule", [](json& d) { d["route"]["rules"][1]["invert"] = true; },
         "sing-box config field not allowed: route.rules[1].invert"},
        {"regex",
         [](json& d) {
             // Inserted at index 1, so the first rule stays in place and the others move up. The
             // pattern ".*" matches every process path and would send all traffic direct. The
             // message ends in "[0]" because the key is known here and the entry in its array is
             // what is refused.
             d["route"]["rules"].insert(
                 d["route"]["rules"].begin() + 1,
                 json{{"process_path_regex", {".*"}}, {"outbound", "direct"}});
         },
         "sing-box config value not allowed: route.rules[1].process_path_regex[0]"},
        {"untagged rule", [](json& d) { d["route"]["rules"][1] = {{"outbound", "direct"}}; },
         "sing-box config field missing: route.rules[1].protocol"},
        {"fourth rule",
         [](json& d) {
             // Two copies take the list past three entries. The refusal names index 3 rather than
             // 2, so a third rule still has room and the fourth is the first one too many.
             for (int i = 0; i < 2; ++i) d["route"]["rules"].push_back(d["route"]["rules"][1]);
         },
         "sing-box config field not allowed: route.rules[3]"},
        {"missing tun", [](json& d) { d["inbounds"] = json::array(); },
         "sing-box config field missing: inbounds[0]"},
        {"mtu", [](json& d) { d["inbounds"][0]["mtu"] = 9000; },
         "sing-box config value not allowed: inbounds[0].mtu"},
    };
    for (const auto& c : cases) EXPECT_EQ(singbox_refusal(c.change), c.error) << c.what;
}

// Tests give the daemon another SOCKS port; both documents must name that one.
TEST(ProxySchema, SocksPortIsTheDaemons) {
    // Covers both directions: a document edited to match the daemon's port, then one left on the
    // builder's port while the daemon uses another.
    json xray = json::parse(*vpn::build_xray_vless_config("vless://u@1.2.3.4:443", {}));
    xray["inbounds"][0]["port"] = 20808;
    // The second argument is the port the daemon expects. The edited document is admitted only
    // with it, and the same text without it is refused below.
    EXPECT_EQ(read_xray_document(xray.dump(), 20808).error, std::nullopt);
    EXPECT_EQ(read_xray_document(xray.dump(), 20808).socks_port, 20808);
    EXPECT_EQ(read_xray_document(xray.dump()).error,
              "Xray config value not allowed: inbounds[0].port");
    // Left unedited on purpose: it still names the builder's port, so a screen told 20808 must
    // refuse it. Otherwise sing-box would forward to a port where Xray is not listening.
    const std::string singbox = vpn::build_singbox_config(std::nullopt);
    EXPECT_EQ(singbox_document_error(singbox, 20808),
              "sing-box config value not allowed: outbounds[0].server_port");
}

}  // namespace
}  // namespace corvale::service
