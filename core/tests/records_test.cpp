// Catalog and configuration records, cache file names and the configuration-item rule.
#include "core/src/catalog/records.hpp"

#include <gtest/gtest.h>

#include "core/src/catalog/cert_cache.hpp"
#include "core/tests/backend_fixture.hpp"

namespace corvale::test {
namespace {

using core::CoreError;
using core::TunnelProtocol;

// A catalog comes either as a bare array or as an object whose "servers" key holds the array;
// other top-level keys such as "total" are passed over. In a record, "country" is the required
// field: a missing "id" is accepted, while a missing country fails the whole list rather than
// dropping that one server.
TEST(ServerListTest, AcceptedShapesAndFailures) {
    struct Case {
        std::string body;
        int count;  // -1: fails
    } cases[] = {
        {R"({"servers": []})", 0},
        {"[]", 0},
        {" [ ] \n", 0},
        {R"({"servers":[{"id":"fr-1","country":"France"}],"total":1})", 1},
        {R"([{"id":"fr-1","country":"France","city":null,"vps_id":null}])", 1},
        {R"({"servers": null})", -1},
        {"{}", -1},
        {R"([{"id":"x"}])", -1},                   // no country
        {R"([{"id":7,"country":"France"}])", -1},  // id must be a string
        {R"([{"country":"France","vps_id":1.5}])", -1},
        {"[] []", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        auto r = core::parse_servers(c.body);
        if (c.count < 0) {
            // ASSERT ends the test here if parsing unexpectedly succeeds, since the next lines
            // read r.error(), which may be read just when there is no value.
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().kind, CoreError::Kind::Network);
            EXPECT_TRUE(r.error().message.starts_with("Failed to parse servers: "))
                << r.error().message;
            // The error kind is Network, yet is_retryable must answer false: the same malformed
            // body would fail again, so the kind alone does not decide whether a request is
            // repeated.
            EXPECT_FALSE(core::is_retryable(r.error())) << r.error().message;
        } else {
            ASSERT_TRUE(r) << c.body << ": " << r.error().message;
            EXPECT_EQ(static_cast<int>(r->size()), c.count) << c.body;
        }
    }
    // Fields left out of a record get defaults: text fields become "", protocol flags false. The
    // JSON key "new" lands in is_new, and -9 shows that vps_id is signed.
    auto one = core::parse_servers(
        R"([{"country":"France","ip":"1.2.3.4","wg":true,"new":true,"vps_id":-9}])");
    ASSERT_TRUE(one);
    const auto& s = one->at(0);
    EXPECT_EQ(s.id, "");
    EXPECT_EQ(s.city, "");
    EXPECT_TRUE(s.supports(TunnelProtocol::WireGuard));
    EXPECT_FALSE(s.supports(TunnelProtocol::Xray));
    EXPECT_TRUE(s.is_new);
    EXPECT_EQ(s.vps_id, -9);
}

// Repeated keys, escapes, error precedence: the result is the whole document's, read in order.
TEST(ServerListTest, DocumentRulesAndErrorPrecedence) {
    // Expected text has the form country/id/city, so "B//" means country B with id and city empty.
    // In the third case the id is first "x" and then null; the later null clears it, which gives
    // "B//" and not "B/x/". In the truncated case the text is 26 characters long, so column 27 in
    // the message is the end of input, one past the last character.
    struct Case {
        std::string body;
        std::string result;  // "country/id/city" of the first server, or the error after the prefix
    } cases[] = {
        {R"([{"country":"A","country":"B"}])", "B//"},  // the last one counts
        {R"([{"country":1,"country":"B"}])", "B//"},
        {R"([{"country":"B","id":"x","id":null}])", "B//"},
        {R"({"servers":[{}],"servers":[{"country":"A"}]})", "A//"},
        {R"({"servers":[{"country":"A"}],"servers":null})",
         "invalid type: map, expected a sequence"},
        {R"([{"country":"Z\u00fcrich \"x\"","city":"São","id":"a\/b"}])", "Zürich \"x\"/a/b/São"},
        {R"([{"country":"A","extra":{"country":1,"x":[1,{"y":2}]},"load":0.5,"vps_id":-0}])",
         "A//"},
        {"\xef\xbb\xbf[{\"country\":\"A\"}]", "A//"},  // byte order mark
        {R"([{"city":7}])", "invalid type: integer, expected a string for key `city`"},
        {R"([{"vps_id":true,"wg":1}])", "invalid type: integer, expected a boolean for key `wg`"},
        {R"([{"country":"A","vps_id":9223372036854775808}])",
         "invalid type: integer, expected a signed integer in range for key `vps_id`"},
        {R"(["x"])", "invalid type: string, expected struct Server"},
        {R"([{"country":"A","wg":1}, 5)",
         "parse error at line 1, column 27: syntax error while parsing array - unexpected end of "
         "input; expected ']'"},  // the syntax error wins over the record's
        {"[{\"country\":\"\xc0\xaf\"}]",
         "parse error at line 1, column 14: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte"},
        {R"([{"country":"A","e":1e400}])", "number overflow parsing '1e400'"},
        {R"([{"country":"A","ip":"\ud83d"}])",
         "parse error at line 1, column 29: syntax error while parsing value - invalid string: "
         "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
    };
    for (const auto& c : cases) {
        auto r = core::parse_servers(c.body);
        // Success and failure are folded into one string so that a single comparison covers both.
        // at(0) throws on an empty list, so a case that parses must contain at least one server.
        // On failure the fixed 25-character prefix is cut off, which keeps the table down to the
        // part that differs.
        std::string got =
            r ? r->at(0).country + "/" + r->at(0).id + "/" + r->at(0).city
              : r.error().message.substr(std::string("Failed to parse servers: ").size());
        EXPECT_EQ(got, c.result) << c.body;
    }
}

// Catalogs are read by a fast one-pass reader that hands anything unusual to the event reader;
// every text must come out exactly as the event reader alone reads it, results and errors alike.
TEST(ServerListTest, FastReaderAgreesWithEventReader) {
    // One record with all thirteen fields set, in the order the cache writes them, so the cases
    // built from it exercise every field at once and not just the few that the shorter cases name.
    const std::string rec = R"({"id":"fr-1","country":"France","city":"Paris","ip":"1.2.3.4",)"
                            R"("premium":true,"ovpn":false,"wg":true,"xray":false,)"
                            R"("shadowsocks":true,"new":false,"flag":"fr","server_type":"vps",)"
                            R"("vps_id":42})";
    // These cases carry no expected value; the event reader supplies it, so a new case needs just
    // its text. The entry with an embedded NUL passes the length 18 explicitly: the JSON is 17
    // characters and the NUL is the last one, which construction from a plain C string would drop.
    const std::string cases[] = {
        "[" + rec + "," + rec + "]",
        R"({"total":2,"servers":[)" + rec + R"(],"meta":{"a":[1,-2.5e3,true,null,"x"]}})",
        " \t\r\n[ " + rec + " ] \n",
        // Unknown keys of every kind, nested deep and wide.
        R"([{"country":"A","x":{"y":[[[{"z":[]}]]],"w":{}},"load":0.35,"n":-0,"big":123456789012345678}])",
        R"([{"country":"A","big":1234567890123456789012345}])",  // past 64 bits: a double
        R"([{"country":"A","e":1e400}])",
        R"([{"country":"A","e":-1e-400}])",
        R"([{"country":"A","e":1.7976931348623157e308}])",
        R"([{"country":"A","vps_id":-9223372036854775808}])",
        R"([{"country":"A","vps_id":-9223372036854775809}])",
        R"([{"country":"A","vps_id":9223372036854775807}])",
        R"([{"country":"A","vps_id":18446744073709551616}])",
        R"([{"country":"A","vps_id":-0}])",
        R"([{"country":"A","vps_id":1e2}])",
        R"([{"country":"A","vps_id":1.0}])",
        R"([{"country":"A","vps_id":"1"}])",
        // Numbers JSON does not allow.
        R"([{"country":"A","n":01}])",
        R"([{"country":"A","n":1.}])",
        R"([{"country":"A","n":.5}])",
        R"([{"country":"A","n":+1}])",
        R"([{"country":"A","n":-}])",
        R"([{"country":"A","n":1e}])",
        R"([{"country":"A","n":0x10}])",
        R"([{"country":"A","n":NaN}])",
        R"([{"country":"A","n":Infinity}])",
        // Literals and structure.
        R"([{"country":"A","wg":tru}])",
        R"([{"country":"A","wg":True}])",
        R"([{"country":"A","wg":nul}])",
        R"([{"country":"A",}])",
        R"([{"country":"A"},])",
        R"([{"country":"A"}] x)",
        R"([{"country":"A"}]])",
        R"([{"country":"A"})",
        R"([{"country" "A"}])",
        R"([{country:"A"}])",
        R"(['A'])",
        "[{\"country\":\"A\"}]\f",
        "[{\"country\":\"A\"}]\v",
        std::string("[{\"country\":\"A\"}]\0", 18),
        "\xef\xbb\xbf[{\"country\":\"A\"}]",
        // Wrong types, missing and repeated fields, null.
        R"([{"country":"A","wg":1}])",
        R"([{"country":"A","premium":"yes"}])",
        R"([{"country":"A","ip":1}])",
        R"([{"country":"A","id":null,"ip":null,"flag":null,"server_type":null,"wg":null,"vps_id":null}])",
        R"([{"country":null}])",
        R"([{"city":"x"}])",
        R"([{"country":"A","country":"B"}])",
        R"([{"country":"A","wg":true,"wg":null}])",
        R"([{"country":1,"country":"B"}])",
        R"([{"country":"A"},{"country":"B","id":[]}])",
        R"({"servers":[{"country":"A"}],"servers":[{"country":"B"}]})",
        R"({"servers":[{"country":"A"}],"servers":null})",
        R"({"servers":null})",
        R"({"servers":{}})",
        R"({"other":[]})",
        R"({"servers":[],"x":01})",
        R"([{"country":"A"},"x"])",
        R"([[]])",
        R"("x")",
        "null",
        "{}",
        "",
        // Keys and strings: escapes, surrogates, control bytes, UTF-8.
        R"([{"c\u006Fu\u006etry":"A","\u0069d":"x"}])",
        R"({"serv\u0065rs":[{"country":"A"}]})",
        R"([{"country":"\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u20ac\ud83d\ude00"}])",
        R"([{"country":"\ud83d"}])",
        R"([{"country":"\ude00"}])",
        R"([{"country":"\ud83d\u0041"}])",
        R"([{"country":"\ud83dx"}])",
        R"([{"country":"\u12"}])",
        R"([{"country":"\u12G4"}])",
        R"([{"country":"\x"}])",
        R"([{"country":"\'"}])",
        "[{\"country\":\"a\tb\"}]",
        "[{\"country\":\"a\nb\"}]",
        "[{\"country\":\"a\x7f\"}]",
        "[{\"country\":\"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80\"}]",
        "[{\"country\":\"\xc0\xaf\"}]",          // overlong
        "[{\"country\":\"\xc1\xbf\"}]",          // overlong
        "[{\"country\":\"\xe0\x80\xaf\"}]",      // overlong
        "[{\"country\":\"\xed\xa0\x80\"}]",      // an encoded surrogate
        "[{\"country\":\"\xf4\x90\x80\x80\"}]",  // past U+10FFFF
        "[{\"country\":\"\xf5\x80\x80\x80\"}]",
        "[{\"country\":\"\x80\"}]",
        "[{\"country\":\"\xc3\"}]",
        "[{\"country\":\"\xe2\x82\"}]",
        "[{\"country\":\"A\",\"x\":\"\xff\"}]",
        "[{\"country\":\"A\"}]\xc3\xa9",
        "[{\"country\":\"A\",\"\xc3\xa9\":1}]",
        "[{\"country\":\"A",
        "[{\"country\":\"A\\",
        "[{\"country\":\"A\\u00",
    };
    using Outcome = std::expected<std::vector<core::Server>, std::string>;
    // Turns either outcome into text, so a mismatch prints readably and a result can be compared
    // with an error. A serialized list starts with "[", so it cannot be mistaken for text that
    // starts with "error: ".
    auto show = [](const Outcome& r) {
        return r ? core::serialize_servers(*r) : "error: " + r.error();
    };
    const std::string prefix = "Failed to parse servers: ";
    for (const auto& text : cases) {
        // Both entry points are checked against the event reader, and its last argument has to
        // match the entry point: false for parse_server_array, true for parse_servers. Mixing them
        // up would compare readers that follow different rules.
        EXPECT_EQ(show(core::parse_server_array(text)),
                  show(core::detail::read_catalog_events(text, false)))
            << text;
        auto r = core::parse_servers(text);
        // parse_servers wraps the reader's message in a CoreError with a prefix, while the event
        // reader returns the bare message. Removing the prefix makes the two comparable. The list
        // is moved out of r, so r must not be read after this.
        Outcome got =
            r ? Outcome(std::move(*r)) : std::unexpected(r.error().message.substr(prefix.size()));
        EXPECT_EQ(show(got), show(core::detail::read_catalog_events(text, true))) << text;
    }
    // A catalog of the size the backend serves reads the same way too.
    std::string big = "{\"servers\":[";
    for (int i = 0; i < 2000; ++i) {
        if (i) big += ',';
        big += R"({"id":"s-)" + std::to_string(i) + R"(","country":"C)" + std::to_string(i % 97) +
               R"(","city":"Ci\u00e9)" + std::to_string(i) + R"(","premium":)" +
               (i % 3 ? "false" : "true") + R"(,"vps_id":)" + std::to_string(i * 7 - 500) + "}";
    }
    big += "]}";
    auto fast = core::parse_servers(big);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->size(), 2000u);
    EXPECT_EQ(*fast, *core::detail::read_catalog_events(big, true));
}

TEST(ServerListTest, CacheLayoutRoundTrips) {
    // The values are positional and follow the member order of Server: id, country, city, ip, then
    // premium, ovpn, wg, xray, shadowsocks and new, then flag, server_type and vps_id. Adding or
    // moving a member shifts them, and two swapped booleans would still compile.
    core::Server a{"fr-1", "France", "Paris", "1.2.3.4", true,  true, false,
                   true,   false,    true,    "fr",      "vps", 42};
    // With just the country set, this server shows how defaults are written: id and city as "",
    // the unset ip, flag, server_type and vps_id as null, and the booleans as false.
    core::Server b;
    b.country = "Peru";
    const std::string text = core::serialize_servers({a, b});
    // The whole text is compared, so key order and the absence of spaces are part of the cache
    // layout. Keys are written even when their value is null.
    EXPECT_EQ(
        text,
        R"([{"id":"fr-1","country":"France","city":"Paris","ip":"1.2.3.4","premium":true,"ovpn":true,)"
        R"("wg":false,"xray":true,"shadowsocks":false,"new":true,"flag":"fr","server_type":"vps","vps_id":42},)"
        R"({"id":"","country":"Peru","city":"","ip":null,"premium":false,"ovpn":false,"wg":false,"xray":false,)"
        R"("shadowsocks":false,"new":false,"flag":null,"server_type":null,"vps_id":null}])");
    // Reading null back gives an unset field and not an empty string or zero; otherwise b would
    // not compare equal.
    EXPECT_EQ(core::parse_server_array(text), (std::vector<core::Server>{a, b}));
    EXPECT_EQ(core::serialize_servers({}), "[]");

    // Strings that need escaping: quotes, a backslash, named and unnamed control characters, and
    // multi-byte text that must pass through unchanged. The slash also ends the \x1f escape, which
    // would otherwise take in any hex digit after it.
    core::Server tricky;
    tricky.id = "q\"b\\s\n\t\x01\x1f/ü€";
    tricky.country = "\b\f\r";
    // The smallest 64-bit value is built by subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal, and the minus sign is applied only afterwards.
    tricky.vps_id = -9223372036854775807LL - 1;
    const std::string written = core::serialize_servers({tricky});
    EXPECT_EQ(core::parse_server_array(written), std::vector<core::Server>{tricky});
    // ordered_json keeps keys in the order read, so dumping gives back the same text when the
    // escaping agrees. The plain json type sorts its keys and would differ for that reason alone.
    EXPECT_EQ(nlohmann::ordered_json::parse(written).dump(),
              written);  // same escaping as a JSON library writes
}

// Unknown keys such as "x" are ignored and a null field counts as absent. Text that is not JSON, a
// field of the wrong type and a top-level array each fail, and these errors must not be retried.
TEST(VpnConfigTest, DecodeAndCacheRecord) {
    auto c =
        core::parse_vpn_config(R"({"conf_file":"[Interface]","ss_url":null,"is_new":true,"x":1})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->conf_file, "[Interface]");
    EXPECT_FALSE(c->ss_url);
    for (const char* bad : {"nope", R"({"conf_file":1})", "[]"}) {
        auto r = core::parse_vpn_config(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("Failed to parse VPN config: "))
            << r.error().message;
        EXPECT_FALSE(core::is_retryable(r.error()));
    }
    // Positional again: conf_file, ovpn_file, vless_url, ss_url, saved_at.
    core::CachedConfig cached{"wg", std::nullopt, "vless://x", std::nullopt, 1700000000};
    EXPECT_EQ(
        core::serialize_cached_config(cached),
        R"({"conf_file":"wg","ovpn_file":null,"vless_url":"vless://x","ss_url":null,"saved_at":1700000000})");
    EXPECT_EQ(core::parse_cached_config(core::serialize_cached_config(cached)), cached);
    // A record without saved_at reads as 0, a value the expiry check treats specially, as
    // ExpiryAndModes shows. The field is unsigned, so -1 has to be rejected rather than wrapped to
    // a huge time.
    EXPECT_EQ(core::parse_cached_config("{}")->saved_at, 0u);
    EXPECT_FALSE(core::parse_cached_config(R"({"saved_at":-1})"));
}

TEST(VpnConfigTest, ConfigurationItemPerProtocol) {
    // Each field holds a different text, so picking the wrong one for a protocol cannot go
    // unnoticed.
    core::VpnConfigResponse full{"wgconf", "ovpnconf", "vless://a", "ss://b", std::nullopt};
    EXPECT_EQ(core::select_config_item(full, TunnelProtocol::WireGuard), "wgconf");
    EXPECT_EQ(core::select_config_item(full, TunnelProtocol::OpenVpn), "ovpnconf");
    EXPECT_EQ(core::select_config_item(full, TunnelProtocol::Xray), "vless://a");
    EXPECT_EQ(core::select_config_item(full, TunnelProtocol::Shadowsocks), "ss://b");

    core::VpnConfigResponse ss_in_vless{std::nullopt, std::nullopt, "ss://c", std::nullopt,
                                        std::nullopt};
    EXPECT_EQ(core::select_config_item(ss_in_vless, TunnelProtocol::Shadowsocks), "ss://c");
    struct Case {
        core::VpnConfigResponse config;
        TunnelProtocol protocol;
        std::string error;
    } missing[] = {
        {{}, TunnelProtocol::WireGuard, "No WireGuard config from API"},
        {{}, TunnelProtocol::OpenVpn, "No OpenVPN config from API"},
        {{}, TunnelProtocol::Xray, "No VLESS URL from API"},
        {{}, TunnelProtocol::Shadowsocks, "No Shadowsocks URL from API"},
        {{std::nullopt, std::nullopt, "vless://x", std::nullopt, std::nullopt},
         TunnelProtocol::Shadowsocks,
         "No Shadowsocks URL from API"},
        {{std::nullopt, std::nullopt, "ss://fine", "SS://upper", std::nullopt},
         TunnelProtocol::Shadowsocks,
         "No Shadowsocks URL from API"},  // ss_url is present, so vless_url is not consulted
    };
    for (const auto& c : missing)
        EXPECT_EQ(core::select_config_item(c.config, c.protocol).error(), CoreError::vpn(c.error))
            << c.error;
}

// Names match in any letter case, in a short or a long form, but are not trimmed: "wg " with its
// trailing space is no protocol.
TEST(ProtocolTest, NamesAndSegments) {
    struct Case {
        const char* text;
        std::optional<TunnelProtocol> protocol;
    } cases[] = {{"wg", TunnelProtocol::WireGuard},
                 {"WireGuard", TunnelProtocol::WireGuard},
                 {"OVPN", TunnelProtocol::OpenVpn},
                 {"openvpn", TunnelProtocol::OpenVpn},
                 {"xray", TunnelProtocol::Xray},
                 {"SS", TunnelProtocol::Shadowsocks},
                 {"shadowsocks", TunnelProtocol::Shadowsocks},
                 {"tcp", std::nullopt},
                 {"", std::nullopt},
                 {"wg ", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(core::parse_tunnel_protocol(c.text), c.protocol) << c.text;
    // The two segments are not interchangeable: for Shadowsocks the premium one is "shadowsocks"
    // and the free one "ss".
    EXPECT_EQ(core::premium_segment(TunnelProtocol::Shadowsocks), "shadowsocks");
    EXPECT_EQ(core::free_segment(TunnelProtocol::Shadowsocks), "ss");
    EXPECT_EQ(core::free_segment(TunnelProtocol::OpenVpn), "ovpn");
}

TEST(CertCacheTest, FileNames) {
    // A name is the protocol, "_", the id with unsuitable characters replaced by "_", and ".json".
    // In "../../etc" the six dots and slashes become six underscores, and with the separator that
    // makes seven, so the id cannot lead out of the directory. The emoji's four bytes count as one
    // character. Its literal is split before "b" because b is a hex digit and would be read as
    // part of \x80.
    struct Case {
        TunnelProtocol protocol;
        std::string id;
        std::string name;
    } cases[] = {
        {TunnelProtocol::WireGuard, "fr/paris 1", "wg_fr_paris_1.json"},
        {TunnelProtocol::Shadowsocks, "de-2", "shadowsocks_de-2.json"},
        {TunnelProtocol::OpenVpn, "../../etc", "ovpn_______etc.json"},
        {TunnelProtocol::Xray, "münchen_٣",
         "xray_münchen_٣.json"},  // non-ASCII letters and digits stay
        {TunnelProtocol::Xray,
         "a\xF0\x9F\x98\x80"
         "b",
         "xray_a_b.json"},  // one "_" per character
        {TunnelProtocol::Xray, "", "xray_.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::CertCache::file_name(c.protocol, c.id), c.name) << c.id;
}

TEST(CertCacheTest, ExpiryAndModes) {
    TempDir dir;
    std::uint64_t now = 1'800'000'000;
    // The settings are a lifetime of 172800 seconds, which is two days, and a clock. The clock
    // captures now by reference, so the test moves time by changing that variable and needs no
    // waiting.
    core::CertCache cache(core::ClientPaths{dir.path}, {172800, [&] { return now; }});
    core::VpnConfigResponse config{"wg-text", std::nullopt, std::nullopt, std::nullopt, true};

    LogCapture logs;
    cache.save_config(TunnelProtocol::WireGuard, "fr 1", config);
    auto file = dir.path / "com.corvale.app/cert_cache/wg_fr_1.json";
    // saved_at comes from the injected clock, not from the system. is_new was true in the response
    // but is not part of the cached record.
    EXPECT_EQ(
        read_file(file),
        R"({"conf_file":"wg-text","ovpn_file":null,"vless_url":null,"ss_url":null,"saved_at":1800000000})");
    // The file and its directory are open to the owner alone, since VPN configurations carry
    // credentials.
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(dir.path / "com.corvale.app/cert_cache"), 0700u);
    EXPECT_TRUE(logs.has(spdlog::level::info, "Cached VPN config: wg/fr 1"));

    // The limit is inclusive: at an age of exactly 172800 the record still loads, and one second
    // later it does not. The expired load also deletes the file, so the checks that follow have to
    // write it again by hand.
    now += 172800;
    ASSERT_TRUE(cache.load_config(TunnelProtocol::WireGuard, "fr 1"));
    EXPECT_TRUE(logs.has(spdlog::level::info, "Loaded cached VPN config: wg/fr 1"));
    now += 1;
    EXPECT_FALSE(cache.load_config(TunnelProtocol::WireGuard, "fr 1"));
    EXPECT_TRUE(logs.has(spdlog::level::info, "Cached VPN config expired: wg/fr 1"));
    EXPECT_FALSE(std::filesystem::exists(file));

    // By plain arithmetic this record would be 1800172801 seconds old, far past the limit, so it
    // loads only because a saved_at of 0 is exempt from expiry.
    write_file(file, R"({"conf_file":"old","saved_at":0})");
    EXPECT_EQ(cache.load_config(TunnelProtocol::WireGuard, "fr 1")->conf_file,
              "old");  // never expires
    // This time lies 99827199 seconds ahead of the clock. Unsigned subtraction would wrap to an
    // enormous age and expire the record, so a future time has to be handled before subtracting.
    write_file(file, R"({"conf_file":"future","saved_at":1900000000})");
    EXPECT_TRUE(cache.load_config(TunnelProtocol::WireGuard, "fr 1"));  // clock behind: age 0
    // A damaged or mistyped cache file behaves like a missing one: the load comes back empty and
    // no error reaches the caller.
    for (const char* bad : {"{", R"({"conf_file":1})", R"({"saved_at":"x"})", "[]"}) {
        write_file(file, bad);
        EXPECT_FALSE(cache.load_config(TunnelProtocol::WireGuard, "fr 1")) << bad;
    }

    // Without a base directory the cache is simply off: saving does not fail and loading finds
    // nothing.
    core::CertCache nowhere(core::ClientPaths{std::nullopt});
    nowhere.save_config(TunnelProtocol::WireGuard, "x", config);
    EXPECT_FALSE(nowhere.load_config(TunnelProtocol::WireGuard, "x"));
    EXPECT_FALSE(nowhere.load_servers());

    // A regular file stands where the application directory should be, so creating the directory
    // fails whatever rights the user running the test has; removed permissions would not stop
    // root. Failed saves show up as warnings, and just their beginnings are compared because the
    // rest can depend on the system.
    write_file(dir.path / "ro/com.corvale.app", "not a directory");
    core::CertCache blocked(core::ClientPaths{dir.path / "ro"});
    blocked.save_config(TunnelProtocol::WireGuard, "x", config);
    EXPECT_TRUE(logs.has_prefix(spdlog::level::warn, "Failed to create cert cache dir: "));
    blocked.save_servers({});
    EXPECT_TRUE(logs.has_prefix(spdlog::level::warn, "Failed to cache server list: "));
}

TEST(CertCacheTest, ServerListCache) {
    TempDir dir;
    core::CertCache cache(core::ClientPaths{dir.path});
    // An absent cache file gives no value, which is distinct from an empty list.
    EXPECT_FALSE(cache.load_servers());
    core::Server s;
    s.id = "fr-1";
    s.country = "France";
    cache.save_servers({s});
    EXPECT_EQ(cache.load_servers(), std::vector<core::Server>{s});
    // The same body is valid for parse_servers, where it means an empty catalog, so the cache must
    // not be read through that more lenient entry point. The list is kept in the application
    // directory itself, outside cert_cache.
    write_file(dir.path / "com.corvale.app/servers_cache.json", R"({"servers":[]})");
    EXPECT_FALSE(cache.load_servers());  // the cache holds a bare array only
}

}  // namespace
}  // namespace corvale::test
