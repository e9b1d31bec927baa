/*
 * Pins the JSON bodies of requests and responses, the texts of refusals and the length-prefixed
 * frames that carry the bodies. Most tests encode a value, compare the result byte for byte, then
 * parse it back and compare with the value they began with, so a field lost in either direction
 * shows up. Malformed bodies go straight to the parsers, some with the exact refusal expected. The
 * tests share no state, so they can run in any order, but within a test one value is often changed
 * step by step and encoded again.
 */
#include "common/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvale::ipc {
namespace {

// One row of the table below: a request body and the exact text parse_request must refuse it with.
struct ParseCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores only, as GoogleTest demands.
    const char* name;
    std::string body;
    std::string error;  // empty: must parse
};

// Has no state of its own; it only ties the rows to the test body, which runs once per row.
class RequestErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RequestErrors, ReasonText) {
    const auto& c = GetParam();
    auto r = parse_request(c.body);
    if (c.error.empty()) {
        // The streamed text is evaluated only when the expectation fails, so error() is not asked
        // of a request that parsed.
        EXPECT_TRUE(r.has_value()) << r.error();
    } else {
        // Has to be an ASSERT: it leaves the test before error() is read from a result that holds
        // a request.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestErrors,
    ::testing::Values(
        ParseCase{"ping", R"({"version":1,"token":"","command":{"type":"Ping"}})", ""},
        ParseCase{
            "type_last_and_unknown_keys",
            R"({"extra":[1,{"a":1,"a":2}],"command":{"ip":"1.2.3.4","zzz":null,"type":"RemoveBypassRoute"},"version":1})",
            ""},
        ParseCase{"white_space", " \n{ \"version\" : 1 ,\"command\":{\"type\":\"Ping\"} }\r\n\t ",
                  ""},
        ParseCase{
            "missing_server_port",
            R"({"version":1,"command":{"type":"EnableKillSwitch","server_ip":"1.1.1.1","tunnel_interface":"corvale0"}})",
            "missing field `server_port`"},
        ParseCase{"duplicate_version", R"({"version":1,"version":1,"command":{"type":"Ping"}})",
                  "duplicate field `version`"},
        ParseCase{"duplicate_in_command",
                  R"({"version":1,"command":{"type":"Ping","type":"Ping"}})",
                  "duplicate field `type`"},
        ParseCase{"missing_version", R"({"command":{"type":"Ping"}})", "missing field `version`"},
        ParseCase{"missing_command", R"({"version":1})", "missing field `command`"},
        ParseCase{"missing_type", R"({"version":1,"command":{}})", "missing field `type`"},
        ParseCase{"unknown_type", R"({"version":1,"command":{"type":"Reboot"}})",
                  "unknown variant `Reboot`, expected one of `ConnectWireGuard`, `ConnectOpenVpn`, "
                  "`ConnectXray`, `Disconnect`, `GetStatus`, `AddBypassRoute`, `AddBypassRoutes`, "
                  "`RemoveBypassRoute`, `EnableKillSwitch`, `DisableKillSwitch`, `Ping`, "
                  "`GetSettings`, `SetSettings`, `ExcludeProcess`, `ListExcluded`"},
        ParseCase{"settings_not_boolean",
                  R"({"version":1,"command":{"type":"SetSettings","lockdown":"on"}})",
                  "invalid type: string \"on\", expected a boolean"},
        ParseCase{"settings_addresses_not_strings",
                  R"({"version":1,"command":{"type":"SetSettings","api_addresses":[1]}})",
                  "invalid type: integer `1`, expected a string"},
        ParseCase{"null_token", R"({"version":1,"token":null,"command":{"type":"Ping"}})",
                  "invalid type: null, expected a string"},
        ParseCase{"negative_version", R"({"version":-1,"command":{"type":"Ping"}})",
                  "invalid value: integer `-1`, expected u32"},
        ParseCase{"version_too_big", R"({"version":4294967296,"command":{"type":"Ping"}})",
                  "invalid value: integer `4294967296`, expected u32"},
        ParseCase{"float_version", R"({"version":1.5,"command":{"type":"Ping"}})",
                  "invalid type: floating point `1.5`, expected u32"},
        ParseCase{
            "port_too_big",
            R"({"version":1,"command":{"type":"EnableKillSwitch","server_ip":"1.1.1.1","server_port":65536,"tunnel_interface":"x"}})",
            "invalid value: integer `65536`, expected u16"},
        ParseCase{
            "ips_not_list",
            R"({"version":1,"command":{"type":"AddBypassRoutes","ips":"1.1.1.1","gateway":"g"}})",
            "invalid type: string \"1.1.1.1\", expected a sequence"},
        ParseCase{"not_object", R"([1])", "invalid type: sequence, expected struct ServiceRequest"},
        ParseCase{"trailing_data", R"({"version":1,"command":{"type":"Ping"}}x)",
                  "trailing characters at line 1 column 40"},
        ParseCase{"second_value", "{\"version\":1,\"command\":{\"type\":\"Ping\"}}\n{}",
                  "trailing characters at line 2 column 1"},
        ParseCase{
            "empty_body", "",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The wire names of the enums, both ways; the tables behind them are indexed by enumerator.
TEST(Names, EnumsRoundTrip) {
    // Each name is written out beside its enumerator rather than taken from the code, so a name
    // table whose order no longer follows the enum fails here.
    const std::pair<VpnState, std::string_view> states[] = {
        {VpnState::Disconnected, "disconnected"},
        {VpnState::Connecting, "connecting"},
        {VpnState::Connected, "connected"},
        {VpnState::Disconnecting, "disconnecting"},
        {VpnState::Error, "error"},
        {VpnState::Reconnecting, "reconnecting"}};
    for (const auto& [state, name] : states) {
        EXPECT_EQ(to_string(state), name);
        // The parser gives an optional, which is compared as a whole: an unknown name counts as
        // unequal and nothing empty is dereferenced.
        EXPECT_EQ(parse_vpn_state(name), state) << name;
    }
    const std::pair<VpnProtocol, std::string_view> protocols[] = {
        {VpnProtocol::WireGuard, "wireguard"},
        {VpnProtocol::OpenVpn, "openvpn"},
        {VpnProtocol::Xray, "xray"}};
    for (const auto& [protocol, name] : protocols) {
        EXPECT_EQ(to_string(protocol), name);
        EXPECT_EQ(parse_vpn_protocol(name), protocol) << name;
    }
    // Names must match exactly: a capital letter or a trailing space makes them unknown, and no
    // default state or protocol takes their place.
    for (std::string_view unknown : {"", "Connected", "wireguard ", "shadowsocks"}) {
        EXPECT_EQ(parse_vpn_state(unknown), std::nullopt) << unknown;
        EXPECT_EQ(parse_vpn_protocol(unknown), std::nullopt) << unknown;
    }
}

// The type comes after two of the command's own fields here, and the version after the command, so
// the parser cannot depend on the order of keys. A token left out reads as empty, while the table
// above has a null token refused.
TEST(Request, DefaultsAndFields) {
    auto r = parse_request(
        R"({"command":{"tunnel_interface":"corvale0","server_port":443,"type":"EnableKillSwitch","server_ip":"203.0.113.5"},"version":1})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->token, "");
    // std::get throws if the variant holds another command, which fails the test. The reference
    // points into r, which has to outlive it.
    auto& ks = std::get<cmd::EnableKillSwitch>(r->command);
    EXPECT_EQ(ks.server_port, 443);
    EXPECT_TRUE(ks.bypass_ips.empty());
    EXPECT_FALSE(ks.allow_split_tunnel);
}

// The encoder writes version, token, command, and the type first within the command. Parsing
// accepts any order, but these texts hold the written one fixed.
TEST(Request, EncodeRoundTripAndKeyOrder) {
    ServiceRequest req{1, "abc", cmd::AddBypassRoute{"1.2.3.4", "10.0.0.1"}};
    EXPECT_EQ(
        encode_request_body(req),
        R"({"version":1,"token":"abc","command":{"type":"AddBypassRoute","ip":"1.2.3.4","gateway":"10.0.0.1"}})");
    // All five fields are set to something other than their defaults, so both optional ones,
    // bypass_ips and allow_split_tunnel, have to appear in the text.
    ServiceRequest ks{1, "t",
                      cmd::EnableKillSwitch{"1.1.1.1", 51820, "corvale0", {"2.2.2.2"}, true}};
    EXPECT_EQ(
        encode_request_body(ks),
        R"({"version":1,"token":"t","command":{"type":"EnableKillSwitch","server_ip":"1.1.1.1","server_port":51820,"tunnel_interface":"corvale0","bypass_ips":["2.2.2.2"],"allow_split_tunnel":true}})");
    // An empty token is still written, unlike the optional fields of a command, which are left out
    // at their defaults.
    EXPECT_EQ(encode_request_body({1, "", cmd::GetStatus{}}),
              R"({"version":1,"token":"","command":{"type":"GetStatus"}})");
    // A connect's protection is written only when asked for: a plain connect reads as before.
    ServiceRequest plain{1, "t", cmd::ConnectWireGuard{"x"}};
    EXPECT_EQ(encode_request_body(plain),
              R"({"version":1,"token":"t","command":{"type":"ConnectWireGuard","config":"x"}})");
    // The inner braces fill the protection in declaration order: kill_switch, bypass_ips,
    // allow_split_tunnel.
    ServiceRequest guarded{1, "t", cmd::ConnectOpenVpn{"x", {true, {"2.2.2.2"}, true}}};
    EXPECT_EQ(
        encode_request_body(guarded),
        R"({"version":1,"token":"t","command":{"type":"ConnectOpenVpn","config":"x","kill_switch":true,"bypass_ips":["2.2.2.2"],"allow_split_tunnel":true}})");
    // Sets allow_split_tunnel without the kill switch. Its text is not compared; the loop at the
    // end checks that the flag survives on its own.
    ServiceRequest proxy{1, "t", cmd::ConnectXray{"{}", "{}", {false, {}, true}}};
    // The named members must stay in declaration order, as C++ requires; those not named keep
    // their defaults and leave no key in the text. The space in "a b" shows that an app name is
    // not split into words.
    ServiceRequest named{
        1, "t", cmd::ConnectWireGuard{"x", {.bypass_ips = {}, .exclude_apps = {"steam", "a b"}}}};
    EXPECT_EQ(
        encode_request_body(named),
        R"({"version":1,"token":"t","command":{"type":"ConnectWireGuard","config":"x","exclude_apps":["steam","a b"]}})");
    // A single string is not taken for a list of one, and the next case shows that a number in the
    // list is not turned into text. Either one refuses the whole request.
    EXPECT_FALSE(parse_request(
        R"({"version":1,"command":{"type":"ConnectOpenVpn","config":"","exclude_apps":"steam"}})"));
    EXPECT_FALSE(parse_request(
        R"({"version":1,"command":{"type":"ConnectOpenVpn","config":"","exclude_apps":[1]}})"));
    ServiceRequest only{1, "t", cmd::ConnectOpenVpn{"x", {.bypass_ips = {}, .only_apps = {"vlc"}}}};
    EXPECT_EQ(
        encode_request_body(only),
        R"({"version":1,"token":"t","command":{"type":"ConnectOpenVpn","config":"x","only_apps":["vlc"]}})");
    EXPECT_FALSE(parse_request(
        R"({"version":1,"command":{"type":"ConnectWireGuard","config":"","only_apps":[true]}})"));
    // The number 1 does not pass for true: a switch must be a JSON boolean.
    EXPECT_FALSE(parse_request(
        R"({"version":1,"command":{"type":"ConnectXray","config_json":"","xray_config_json":"","kill_switch":1}})"));
    EXPECT_FALSE(parse_request(
        R"({"version":1,"command":{"type":"ConnectWireGuard","config":"","bypass_ips":"1.1.1.1"}})"));
    // Whole requests are compared, so this also proves that every field the encoder left out comes
    // back as its default. For plain, the missing kill_switch has to read as false and the missing
    // lists as empty.
    for (const auto& r : {req, ks, plain, guarded, proxy, named, only}) {
        auto back = parse_request(encode_request_body(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
}

// The catalog entry a connect names comes from any local user and is shown on others'
// terminals: it travels whole, short and without control characters, or the request is refused.
TEST(Request, ServerLabelIsShortPrintableTextOrRefused) {
    ServiceRequest named{
        1, "t",
        cmd::ConnectWireGuard{"x",
                              {false, {}, false, ServerLabel{"ch-1", "Switzerland", "Zürich"}}}};
    const std::string body = encode_request_body(named);
    EXPECT_EQ(
        body,
        R"({"version":1,"token":"t","command":{"type":"ConnectWireGuard","config":"x","server":{"id":"ch-1","country":"Switzerland","city":"Zürich"}}})");
    auto back = parse_request(body);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, named);

    // The text names the field at fault, and the same text covers both length and control
    // characters.
    const std::string refused =
        "invalid value: server `city` longer than 128 bytes or with control characters";
    struct Case {
        const char* name;
        std::string server;
        std::string error;
    } cases[] = {
        {"escape", R"({"id":"1","country":"x","city":"\u001b[2J"})", refused},
        {"newline", R"({"id":"1","country":"x","city":"a\nb"})", refused},
        {"c1 control",
         "{\"id\":\"1\",\"country\":\"x\",\"city\":\"a\xc2\x9b"
         "b\"}",
         refused},
        {"delete", R"({"id":"1","country":"x","city":"\u007f"})", refused},
        {"long", R"({"id":"1","country":"x","city":")" + std::string(129, 'a') + "\"}", refused},
        {"longest", R"({"id":"1","country":"x","city":")" + std::string(128, 'a') + "\"}", ""},
        {"missing field", R"({"id":"1","country":"x"})", "missing field `city`"},
        {"not a string", R"({"id":1,"country":"x","city":"y"})",
         "invalid type: integer `1`, expected a string"},
        {"not an object", R"("ch-1")",
         "invalid type: string \"ch-1\", expected struct ServerLabel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The label is the last key, so the two closing braces end the command and then the
        // request.
        auto r = parse_request(
            R"({"version":1,"command":{"type":"ConnectOpenVpn","config":"x","server":)" + c.server +
            "}}");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // The check called directly, without JSON around it: a tab counts as a control character,
    // while an empty field and letters outside ASCII are allowed.
    EXPECT_FALSE(server_label_ok({"1", "x", "a\tb"}));
    EXPECT_TRUE(server_label_ok({"1", "", "Zürich"}));

    // The status carries it back the same way.
    VpnServiceStatus s;
    s.state = VpnState::Connected;
    s.server = ServerLabel{"ch-1", "Switzerland", "Zürich"};
    const std::string status = encode_response_body(ServiceResponse::with_status(s));
    EXPECT_THAT(status, ::testing::HasSubstr(
                            R"("server":{"id":"ch-1","country":"Switzerland","city":"Zürich"})"));
    EXPECT_EQ(parse_response(status)->status, s);
    // The reply parser applies the same rule, here to a bell character in the country, so a client
    // does not depend on the daemon having checked the label.
    EXPECT_FALSE(parse_response(
        R"({"success":true,"status":{"state":"connected","server":{"id":"1","country":"\u0007","city":""}}})"));
}

TEST(Request, SettingsCarryOnlyTheFieldsGiven) {
    // The two nullopt members write no key, but the empty address list does: it is a value given,
    // written as [], and must stay distinct from no list at all. The text has kill_switch before
    // api_addresses, although the members are filled the other way round.
    ServiceRequest set{
        1, "t",
        cmd::SetSettings{true, std::nullopt, std::vector<std::string>{}, std::nullopt, true}};
    EXPECT_EQ(
        encode_request_body(set),
        R"({"version":1,"token":"t","command":{"type":"SetSettings","lockdown":true,"kill_switch":true,"api_addresses":[]}})");
    EXPECT_EQ(parse_request(encode_request_body(set)), set);
    // A null setting reads as not given, so the result equals a SetSettings with nothing set
    // instead of one that turns lockdown off.
    auto empty = parse_request(R"({"version":1,"command":{"type":"SetSettings","lockdown":null}})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->command, ServiceCommand{cmd::SetSettings{}});
    EXPECT_EQ(encode_request_body({1, "", cmd::GetSettings{}}),
              R"({"version":1,"token":"","command":{"type":"GetSettings"}})");
}

TEST(Request, ExclusionCommands) {
    ServiceRequest exclude{1, "t", cmd::ExcludeProcess{4242}};
    EXPECT_EQ(encode_request_body(exclude),
              R"({"version":1,"token":"t","command":{"type":"ExcludeProcess","pid":4242}})");
    EXPECT_EQ(parse_request(encode_request_body(exclude)), exclude);
    EXPECT_EQ(encode_request_body({1, "", cmd::ListExcluded{}}),
              R"({"version":1,"token":"","command":{"type":"ListExcluded"}})");
    // In turn: no pid, a negative one, one written as a string, and 2^32, which must be refused
    // rather than wrap round to 0.
    for (const char* bad :
         {R"({"version":1,"command":{"type":"ExcludeProcess"}})",
          R"({"version":1,"command":{"type":"ExcludeProcess","pid":-1}})",
          R"({"version":1,"command":{"type":"ExcludeProcess","pid":"12"}})",
          R"({"version":1,"command":{"type":"ExcludeProcess","pid":4294967296}})"})
        EXPECT_FALSE(parse_request(bad)) << bad;

    auto list = ServiceResponse::ok();
    // The quotes in the second name must be escaped in the reply, or they would end the JSON
    // string early.
    list.excluded = std::vector<ExcludedEntry>{{12, "curl"}, {13, "a \"b\""}};
    EXPECT_EQ(
        encode_response_body(list),
        R"({"success":true,"excluded":[{"pid":12,"name":"curl"},{"pid":13,"name":"a \"b\""}]})");
    EXPECT_EQ(parse_response(encode_response_body(list)), list);
    // Empties the list but leaves the optional set, so the reply still has the key, as []. That is
    // how "nothing excluded" differs from a reply that carries no list.
    list.excluded->clear();
    EXPECT_EQ(encode_response_body(list), R"({"success":true,"excluded":[]})");
    EXPECT_EQ(parse_response(encode_response_body(list)), list);
    // An entry without its pid refuses the whole reply; it is not skipped.
    EXPECT_FALSE(parse_response(R"({"success":true,"excluded":[{"name":"x"}]})"));
}

TEST(Response, SettingsAndLockdownFields) {
    // The third member, left unset, is the settings error: it writes no key, whereas the four
    // switches are written even when false.
    auto reply = ServiceResponse::with_settings({true, false, std::nullopt, true, false});
    EXPECT_EQ(
        encode_response_body(reply),
        R"({"success":true,"settings":{"lockdown":true,"auto_connect":false,"allow_lan":true,"kill_switch":false}})");
    reply.settings->kill_switch = true;
    EXPECT_EQ(parse_response(encode_response_body(reply)), reply);
    EXPECT_EQ(parse_response(encode_response_body(reply)), reply);
    reply.settings->allow_lan = false;
    EXPECT_EQ(parse_response(encode_response_body(reply)), reply);
    // A daemon from before the local-network setting allowed it.
    EXPECT_TRUE(
        parse_response(R"({"success":true,"settings":{"lockdown":true,"auto_connect":false}})")
            ->settings->allow_lan);
    reply.settings->settings_error = "owned by uid 1000";
    EXPECT_EQ(parse_response(encode_response_body(reply)), reply);
    // auto_connect has no default, unlike allow_lan above: a reply without it is refused.
    EXPECT_FALSE(parse_response(R"({"success":true,"settings":{"lockdown":true}})"));
    EXPECT_FALSE(
        parse_response(R"({"success":true,"settings":{"lockdown":1,"auto_connect":false}})"));

    VpnServiceStatus s;
    // A status writes the lockdown key only once the flag is set, so a default one must not
    // mention it at all.
    EXPECT_THAT(encode_status(s), ::testing::Not(::testing::HasSubstr("lockdown")));
    s.lockdown_blocking = true;
    s.settings_error = "not JSON";
    // The protocol, connected_since and error_message keys stay in the text as null when unset,
    // while the lockdown and settings error keys exist only when they have something to say.
    EXPECT_EQ(
        encode_status(s),
        R"({"state":"disconnected","protocol":null,"connected_since":null,"error_message":null,"lockdown_blocking":true,"settings_error":"not JSON"})");
    EXPECT_EQ(parse_response(encode_response_body(ServiceResponse::with_status(s)))->status, s);
    s.lan_blocked = true;
    EXPECT_THAT(encode_status(s), ::testing::HasSubstr(R"("lan_blocked":true)"));
    EXPECT_EQ(parse_response(encode_response_body(ServiceResponse::with_status(s)))->status, s);
}

TEST(Response, ExactBytes) {
    EXPECT_EQ(encode_response_body(ServiceResponse::ok()), R"({"success":true})");
    EXPECT_EQ(encode_response_body(ServiceResponse::failure("Authentication failed")),
              R"({"success":false,"error":"Authentication failed"})");
    EXPECT_EQ(
        encode_response_body(ServiceResponse::with_status({})),
        R"({"success":true,"status":{"state":"disconnected","protocol":null,"connected_since":null,"error_message":null}})");
    // Filled by position, so the values follow the declaration order of the struct: a member added
    // in the middle shifts all that come after it. The byte counts 10 and 20 differ so that
    // swapped fields would show.
    VpnServiceStatus s{VpnState::Connected,
                       VpnProtocol::WireGuard,
                       "2025-01-31T08:05:09.123+00:00",
                       std::nullopt,
                       10,
                       20,
                       {},
                       std::nullopt,
                       false,
                       std::nullopt};
    EXPECT_EQ(
        encode_response_body(ServiceResponse::with_status(s)),
        R"({"success":true,"status":{"state":"connected","protocol":"wireguard","connected_since":"2025-01-31T08:05:09.123+00:00","error_message":null,"bytes_in":10,"bytes_out":20}})");
    auto back = parse_response(encode_response_body(ServiceResponse::with_status(s)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, s);

    s.state = VpnState::Reconnecting;
    s.reconnect_attempt = 4;
    const std::string again = encode_response_body(ServiceResponse::with_status(s));
    EXPECT_THAT(again, ::testing::HasSubstr(R"("state":"reconnecting")"));
    // The closing brace is part of the match: it holds reconnect_attempt as the last key, directly
    // behind bytes_out, with nothing written for the empty lists between them.
    EXPECT_THAT(again, ::testing::HasSubstr(R"("bytes_out":20,"reconnect_attempt":4})"));
    EXPECT_EQ(parse_response(again)->status, s);
}

TEST(Response, DnsServersOnlyWhenThereAreSome) {
    VpnServiceStatus s{VpnState::Connected,
                       VpnProtocol::OpenVpn,
                       "2025-01-31T08:05:09+00:00",
                       std::nullopt,
                       10,
                       20,
                       {"10.8.0.1", "fd00::53"},
                       std::nullopt,
                       false,
                       std::nullopt};
    // Kept for later: s is changed below, while this text still stands for the status as it was
    // first filled.
    const std::string body = encode_response_body(ServiceResponse::with_status(s));
    EXPECT_EQ(
        body,
        R"({"success":true,"status":{"state":"connected","protocol":"openvpn","connected_since":"2025-01-31T08:05:09+00:00","error_message":null,"bytes_in":10,"bytes_out":20,"dns_servers":["10.8.0.1","fd00::53"]}})");
    // Like the addresses kept outside the tunnel.
    s.bypass_routes = {"198.51.100.7"};
    EXPECT_THAT(encode_response_body(ServiceResponse::with_status(s)),
                ::testing::HasSubstr(R"("bypass_routes":["198.51.100.7"])"));
    EXPECT_EQ(parse_response(encode_response_body(ServiceResponse::with_status(s)))->status, s);
    // Brings s back to what `body` was encoded from, so that the comparison below holds.
    s.bypass_routes.clear();
    auto back = parse_response(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, s);

    // A daemon without the key, or with null, reads as no servers; a wrong type is refused.
    auto old = parse_response(
        R"({"success":true,"status":{"state":"connected","protocol":null,"connected_since":null,"error_message":null}})");
    // Two things must hold before the next line may look inside: the reply parsed, and it carries
    // a status.
    ASSERT_TRUE(old && old->status);
    EXPECT_TRUE(old->status->dns_servers.empty());
    EXPECT_TRUE(
        parse_response(R"({"success":true,"status":{"state":"connected","dns_servers":null}})"));
    EXPECT_FALSE(parse_response(
        R"({"success":true,"status":{"state":"connected","dns_servers":"10.8.0.1"}})"));
    EXPECT_FALSE(
        parse_response(R"({"success":true,"status":{"state":"connected","dns_servers":[1]}})"));
}

TEST(Frame, ScanAndDecode) {
    std::string body = R"({"version":1,"command":{"type":"Ping"}})";
    std::string two = encode_frame(body) + encode_frame(body);
    // The result has two layers: the outer one fails on a bad frame, the inner one is empty while
    // the frame is incomplete. Both are tested before use.
    auto first = decode_request(two);
    ASSERT_TRUE(first && *first);
    // Four bytes of length and the 39 of the body make 43, which is where the second frame starts.
    // A caller has to advance by this count to read the frames of one buffer in turn.
    EXPECT_EQ((*first)->consumed, 4 + body.size());
    auto second = decode_request(std::string_view(two).substr((*first)->consumed));
    ASSERT_TRUE(second && *second);

    // Fewer than four bytes do not hold a whole length yet. The next case has its length, 5 with
    // the lowest byte first, but only two bytes of body. The strings there are built with an
    // explicit size because a plain literal would end at its first zero byte.
    EXPECT_TRUE(std::holds_alternative<FrameNeedMore>(scan_frame("\x01\x00")));
    EXPECT_TRUE(
        std::holds_alternative<FrameNeedMore>(scan_frame(std::string("\x05\x00\x00\x00{}", 6))));
    // 1048576 passes the length check, 1048577 does not.
    EXPECT_TRUE(
        std::holds_alternative<FrameNeedMore>(scan_frame(std::string("\x00\x00\x10\x00", 4))));
    // The bytes 01 00 10 00 read as 0x100001, one over the limit. Only the four length bytes are
    // given, so the refusal has to come from them alone, before any body is waited for.
    auto big = decode_request(std::string("\x01\x00\x10\x00", 4));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Message too large: 1048577 bytes (max 1048576)");
}

// "abcde" begins with "abcd", so comparing just the common length would wrongly call them equal;
// the empty string against "a" is the same trap with nothing in common. "abce" differs in its last
// byte only, so the comparison has to reach the end.
TEST(Token, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abcd", "abcd"));
    EXPECT_FALSE(constant_time_equal("abcd", "abce"));
    EXPECT_FALSE(constant_time_equal("abcd", "abcde"));
    EXPECT_FALSE(constant_time_equal("", "a"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace corvale::ipc
