/*
 * Feeds link texts, encoded strings and app lists through the proxy functions and compares the
 * results with fixed expectations. Link parsing is tested first, as whole records or exact error
 * texts, because the Xray builders take the same links and pass parse errors on. App names are
 * then followed from normalization into the sing-box routing rule. Finished documents are compared
 * with stored files byte for byte, or parsed again as JSON where only the structure matters. The
 * tests share no changing state, so they can run in any order.
 */
#include "core/src/proxy/xray.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/text.hpp"

namespace corvale::core::vpn {
namespace {

using nlohmann::json;

// The link tables spell this value out again as literal text, so a change here must be made there
// too, or the expected records stop matching.
constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The file is read in binary mode so that no line ending is translated before the byte comparison.
// A file that cannot be opened is reported by name and reading goes on. The check is an EXPECT
// because ASSERT can only be used in functions that return void.
std::string read_expected(const std::string& name) {
    std::ifstream in(std::string(CORVALE_PROXY_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    // Just one newline is removed: a text ending in two keeps the first, so an extra blank line in
    // a stored file still fails the comparison.
    if (text.ends_with('\n')) text.pop_back();  // editors add one; the builders do not
    return text;
}

// Fields not set here keep the defaults of VlessLink itself. The expected records therefore also
// tie the parser's defaults to those of the struct: changing only one of them breaks the link
// tests.
VlessLink vless(std::string address, std::uint16_t port = 443) {
    VlessLink v;
    v.uuid = std::string(kUuid);
    v.address = std::move(address);
    v.port = port;
    return v;
}

// ---- decoders ----

TEST(ProxyDecoders, Base64VariantsAreStrict) {
    // An empty optional means the text was refused, while an empty string is a successful result.
    // The first row, empty input, depends on that difference.
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YQ", "a"},  // unpadded standard
        {"YWI=", "ab"},
        {"Pz8+Pn4=", "?\?>>~"},  // standard alphabet
        {"Pz8-Pn4=", "?\?>>~"},  // URL-safe, padded
        {"Pz8-Pn4", "?\?>>~"},   // URL-safe, unpadded
        {"w7w=", "\xc3\xbc"},    // multi-byte UTF-8 result
        {"YQ=", std::nullopt},   // padding not canonical
        {"YQ===", std::nullopt},
        {"====", std::nullopt},
        {"YR==", std::nullopt},  // non-zero trailing bits
        {"YWJ=", std::nullopt},
        {"YWJ", std::nullopt},
        {"Y", std::nullopt},         // impossible length
        {"YQ==YQ==", std::nullopt},  // padding in the middle
        {"Y Q=", std::nullopt},      // inner white space
        {"Pz8+Pn4_", std::nullopt},  // alphabets mixed
        {"/w==", std::nullopt},      // decodes to 0xff, not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64_any(c.in), c.out) << c.in;
}

// A "%" without two hex digits after it is kept and reading goes on at the very next character. In
// "%%41" the first "%" stays and the second starts a valid escape, which gives "%A". A "+" is not
// turned into a space.
TEST(ProxyDecoders, PercentDecodingLeavesMalformedEscapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"p%40ss", "p@ss"}, {"%2f%2F", "//"}, {"a+b", "a+b"},   {"%zz", "%zz"},
        {"%4", "%4"},       {"%", "%"},       {"100%", "100%"}, {"%%41", "%A"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// ---- VLESS links ----

TEST(VlessLink, ParsesToRecord) {
    // The server_ip field is the fallback address handed to the parser next to the link. The want
    // record is compared as a whole, so a field the parser fills unexpectedly fails the row as
    // well.
    struct Case {
        std::string_view link;
        std::optional<std::string_view> server_ip;
        VlessLink want;
    };
    // Neither network nor security is set here although the link names "tcp" and "reality",
    // because these equal the defaults. The fragment "#Paris" shows up in no field.
    VlessLink reality = vless("203.0.113.10");
    reality.flow = "xtls-rprx-vision";
    reality.sni = "www.example.com";
    reality.fingerprint = "firefox";
    reality.public_key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    reality.short_id = "6ba85179e30d4fc2";

    VlessLink ws = vless("host.example", 8443);
    ws.network = "ws";
    ws.path = "%2Fws";  // values are not percent-decoded

    // The record must keep these values empty. Replacing an empty fingerprint with "chrome" is
    // left to the document builder, which VlessStreamSettings checks.
    VlessLink empty_security = vless("h");
    empty_security.security = "";
    empty_security.fingerprint = "";
    empty_security.path = "";

    // A pair is split at its first "=", so "serviceName=a=b" yields the value "a=b". Of the two
    // type values the second, "grpc", remains.
    VlessLink later_wins = vless("h");
    later_wins.network = "grpc";
    later_wins.service_name = "a=b";

    // A bad port never rejects a VLESS link, unlike a Shadowsocks link, where the same port texts
    // are errors. The limit is 65535, so "65536" becomes 443, while a leading "+" or leading zeros
    // are accepted. In the bracketed rows, colons inside the brackets must not be taken for the
    // start of a port.
    const Case cases[] = {
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?type=tcp&security=reality"
         "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&fp=firefox&sni=www.example.com"
         "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision#Paris",
         std::nullopt, reality},
        {"vless://"
         "b831381d-6324-4d53-ad4f-8cda48b30811@host.example:8443?type=ws&path=%2Fws#My%20Srv",
         std::nullopt, ws},
        // No query at all: every default.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10", "192.0.2.1",
         vless("203.0.113.10")},
        // Empty host takes the catalog address; without one the address stays empty.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@:443", "192.0.2.1", vless("192.0.2.1")},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@:443", std::nullopt, vless("")},
        // Bad ports fall back to 443.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:abc", std::nullopt, vless("h")},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:65536", std::nullopt, vless("h")},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:", std::nullopt, vless("h")},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:+", std::nullopt, vless("h")},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:-1", std::nullopt, vless("h")},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:+8443", std::nullopt, vless("h", 8443)},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:00080", std::nullopt, vless("h", 80)},
        // A "/" before the query does not hide the port.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:8443/?security=reality", std::nullopt,
         vless("h", 8443)},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:8443/", std::nullopt, vless("h", 8443)},
        // IPv6 keeps its brackets, with and without a port.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::1]:8443", std::nullopt,
         vless("[2001:db8::1]", 8443)},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::1]?type=tcp", std::nullopt,
         vless("[2001:db8::1]")},
        // Present but empty keys give empty values, not defaults.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h?security=&fp=&path=", std::nullopt,
         empty_security},
        // Later duplicates win; pieces without "=" and unknown or wrongly cased keys are skipped.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h?type=ws&type=grpc&junk&Type=x&x=1"
         "&serviceName=a=b",
         std::nullopt, later_wins},
        // A "?" inside the fragment is not a query.
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h#name?type=ws", std::nullopt, vless("h")},
    };
    for (const auto& c : cases) {
        auto got = parse_vless_link(c.link, c.server_ip);
        // ASSERT leaves the test at the first refused link, since the next line needs a value to
        // read. The streamed error text is evaluated only on failure, so error() is not called on
        // a successful result.
        ASSERT_TRUE(got) << c.link << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.link;
    }
}

// The first "@" ends the user part here, whereas Shadowsocks links split at the last one. From
// "a%40b@h@x:1" this leaves "h@x:1", whose port is 1 and whose host keeps the second "@". The
// escape in the first part is not decoded, and the value need not have the form of a UUID.
TEST(VlessLink, UuidIsTakenUnchangedUpToFirstAt) {
    auto got = parse_vless_link("vless://a%40b@h@x:1", std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->uuid, "a%40b");
    EXPECT_EQ(got->address, "h@x");
    EXPECT_EQ(got->port, 1);
}

TEST(VlessLink, Errors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "Invalid VLESS URL format"},
        {"vless:/", "Invalid VLESS URL format"},
        {"VLESS://u@h:443", "Invalid VLESS URL format"},
        {"ss://u@h:443", "Invalid VLESS URL format"},
        {"vless://", "Invalid VLESS URL: no @"},
        {"vless://host:443?type=ws", "Invalid VLESS URL: no @"},
    };
    for (auto [link, message] : cases) {
        // A fallback address is supplied so that no row can fail merely because an address is
        // lacking.
        auto got = parse_vless_link(link, "192.0.2.1");
        ASSERT_FALSE(got) << link;
        EXPECT_EQ(got.error(), CoreError::vpn(std::string(message))) << link;
        // The error stores the bare message; the "VPN error: " prefix appears only in its display
        // text.
        EXPECT_EQ(got.error().display(), "VPN error: " + std::string(message));
    }
}

// ---- Shadowsocks links ----

TEST(ShadowsocksLink, ParsesToRecord) {
    struct Case {
        std::string_view link;
        std::optional<std::string_view> server_ip;
        ShadowsocksLink want;
    };
    // The values are given in member order: method, password, address, port. Reordering the struct
    // would silently swap the strings in this table.
    const ShadowsocksLink base{"aes-256-gcm", "test-pass", "203.0.113.20", 8388};
    // The method ends at the first ":", so "aes-256-gcm:a:b" has the password "a:b". White space
    // around the encoded body is ignored, as the row with a leading blank and a trailing newline
    // shows. Brackets are removed before the host is tested for emptiness, which is why "[]" also
    // takes the fallback address.
    const Case cases[] = {
        // SIP002 with a base64 user part; the plugin query and fragment are dropped.
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz@203.0.113.20:8388/"
         "?plugin=obfs-local%3Bobfs%3Dhttp#Tokyo",
         std::nullopt, base},
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz@203.0.113.20:8388?plugin=v2ray#Tokyo", std::nullopt,
         base},
        // Legacy form: everything base64-encoded.
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNzQDIwMy4wLjExMy4yMDo4Mzg4#Tokyo", std::nullopt, base},
        {"ss:// YWVzLTI1Ni1nY206dGVzdC1wYXNzQDIwMy4wLjExMy4yMDo4Mzg4\n", std::nullopt, base},
        // Clear user part; "%40" in the password is decoded, the last "@" splits.
        {"ss://aes-256-gcm:p%40ss@word@203.0.113.20:8388",
         std::nullopt,
         {"aes-256-gcm", "p@ss@word", "203.0.113.20", 8388}},
        // Percent-decoding that is not UTF-8 keeps the user part as written.
        {"ss://aes-256-gcm:p%FFw@203.0.113.20:8388",
         std::nullopt,
         {"aes-256-gcm", "p%FFw", "203.0.113.20", 8388}},
        // Base64 user parts: padded, unpadded, URL-safe padded and unpadded.
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw==@h:1",
         std::nullopt,
         {"chacha20-ietf-poly1305", "pw", "h", 1}},
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@h:1",
         std::nullopt,
         {"chacha20-ietf-poly1305", "pw", "h", 1}},
        {"ss://YWVzLTEyOC1nY206Pz8-Pn4=@h:1", std::nullopt, {"aes-128-gcm", "?\?>>~", "h", 1}},
        {"ss://YWVzLTEyOC1nY206Pz8-Pn4@h:1", std::nullopt, {"aes-128-gcm", "?\?>>~", "h", 1}},
        // IPv6 loses its brackets; an empty host takes the catalog address.
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz@[2001:db8::1]:8388",
         std::nullopt,
         {"aes-256-gcm", "test-pass", "2001:db8::1", 8388}},
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz@:8388", "203.0.113.20", base},
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz@[]:8388", "203.0.113.20", base},
        {"ss://aes-256-gcm:a:b@h:+65535", std::nullopt, {"aes-256-gcm", "a:b", "h", 65535}},
    };
    for (const auto& c : cases) {
        auto got = parse_shadowsocks_link(c.link, c.server_ip);
        ASSERT_TRUE(got) << c.link << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.link;
    }
}

// A user part containing ":" is accepted as clear text; one without it has to decode as base64 and
// then contain a ":", otherwise the method is missing. A host without any ":" gives "no port",
// while a ":" followed by nothing usable gives "bad port".
TEST(ShadowsocksLink, Errors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ss:/", "Invalid Shadowsocks URL format"},
        {"vless://u@h:1", "Invalid Shadowsocks URL format"},
        {"ss://", "Invalid Shadowsocks URL: no @"},
        {"ss://not*base64@h:1", "Invalid Shadowsocks URL: bad base64"},
        {"ss://YR==@h:1", "Invalid Shadowsocks URL: bad base64"},
        {"ss://not*base64", "Invalid Shadowsocks URL: bad base64"},
        {"ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz", "Invalid Shadowsocks URL: no @"},
        {"ss://YWVzLTI1Ni1nY20@h:1", "Invalid Shadowsocks URL: no method"},
        {"ss://aes-256-gcm:pw@host", "Invalid Shadowsocks URL: no port"},
        {"ss://aes-256-gcm:pw@h:65536", "Invalid Shadowsocks URL: bad port"},
        {"ss://aes-256-gcm:pw@h:", "Invalid Shadowsocks URL: bad port"},
        {"ss://aes-256-gcm:pw@h:+", "Invalid Shadowsocks URL: bad port"},
        {"ss://aes-256-gcm:pw@h:-1", "Invalid Shadowsocks URL: bad port"},
        {"ss://aes-256-gcm:pw@h:8388x", "Invalid Shadowsocks URL: bad port"},
        {"ss://:pw@h:1", "Invalid Shadowsocks URL: missing fields"},
        {"ss://aes-256-gcm:@h:1", "Invalid Shadowsocks URL: missing fields"},
        {"ss://aes-256-gcm:pw@:1", "Invalid Shadowsocks URL: missing fields"},  // no catalog ip
    };
    for (auto [link, message] : cases) {
        // No fallback address is passed, because the last row needs the empty host to stay empty
        // in order to fail.
        auto got = parse_shadowsocks_link(link, std::nullopt);
        ASSERT_FALSE(got) << link;
        EXPECT_EQ(got.error(), CoreError::vpn(std::string(message))) << link;
    }
}

// A missing port means 443 for VLESS but no result for Shadowsocks, because that parser refuses
// the link. Schemes other than these two give no port even when the link spells one out.
TEST(ShareLinkPort, FollowsTheParsers) {
    const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
        {"vless://u@h", 443},
        {"vless://u@h:8443?type=ws", 8443},
        {"vless://no-at", std::nullopt},
        {"vless:/", std::nullopt},
        {"ss://aes-256-gcm:pw@h:8388", 8388},
        {"ss://aes-256-gcm:pw@h", std::nullopt},
        {"ss://", std::nullopt},
        {"trojan://u@h:443", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [link, port] : cases) EXPECT_EQ(share_link_port(link, std::nullopt), port) << link;
}

// ---- split tunnelling ----

TEST(SplitTunnel, NormalizesAppNames) {
    // These lengths bracket the limit: 255 bytes is the longest name kept, and 256 and 300 are
    // dropped whole rather than cut short.
    const std::string long_name(300, 'a');
    const std::string edge_name(255, 'b');
    // Each entry is reduced to the part after its last slash or backslash, and the blanks around
    // that part are removed: "dir/ spaced " becomes "spaced". Of names differing only in ASCII
    // case, the first spelling is kept. The non-ASCII literals are split because a hex escape
    // takes in every hex digit after it, so "\x9c" directly followed by "ber" would absorb the "b"
    // and "e".
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"firefox", "/usr/bin/Steam"}, {"firefox", "Steam"}},
        {{"Firefox", "firefox", "FIREFOX"}, {"Firefox"}},
        {{"  C:\\Program Files\\App.exe ", "dir/ spaced "}, {"App.exe", "spaced"}},
        {{"", "   ", "/usr/bin/", "\t"}, {}},
        {{long_name, std::string(256, 'c'), edge_name}, {edge_name}},
        // Only ASCII letters fold; other bytes must match exactly.
        {{"\xc3\x9c"
          "ber",
          "\xc3\xbc"
          "ber",
          "\xc3\x9c"
          "BER"},
         {"\xc3\x9c"
          "ber",
          "\xc3\xbc"
          "ber"}},
        // Non-breaking spaces count as white space too.
        {{"\xc2\xa0"
          "vlc"
          "\xc2\xa0"},
         {"vlc"}},
    };
    for (const auto& [apps, want] : cases)
        EXPECT_EQ(normalized_apps({SplitMode::Exclude, apps}), want);

    EXPECT_FALSE(split_tunnel_has_apps(std::nullopt));
    EXPECT_FALSE(split_tunnel_has_apps(SplitTunnel{SplitMode::Off, {"firefox"}}));
    // Both entries normalize to nothing, so the list counts as empty although it has two elements.
    EXPECT_FALSE(split_tunnel_has_apps(SplitTunnel{SplitMode::Include, {" ", "/"}}));
    EXPECT_TRUE(split_tunnel_has_apps(SplitTunnel{SplitMode::Include, {"firefox"}}));
    EXPECT_EQ(split_mode_name(SplitMode::Include), "Include");
}

// Returns the split tunnel rule, which sits between the two rules present without one, or a null
// value if there is no such rule. The size test must come before the index, since reading past the
// end of a constant array is undefined.
json singbox_split_rule(const std::optional<SplitTunnel>& split) {
    // The rules are copied into their own object because the parsed document is a temporary that
    // ends with this statement.
    const json rules = json::parse(build_singbox_config(split))["route"]["rules"];
    return rules.size() == 3 ? rules[1] : json();
}

TEST(SingboxConfig, SplitRuleEscapesEveryRegexSpecial) {
    const auto rule =
        singbox_split_rule(SplitTunnel{SplitMode::Exclude, {R"(b.c+d*e?f(g)h|i[j]k{l}m^n$o-p#q)"}});
    ASSERT_TRUE(rule.is_object());
    // The pattern ignores case, requires a path separator before the name and ends at "$", so
    // "b.c" matches neither "xb.c" nor "b.cx" as a file name. The dot is escaped, or "bxc" would
    // match. "-" and "#" have no special meaning here and stay bare.
    EXPECT_EQ(rule["process_path_regex"],
              json::array({R"((?i)[\\/]b\.c\+d\*e\?f\(g\)h\|i\[j\]k\{l\}m\^n\$o-p#q$)"}));
    EXPECT_FALSE(rule.contains("invert"));
}

// Comparing whole texts shows that a split tunnel without effect leaves no trace at all, not even
// an empty rule.
TEST(SingboxConfig, NoRuleWithoutUsableApps) {
    const std::string plain = build_singbox_config(std::nullopt);
    EXPECT_EQ(build_singbox_config(SplitTunnel{SplitMode::Off, {"firefox"}}), plain);
    EXPECT_EQ(build_singbox_config(SplitTunnel{SplitMode::Exclude, {" ", ""}}), plain);
    EXPECT_EQ(build_singbox_config(SplitTunnel{SplitMode::Include, {}}), plain);
}

// ---- whole documents, byte for byte ----

TEST(ProxyDocuments, SingboxExactText) {
    // The third name in the exclude row repeats the first in another case, so the stored file also
    // covers the removal of duplicates.
    const std::pair<std::optional<SplitTunnel>, std::string> cases[] = {
        {std::nullopt, "singbox_plain.json"},
        {SplitTunnel{SplitMode::Exclude, {"firefox", "/usr/bin/Steam", "FireFox"}},
         "singbox_exclude.json"},
        {SplitTunnel{SplitMode::Include, {"app+x", "my.tool"}}, "singbox_include.json"},
    };
    for (const auto& [split, file] : cases)
        EXPECT_EQ(build_singbox_config(split), read_expected(file)) << file;
}

TEST(ProxyDocuments, XrayExactText) {
    struct Case {
        std::string_view link;
        std::optional<std::string_view> server_ip;
        std::string file;
    };
    // In the last link "%22" and "%5C" decode to a quote and a backslash, which both have to be
    // escaped again in the JSON text. The second link has an empty host and so relies on the
    // fallback address.
    const Case cases[] = {
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?type=tcp&security=reality"
         "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&fp=firefox&sni=www.example.com"
         "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision#Paris",
         std::nullopt, "xray_vless_reality.json"},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@:8443?security=none&flow=#Plain",
         "198.51.100.7", "xray_vless_tcp.json"},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@cdn.example.com:443?type=ws&security=tls"
         "&sni=cdn.example.com&path=/ws&host=front.example.com",
         std::nullopt, "xray_vless_ws_tls.json"},
        {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@198.51.100.7:2083?type=grpc&security=tls"
         "&fp=safari&serviceName=tunnel",
         std::nullopt, "xray_vless_grpc.json"},
        {"ss://chacha20-ietf-poly1305:p%22w%5Cd@203.0.113.20:8388#Tokyo", std::nullopt,
         "xray_ss.json"},
    };
    for (const auto& c : cases) {
        // The builder is chosen by the link's prefix because each one refuses the other's scheme.
        auto got = c.link.starts_with("ss://") ? build_xray_shadowsocks_config(c.link, c.server_ip)
                                               : build_xray_vless_config(c.link, c.server_ip);
        ASSERT_TRUE(got) << c.link << ": " << got.error().display();
        EXPECT_EQ(*got, read_expected(c.file)) << c.file;
    }
}

// Variations of the VLESS stream settings, checked structurally.
TEST(ProxyDocuments, VlessStreamSettings) {
    // The query is appended as it stands, so it must be empty or bring its own "?". The return
    // type is deduced as a plain value, so the settings are copied out before the temporary
    // document is destroyed.
    auto stream = [](std::string_view query) {
        const std::string link = "vless://" + std::string(kUuid) + "@h:443" + std::string(query);
        auto text = build_xray_vless_config(link, std::nullopt);
        EXPECT_TRUE(text);
        return json::parse(*text)["outbounds"][0]["streamSettings"];
    };

    // Defaults: REALITY, chrome, empty key and short id, tcp, no transport settings.
    EXPECT_EQ(stream(""), json::parse(R"({"network":"tcp","security":"reality",
        "realitySettings":{"serverName":"","fingerprint":"chrome","publicKey":"","shortId":"",
        "spiderX":""}})"));
    // WebSocket without host: no headers.
    EXPECT_EQ(stream("?security=tls&type=ws&path=/p"), json::parse(R"({"network":"ws",
        "security":"tls","tlsSettings":{"serverName":"","fingerprint":"chrome"},
        "wsSettings":{"path":"/p"}})"));
    // Empty fingerprint falls back to chrome; empty network to tcp.
    EXPECT_EQ(stream("?security=tls&fp=&type="), json::parse(R"({"network":"tcp","security":"tls",
        "tlsSettings":{"serverName":"","fingerprint":"chrome"}})"));
    // Unknown or empty security is "none"; unknown transports get no settings.
    for (auto query : {"?security=none", "?security=", "?security=xtls", "?security=TLS&type=h2"}) {
        // Security names are compared case-sensitively, so "TLS" counts as unknown and must not
        // bring in any TLS settings.
        const auto s = stream(query);
        EXPECT_EQ(s["security"], "none") << query;
        EXPECT_FALSE(s.contains("tlsSettings") || s.contains("realitySettings") ||
                     s.contains("wsSettings") || s.contains("grpcSettings"))
            << query;
    }
    // Values needing JSON escapes survive a round trip.
    const auto escaped = stream("?security=none&type=ws&path=/a\"b\\c&host=x\ty");
    // The value is compared after parsing, so it shows the original characters; how the builder
    // chose to escape them does not matter.
    EXPECT_EQ(escaped["wsSettings"]["path"], "/a\"b\\c");
    EXPECT_EQ(escaped["wsSettings"]["headers"]["Host"], "x\ty");
}

TEST(ProxyDocuments, TopLevelKeyOrder) {
    const std::string sb = build_singbox_config(std::nullopt);
    std::vector<std::size_t> at;
    // Each search text includes the newline and exactly two blanks, so it finds a key at the
    // outermost level only; nested keys are indented further.
    for (auto key :
         {"\n  \"dns\"", "\n  \"inbounds\"", "\n  \"log\"", "\n  \"outbounds\"", "\n  \"route\""})
        at.push_back(sb.find(key));
    // A key that is not found gives npos, the largest possible value. In the middle of the list
    // this breaks the ascending order, and at the end the second condition catches it.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos);

    const auto xr = build_xray_shadowsocks_config("ss://m:p@h:1", std::nullopt);
    ASSERT_TRUE(xr);
    EXPECT_LT(xr->find("\n  \"inbounds\""), xr->find("\n  \"log\""));
    EXPECT_LT(xr->find("\n  \"log\""), xr->find("\n  \"outbounds\""));
}

TEST(ProxyDocuments, BuildersPassParseErrorsThrough) {
    auto v = build_xray_vless_config("vless://nothing", std::nullopt);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), "VPN error: Invalid VLESS URL: no @");
    auto s = build_xray_shadowsocks_config("ss://aes-256-gcm:pw@h:99999", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "VPN error: Invalid Shadowsocks URL: bad port");
    // A VLESS link sent to the Shadowsocks builder is refused, not misread.
    EXPECT_FALSE(build_xray_shadowsocks_config("vless://u@h:1", std::nullopt));
}

// By default the JSON library throws when it writes a string that is not valid UTF-8. The test
// asks only for a valid document and leaves open what takes the place of the 0xff byte.
TEST(ProxyDocuments, NonUtf8LinkValuesDoNotThrow) {
    auto v = build_xray_vless_config("vless://u@h?path=/\xff", std::nullopt);
    ASSERT_TRUE(v);
    EXPECT_TRUE(text::valid_utf8(*v));
}

}  // namespace
}  // namespace corvale::core::vpn
