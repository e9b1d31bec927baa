/*
 * Translates between the service's typed requests and responses and their JSON text, and frames
 * that text for a byte stream. Outgoing, an encoder builds an ordered JSON object and encode_frame
 * puts its length in front. Incoming, scan_frame looks for a complete frame in the buffered bytes,
 * and decode_request hands its body to parse_request, which goes through parse_strict and
 * parse_command. Malformed input comes back as an error text in std::expected, not as an
 * exception. The name tables tie wire names to variant and enum positions, so table order, type
 * order and the case numbers in parse_command must change together.
 */
#include "common/ipc.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json_type.hpp"

namespace corvale::ipc {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The order is that of the alternatives in ServiceCommand, since command_name indexes this table
// with the variant's index. The case numbers in parse_command are the same positions, so a name
// inserted in the middle shifts both.
constexpr std::array<std::string_view, 15> kVariantNames = {"ConnectWireGuard",
                                                            "ConnectOpenVpn",
                                                            "ConnectXray",
                                                            "Disconnect",
                                                            "GetStatus",
                                                            "AddBypassRoute",
                                                            "AddBypassRoutes",
                                                            "RemoveBypassRoute",
                                                            "EnableKillSwitch",
                                                            "DisableKillSwitch",
                                                            "Ping",
                                                            "GetSettings",
                                                            "SetSettings",
                                                            "ExcludeProcess",
                                                            "ListExcluded"};

// A name's position is the numeric value of its VpnState: to_string indexes with the enum value
// and parse_vpn_state casts the position back.
constexpr std::array<std::string_view, 6> kStateNames = {
    "disconnected", "connecting", "connected", "disconnecting", "error", "reconnecting"};
// Positions are VpnProtocol values, under the same rule as kStateNames.
constexpr std::array<std::string_view, 3> kProtocolNames = {"wireguard", "openvpn", "xray"};

// Thrown out of the parser callback to stop parsing at once, since the callback's bool result can
// only keep or drop a value. It is not a json::exception, so parse_strict catches it separately.
struct DuplicateKey {
    std::string key;
};

// How an unexpected JSON value is named in a type error: scalars with their value.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        // The parser stores non-negative integers as unsigned, so 5 lands here and -5 in the
        // signed case below.
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            // dump adds the quotes and escapes; the replace handler keeps invalid UTF-8 from
            // throwing while an error text is being built.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        default:
            return json_type_name(v);
    }
}

// A number 5 where text belongs gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Parses the body, refusing repeated keys in the request object and in its command object.
std::expected<json, std::string> parse_strict(std::string_view body) {
    // One frame stands for one container that is still open, the innermost at the back of the
    // stack. last_key tells a nested object which field of its parent it is the value of.
    struct Frame {
        bool is_object;
        bool check_duplicates;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> stack;
    auto callback = [&stack](int /*depth*/, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start: {
                // The check is on for the outermost object, when the stack is empty, and for an
                // object that is directly the value of the root's "command". Deeper objects, such
                // as "server" inside the command, are not checked.
                bool check = stack.empty() || (stack.size() == 1 && stack[0].is_object &&
                                               stack[0].last_key == "command");
                stack.push_back({true, check, {}, {}});
                break;
            }
            case json::parse_event_t::array_start:
                // Arrays get a frame too, so that the stack size stays the true depth. With
                // "command": [{...}] the inner object sees two frames and is not taken for the
                // command object.
                stack.push_back({false, false, {}, {}});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case json::parse_event_t::key: {
                if (stack.empty()) break;
                Frame& top = stack.back();
                std::string key = parsed.get<std::string>();
                // insert reports false in second when the key is already in this object's set. The
                // same key in another object does no harm, because the set belongs to the frame.
                if (top.check_duplicates && !top.keys.insert(key).second) {
                    throw DuplicateKey{key};
                }
                // Recorded whether or not duplicates are checked, and before the value's own start
                // event arrives, which is when object_start reads it.
                top.last_key = std::move(key);
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    try {
        // The last two arguments turn parse exceptions on, which the handlers below depend on, and
        // leave comments in the JSON a syntax error.
        return json::parse(body.begin(), body.end(), callback, true, false);
    } catch (const DuplicateKey& dup) {
        return std::unexpected(fmt::format("duplicate field `{}`", dup.key));
    } catch (const json::parse_error& e) {
        // nlohmann reads "[json.exception.parse_error.101] parse error at line L, column C: what";
        // we say "what at line L column C".
        std::string_view text = e.what();
        std::size_t line = 0, column = 0;
        std::string_view what = text;
        if (auto at = text.find("at line "); at != std::string_view::npos) {
            auto rest = text.substr(at + 8);
            auto comma = rest.find(", column ");
            auto colon = rest.find(": ");
            if (comma != std::string_view::npos && colon != std::string_view::npos &&
                comma < colon) {
                line = std::stoul(std::string(rest.substr(0, comma)));
                column = std::stoul(std::string(rest.substr(comma + 9, colon - comma - 9)));
                what = rest.substr(colon + 2);
                // The library ends its message this way when a complete JSON value is followed by
                // more input, as in "{} x".
                if (what.ends_with("expected end of input")) what = "trailing characters";
                return std::unexpected(fmt::format("{} at line {} column {}", what, line, column));
            }
        }
        if (auto colon = text.find(": "); colon != std::string_view::npos)
            what = text.substr(colon + 2);
        return std::unexpected(fmt::format("{} at line 1 column {}", what, e.byte));
    } catch (const json::exception& e) {
        // Reached by library errors other than syntax errors, such as a number too large for a
        // double; their text is passed on unchanged.
        return std::unexpected(std::string(e.what()));
    }
}

// Reads a whole number that must fit T. For u16, 65536 and -1 are both an "invalid value", while
// 1.5 or "80" is an "invalid type". The range is checked at 64 bits before the cast, so a large
// number is refused instead of being cut down.
template <typename T>
std::expected<T, std::string> get_unsigned(const json& v, std::string_view type_name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) {
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
        }
        return static_cast<T>(n);
    }
    // is_number_integer is true for unsigned values as well, but those have returned above, so
    // what the parser leaves for this branch is negative.
    if (v.is_number_integer()) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                           v.get<std::int64_t>(), type_name));
    }
    return std::unexpected(invalid_type(v, type_name));
}

// There is no conversion: a number or null is a type error, not turned into text.
std::expected<std::string, std::string> get_string(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// The first item that is not a string fails the whole list, with an error that names the item's
// value but not its position. An empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> get_string_list(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto s = get_string(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Field readers over an object; "required" ones report a missing key serde-style.
struct Fields {
    // A reference, so the JSON object must outlive the Fields made over it.
    const json& obj;

    // The result points into obj, and nullptr means the key is absent. A key whose value is null
    // is found, so a caller that wants null to count as absent must test for it.
    const json* find(std::string_view key) const {
        auto it = obj.find(std::string(key));
        return it == obj.end() ? nullptr : &*it;
    }

    std::expected<std::string, std::string> string(std::string_view key) const {
        const json* v = find(key);
        if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
        return get_string(*v);
    }
};

// Another user's terminal shows it: short, and no control characters (C0, DEL, C1).
constexpr std::size_t kMaxLabelField = 128;
// Judges raw bytes without decoding. Bytes from 0x80 up pass, apart from the two-byte forms of the
// C1 controls, so accented and non-Latin names are accepted.
bool label_text(std::string_view text) {
    // The limit counts bytes, not characters: 64 two-byte letters fill it, and an empty text
    // passes.
    if (text.size() > kMaxLabelField) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return false;
    }
    return true;
}

// Used for labels in requests and in responses. The three fields are required and each must pass
// label_text; the first that fails decides the error text.
std::expected<ServerLabel, std::string> parse_server_label(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ServerLabel"));
    ServerLabel label;
    Fields f{v};
    // Pairs a JSON key with the member it fills, so the three fields share one check. A member is
    // assigned only once its text has passed.
    for (auto [key, field] : {std::pair{"id", &label.id}, std::pair{"country", &label.country},
                              std::pair{"city", &label.city}}) {
        auto text = f.string(key);
        if (!text) return std::unexpected(text.error());
        if (!label_text(*text))
            return std::unexpected(fmt::format(
                "invalid value: server `{}` longer than {} bytes or with control characters", key,
                kMaxLabelField));
        *field = std::move(*text);
    }
    return label;
}

// With ordered_json, as used here, the keys keep the order in which they are set; the plain json
// type would sort them.
template <typename Json>
Json label_json(const ServerLabel& label) {
    Json j = Json::object();
    j["id"] = label.id;
    j["country"] = label.country;
    j["city"] = label.city;
    return j;
}

// The optional protection fields beside a Connect* command's own.
std::expected<cmd::ConnectProtection, std::string> parse_protection(const Fields& f) {
    // A missing key leaves its member as ConnectProtection initialises it. A key present with null
    // is not treated as missing: it fails the type test, unlike in SetSettings.
    cmd::ConnectProtection p;
    if (const json* server = f.find("server")) {
        auto label = parse_server_label(*server);
        if (!label) return std::unexpected(label.error());
        p.server = std::move(*label);
    }
    if (const json* ks = f.find("kill_switch")) {
        if (!ks->is_boolean()) return std::unexpected(invalid_type(*ks, "a boolean"));
        p.kill_switch = ks->get<bool>();
    }
    if (const json* bypass = f.find("bypass_ips")) {
        auto list = get_string_list(*bypass);
        if (!list) return std::unexpected(list.error());
        p.bypass_ips = std::move(*list);
    }
    if (const json* split = f.find("allow_split_tunnel")) {
        if (!split->is_boolean()) return std::unexpected(invalid_type(*split, "a boolean"));
        p.allow_split_tunnel = split->get<bool>();
    }
    // Both lists go through the same steps, and having both present is not refused here.
    for (auto [key, field] :
         {std::pair{"exclude_apps", &p.exclude_apps}, std::pair{"only_apps", &p.only_apps}}) {
        const json* apps = f.find(key);
        if (!apps) continue;
        auto list = get_string_list(*apps);
        if (!list) return std::unexpected(list.error());
        *field = std::move(*list);
    }
    return p;
}

// The "type" text selects the command, whose fields sit beside it in the same object. Keys that
// the chosen command does not read are ignored, so a misspelt optional field passes unnoticed
// while a misspelt required one is reported as missing.
std::expected<ServiceCommand, std::string> parse_command(const json& obj) {
    if (!obj.is_object())
        return std::unexpected(invalid_type(obj, "internally tagged enum ServiceCommand"));
    Fields f{obj};
    const json* type = f.find("type");
    if (!type) return std::unexpected("missing field `type`");
    if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
    const std::string name = type->get<std::string>();

    // Starts one past the last position, a value no case uses, so an unknown name falls through to
    // default. The comparison is exact, letter case included.
    std::size_t index = kVariantNames.size();
    for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
        if (kVariantNames[i] == name) index = i;
    }
    switch (index) {
        // The required config is read before the protection fields, so when both are wrong the
        // error is about the config.
        case 0: {
            auto config = f.string("config");
            if (!config) return std::unexpected(config.error());
            auto protection = parse_protection(f);
            if (!protection) return std::unexpected(protection.error());
            return cmd::ConnectWireGuard{std::move(*config), std::move(*protection)};
        }
        case 1: {
            auto config = f.string("config");
            if (!config) return std::unexpected(config.error());
            auto protection = parse_protection(f);
            if (!protection) return std::unexpected(protection.error());
            return cmd::ConnectOpenVpn{std::move(*config), std::move(*protection)};
        }
        // Carries two separate configurations, both required; config_json is checked before
        // xray_config_json.
        case 2: {
            auto singbox = f.string("config_json");
            if (!singbox) return std::unexpected(singbox.error());
            auto xray = f.string("xray_config_json");
            if (!xray) return std::unexpected(xray.error());
            auto protection = parse_protection(f);
            if (!protection) return std::unexpected(protection.error());
            return cmd::ConnectXray{std::move(*singbox), std::move(*xray), std::move(*protection)};
        }
        case 3:
            return cmd::Disconnect{};
        case 4:
            return cmd::GetStatus{};
        case 5: {
            auto ip = f.string("ip");
            if (!ip) return std::unexpected(ip.error());
            auto gateway = f.string("gateway");
            if (!gateway) return std::unexpected(gateway.error());
            return cmd::AddBypassRoute{std::move(*ip), std::move(*gateway)};
        }
        case 6: {
            // Read through find because Fields has a required reader for strings only; the
            // missing-field text is therefore written out to match the one Fields::string gives.
            const json* ips = f.find("ips");
            if (!ips) return std::unexpected("missing field `ips`");
            auto list = get_string_list(*ips);
            if (!list) return std::unexpected(list.error());
            auto gateway = f.string("gateway");
            if (!gateway) return std::unexpected(gateway.error());
            return cmd::AddBypassRoutes{std::move(*list), std::move(*gateway)};
        }
        case 7: {
            auto ip = f.string("ip");
            if (!ip) return std::unexpected(ip.error());
            return cmd::RemoveBypassRoute{std::move(*ip)};
        }
        case 8: {
            cmd::EnableKillSwitch ks;
            auto server_ip = f.string("server_ip");
            if (!server_ip) return std::unexpected(server_ip.error());
            ks.server_ip = std::move(*server_ip);
            const json* port = f.find("server_port");
            if (!port) return std::unexpected("missing field `server_port`");
            // Takes 0 to 65535; 70000 gives "invalid value: integer `70000`, expected u16".
            auto p = get_unsigned<std::uint16_t>(*port, "u16");
            if (!p) return std::unexpected(p.error());
            ks.server_port = *p;
            auto iface = f.string("tunnel_interface");
            if (!iface) return std::unexpected(iface.error());
            ks.tunnel_interface = std::move(*iface);
            // From here on the fields are optional, and a missing one keeps what EnableKillSwitch
            // starts with.
            if (const json* bypass = f.find("bypass_ips")) {
                auto list = get_string_list(*bypass);
                if (!list) return std::unexpected(list.error());
                ks.bypass_ips = std::move(*list);
            }
            if (const json* split = f.find("allow_split_tunnel")) {
                if (!split->is_boolean()) return std::unexpected(invalid_type(*split, "a boolean"));
                ks.allow_split_tunnel = split->get<bool>();
            }
            return ks;
        }
        case 9:
            return cmd::DisableKillSwitch{};
        case 10:
            return cmd::Ping{};
        case 11:
            return cmd::GetSettings{};
        // A partial update: a setting that is absent or null stays unset in the command, which is
        // different from false. Only a value of the wrong type is an error, and an object with
        // just "type" gives an update that sets nothing.
        case 12: {
            cmd::SetSettings set;
            for (auto [key, field] : {std::pair{"lockdown", &set.lockdown},
                                      std::pair{"auto_connect", &set.auto_connect},
                                      std::pair{"allow_lan", &set.allow_lan},
                                      std::pair{"kill_switch", &set.kill_switch}}) {
                const json* v = f.find(key);
                if (!v || v->is_null()) continue;
                if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
                *field = v->get<bool>();
            }
            // An empty array still sets the member, to an empty list, so it can be told apart from
            // leaving the addresses out.
            if (const json* list = f.find("api_addresses"); list && !list->is_null()) {
                auto addresses = get_string_list(*list);
                if (!addresses) return std::unexpected(addresses.error());
                set.api_addresses = std::move(*addresses);
            }
            return set;
        }
        case 13: {
            const json* pid = f.find("pid");
            if (!pid) return std::unexpected("missing field `pid`");
            // Accepts the full 32-bit range, 0 included; whether such a process exists is not
            // looked at here.
            auto p = get_unsigned<std::uint32_t>(*pid, "u32");
            if (!p) return std::unexpected(p.error());
            return cmd::ExcludeProcess{*p};
        }
        case 14:
            return cmd::ListExcluded{};
        default: {
            // Builds the list of accepted names from the table, so the message follows the table
            // when a command is added.
            std::string list;
            for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
                list += fmt::format("{}`{}`", i == 0 ? "" : ", ", kVariantNames[i]);
            }
            return std::unexpected(
                fmt::format("unknown variant `{}`, expected one of {}", name, list));
        }
    }
}

// The first four keys are written even when they have no value, as null. The others appear only
// when they hold something, so a reader must take a missing key as unset, false or empty.
ordered_json status_json(const VpnServiceStatus& s) {
    ordered_json j = ordered_json::object();
    j["state"] = to_string(s.state);
    // Both arms are wrapped in ordered_json because the conditional operator needs one common
    // type, and a string view and nullptr have none.
    j["protocol"] = s.protocol ? ordered_json(to_string(*s.protocol)) : ordered_json(nullptr);
    j["connected_since"] =
        s.connected_since ? ordered_json(*s.connected_since) : ordered_json(nullptr);
    j["error_message"] = s.error_message ? ordered_json(*s.error_message) : ordered_json(nullptr);
    if (s.bytes_in) j["bytes_in"] = *s.bytes_in;
    if (s.bytes_out) j["bytes_out"] = *s.bytes_out;
    if (s.reconnect_attempt) j["reconnect_attempt"] = *s.reconnect_attempt;
    if (!s.dns_servers.empty()) j["dns_servers"] = s.dns_servers;
    // Flags are sent only when true; parse_response leaves a flag alone when its key is missing.
    if (s.lockdown_blocking) j["lockdown_blocking"] = true;
    if (s.settings_error) j["settings_error"] = *s.settings_error;
    if (s.lan_blocked) j["lan_blocked"] = true;
    if (s.dns_overridden) j["dns_overridden"] = true;
    if (s.kill_switch) j["kill_switch"] = true;
    if (!s.bypass_routes.empty()) j["bypass_routes"] = s.bypass_routes;
    if (s.server) j["server"] = label_json<ordered_json>(*s.server);
    return j;
}

// The four booleans are written whether true or false, so a reader can tell "off" from "not
// reported"; only settings_error is left out when unset.
ordered_json settings_json(const DaemonSettings& s) {
    ordered_json j = ordered_json::object();
    j["lockdown"] = s.lockdown;
    j["auto_connect"] = s.auto_connect;
    if (s.settings_error) j["settings_error"] = *s.settings_error;
    j["allow_lan"] = s.allow_lan;
    j["kill_switch"] = s.kill_switch;
    return j;
}

std::string dump(const ordered_json& j) {
    // Texts may carry bytes from outside programs; replace invalid UTF-8 rather than fail.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Two layers of result: the outer one fails on a value of the wrong type, the inner one is empty
// when the key is absent or null. An empty string is a value and is kept.
std::expected<std::optional<std::string>, std::string> optional_string(const json& obj,
                                                                       std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    return std::optional<std::string>{it->get<std::string>()};
}

// Works like optional_string for whole numbers: absent or null is empty, while a negative or
// fractional number is an error.
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const json& obj,
                                                                      std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>{};
    auto n = get_unsigned<std::uint64_t>(*it, "u64");
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>{*n};
}

}  // namespace

// Applies the same test as parse_server_label to a label that did not come from JSON, so a caller
// can find out beforehand whether the other side's parser would refuse it.
bool server_label_ok(const ServerLabel& label) {
    return label_text(label.id) && label_text(label.country) && label_text(label.city);
}

// Relies on the enumerators counting up from 0 in the order of kStateNames. The view refers to a
// string literal, so it stays valid for the whole run.
std::string_view to_string(VpnState state) {
    return kStateNames[static_cast<std::size_t>(state)];
}

std::string_view to_string(VpnProtocol protocol) {
    return kProtocolNames[static_cast<std::size_t>(protocol)];
}

// The inverse of to_string. The match is exact, so "Connected" gives nothing.
std::optional<VpnState> parse_vpn_state(std::string_view text) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == text) return static_cast<VpnState>(i);
    }
    return std::nullopt;
}

std::optional<VpnProtocol> parse_vpn_protocol(std::string_view text) {
    for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
        if (kProtocolNames[i] == text) return static_cast<VpnProtocol>(i);
    }
    return std::nullopt;
}

// Gives the same text that encode_request_body writes as "type" and parse_command looks up.
std::string_view command_name(const ServiceCommand& command) {
    return kVariantNames[command.index()];
}

// Gives nullptr for commands that carry no protection fields. Otherwise the pointer leads into the
// command itself and must not be used after the command is destroyed or given another alternative.
const cmd::ConnectProtection* connect_protection(const ServiceCommand& command) {
    return std::visit(
        []<typename T>(const T& v) -> const cmd::ConnectProtection* {
            // Picks out commands by their having a member named protection, so a new connect
            // command with that member is covered without a change here.
            if constexpr (requires { v.protection; }) return &v.protection;
            return nullptr;
        },
        command);
}

// The same lookup for a command that may be changed; writing through the pointer alters the
// command in place.
cmd::ConnectProtection* connect_protection(ServiceCommand& command) {
    return std::visit(
        []<typename T>(T& v) -> cmd::ConnectProtection* {
            if constexpr (requires { v.protection; }) return &v.protection;
            return nullptr;
        },
        command);
}

// Builds the command object first and then sets it under "command", after "version" and "token".
// The keys must be those that parse_command reads, as nothing but matching spelling ties the two
// functions together.
std::string encode_request_body(const ServiceRequest& request) {
    ordered_json c = ordered_json::object();
    c["type"] = command_name(request.command);
    // A command type without a branch below, such as Ping or Disconnect, is sent with "type"
    // alone. The compiler does not complain about a missing branch, so a new command with fields
    // needs its own.
    std::visit(
        [&c]<typename T>(const T& v) {
            if constexpr (std::is_same_v<T, cmd::ConnectWireGuard> ||
                          std::is_same_v<T, cmd::ConnectOpenVpn>) {
                c["config"] = v.config;
            } else if constexpr (std::is_same_v<T, cmd::ConnectXray>) {
                c["config_json"] = v.config_json;
                c["xray_config_json"] = v.xray_config_json;
            } else if constexpr (std::is_same_v<T, cmd::AddBypassRoute>) {
                c["ip"] = v.ip;
                c["gateway"] = v.gateway;
            } else if constexpr (std::is_same_v<T, cmd::AddBypassRoutes>) {
                c["ips"] = v.ips;
                c["gateway"] = v.gateway;
            } else if constexpr (std::is_same_v<T, cmd::RemoveBypassRoute>) {
                c["ip"] = v.ip;
            } else if constexpr (std::is_same_v<T, cmd::SetSettings>) {
                // The tests ask whether a setting was given, not whether it is true: a lockdown of
                // false is sent as false, and an unset one is left out.
                if (v.lockdown) c["lockdown"] = *v.lockdown;
                if (v.auto_connect) c["auto_connect"] = *v.auto_connect;
                if (v.allow_lan) c["allow_lan"] = *v.allow_lan;
                if (v.kill_switch) c["kill_switch"] = *v.kill_switch;
                if (v.api_addresses) c["api_addresses"] = *v.api_addresses;
            } else if constexpr (std::is_same_v<T, cmd::ExcludeProcess>) {
                c["pid"] = v.pid;
            } else if constexpr (std::is_same_v<T, cmd::EnableKillSwitch>) {
                c["server_ip"] = v.server_ip;
                c["server_port"] = v.server_port;
                c["tunnel_interface"] = v.tunnel_interface;
                // Written even when empty or false, unlike the fields of the same names in the
                // connect commands further down.
                c["bypass_ips"] = v.bypass_ips;
                c["allow_split_tunnel"] = v.allow_split_tunnel;
            }
        },
        request.command);
    // Left out when not asked for: a plain connect reads as it always did.
    if (const auto* p = connect_protection(request.command)) {
        // An explicit false or an empty list is left out as well, so the receiver ends up with
        // whatever parse_protection starts from.
        if (p->kill_switch) c["kill_switch"] = true;
        if (!p->bypass_ips.empty()) c["bypass_ips"] = p->bypass_ips;
        if (p->allow_split_tunnel) c["allow_split_tunnel"] = true;
        if (p->server) c["server"] = label_json<ordered_json>(*p->server);
        if (!p->exclude_apps.empty()) c["exclude_apps"] = p->exclude_apps;
        if (!p->only_apps.empty()) c["only_apps"] = p->only_apps;
    }
    ordered_json j = ordered_json::object();
    j["version"] = request.version;
    j["token"] = request.token;
    j["command"] = std::move(c);
    return dump(j);
}

// Only "success" is certain to be present. The other parts are independent of one another and are
// written when set, whatever success says.
std::string encode_response_body(const ServiceResponse& response) {
    ordered_json j = ordered_json::object();
    j["success"] = response.success;
    if (response.status) j["status"] = status_json(*response.status);
    if (response.settings) j["settings"] = settings_json(*response.settings);
    if (response.excluded) {
        // An empty list is sent as [], so "nothing is excluded" differs from a response that
        // carries no list at all.
        ordered_json list = ordered_json::array();
        for (const auto& e : *response.excluded) {
            ordered_json item = ordered_json::object();
            item["pid"] = e.pid;
            item["name"] = e.name;
            list.push_back(std::move(item));
        }
        j["excluded"] = std::move(list);
    }
    if (response.error) j["error"] = *response.error;
    return dump(j);
}

// The same object that a response holds under "status", but on its own, without the "success"
// envelope.
std::string encode_status(const VpnServiceStatus& status) {
    return dump(status_json(status));
}

// Puts the body's length in front as four bytes, lowest first: a body of 300 bytes, 0x12c, begins
// 2c 01 00 00. The length counts the body alone, not the header. The size limit is applied by
// scan_frame on the reading side, not here.
std::string encode_frame(std::string_view body) {
    std::string out;
    out.reserve(kHeaderSize + body.size());
    auto n = static_cast<std::uint32_t>(body.size());
    // Shifting takes the bytes out of the number itself, so the result does not depend on the
    // machine's byte order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(body);
    return out;
}

// Checks version, then token, then command, and returns the first problem found. The version only
// has to be a u32; comparing it with a supported one is left to the caller, as is checking the
// token. Unknown keys at the top level are ignored.
std::expected<ServiceRequest, std::string> parse_request(std::string_view body) {
    auto parsed = parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    const json& root = *parsed;
    if (!root.is_object()) return std::unexpected(invalid_type(root, "struct ServiceRequest"));
    Fields f{root};

    ServiceRequest request;
    const json* version = f.find("version");
    if (!version) return std::unexpected("missing field `version`");
    auto v = get_unsigned<std::uint32_t>(*version, "u32");
    if (!v) return std::unexpected(v.error());
    request.version = *v;

    // A missing token is accepted and reads as an empty one, but a token that is null or a number
    // is a type error.
    if (const json* token = f.find("token")) {
        auto t = get_string(*token);
        if (!t) return std::unexpected(t.error());
        request.token = std::move(*t);
    } else {
        request.token.clear();
    }

    const json* command = f.find("command");
    if (!command) return std::unexpected("missing field `command`");
    auto c = parse_command(*command);
    if (!c) return std::unexpected(c.error());
    request.command = std::move(*c);
    return request;
}

// More lenient than parse_request: repeated keys are not refused, and null counts as absent for
// the optional parts. Only "success" is required at the top level. Any error inside a part fails
// the whole response, so a caller does not get a half-filled one.
std::expected<ServiceResponse, std::string> parse_response(std::string_view body) {
    json root;
    try {
        root = json::parse(body.begin(), body.end());
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!root.is_object()) return std::unexpected(invalid_type(root, "struct ServiceResponse"));
    ServiceResponse r;
    auto success = root.find("success");
    if (success == root.end()) return std::unexpected("missing field `success`");
    if (!success->is_boolean()) return std::unexpected(invalid_type(*success, "a boolean"));
    r.success = success->get<bool>();

    // Read whatever success says, so a response that succeeded may still carry an error text.
    auto error = optional_string(root, "error");
    if (!error) return std::unexpected(error.error());
    r.error = std::move(*error);

    auto status = root.find("status");
    if (status != root.end() && !status->is_null()) {
        if (!status->is_object())
            return std::unexpected(invalid_type(*status, "struct VpnServiceStatus"));
        VpnServiceStatus s;
        // "state" is the one required field of a status. A state this table does not know fails
        // the response, so a new state name has to reach readers before it is sent.
        auto state = status->find("state");
        if (state == status->end()) return std::unexpected("missing field `state`");
        if (!state->is_string()) return std::unexpected(invalid_type(*state, "a string"));
        auto st = parse_vpn_state(state->get<std::string>());
        if (!st)
            return std::unexpected(fmt::format("unknown variant `{}`", state->get<std::string>()));
        s.state = *st;
        auto protocol = optional_string(*status, "protocol");
        if (!protocol) return std::unexpected(protocol.error());
        // The first star gets past the std::expected, the second past the optional; an absent or
        // null protocol leaves the member unset.
        if (*protocol) {
            auto p = parse_vpn_protocol(**protocol);
            if (!p) return std::unexpected(fmt::format("unknown variant `{}`", **protocol));
            s.protocol = *p;
        }
        auto since = optional_string(*status, "connected_since");
        if (!since) return std::unexpected(since.error());
        s.connected_since = std::move(*since);
        auto message = optional_string(*status, "error_message");
        if (!message) return std::unexpected(message.error());
        s.error_message = std::move(*message);
        auto in = optional_u64(*status, "bytes_in");
        if (!in) return std::unexpected(in.error());
        s.bytes_in = *in;
        auto out = optional_u64(*status, "bytes_out");
        if (!out) return std::unexpected(out.error());
        s.bytes_out = *out;
        auto attempt = optional_u64(*status, "reconnect_attempt");
        if (!attempt) return std::unexpected(attempt.error());
        if (*attempt) s.reconnect_attempt = static_cast<std::uint32_t>(**attempt);
        // status_json leaves out empty lists, so a missing key is normal and leaves the list as it
        // was constructed.
        for (auto [key, list] : {std::pair{"dns_servers", &s.dns_servers},
                                 std::pair{"bypass_routes", &s.bypass_routes}}) {
            auto found = status->find(key);
            if (found == status->end() || found->is_null()) continue;
            auto items = get_string_list(*found);
            if (!items) return std::unexpected(items.error());
            *list = std::move(*items);
        }
        if (auto blocking = status->find("lockdown_blocking");
            blocking != status->end() && !blocking->is_null()) {
            if (!blocking->is_boolean())
                return std::unexpected(invalid_type(*blocking, "a boolean"));
            s.lockdown_blocking = blocking->get<bool>();
        }
        // A missing key is the ordinary case for a flag that is off, since status_json writes
        // these only when true.
        for (auto [key, field] : {std::pair{"lan_blocked", &s.lan_blocked},
                                  std::pair{"dns_overridden", &s.dns_overridden},
                                  std::pair{"kill_switch", &s.kill_switch}}) {
            auto v = status->find(key);
            if (v == status->end() || v->is_null()) continue;
            if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
            *field = v->get<bool>();
        }
        auto settings_error = optional_string(*status, "settings_error");
        if (!settings_error) return std::unexpected(settings_error.error());
        s.settings_error = std::move(*settings_error);
        // The label goes through the same length and control character test as in a request, so a
        // status from the other side cannot put control characters into a terminal by way of this
        // field.
        if (auto server = status->find("server"); server != status->end() && !server->is_null()) {
            auto label = parse_server_label(*server);
            if (!label) return std::unexpected(label.error());
            s.server = std::move(*label);
        }
        // Set only after the whole status has parsed; the earlier returns on error leave r behind
        // with it.
        r.status = std::move(s);
    }
    auto settings = root.find("settings");
    if (settings != root.end() && !settings->is_null()) {
        if (!settings->is_object())
            return std::unexpected(invalid_type(*settings, "struct DaemonSettings"));
        DaemonSettings d;
        // These two are required, and null is a type error. The settings read after them may be
        // absent or null.
        for (auto [key, field] :
             {std::pair{"lockdown", &d.lockdown}, std::pair{"auto_connect", &d.auto_connect}}) {
            auto v = settings->find(key);
            if (v == settings->end())
                return std::unexpected(fmt::format("missing field `{}`", key));
            if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
            *field = v->get<bool>();
        }
        auto problem = optional_string(*settings, "settings_error");
        if (!problem) return std::unexpected(problem.error());
        d.settings_error = std::move(*problem);
        // A daemon from before the setting always allowed the local network.
        if (auto lan = settings->find("allow_lan"); lan != settings->end() && !lan->is_null()) {
            if (!lan->is_boolean()) return std::unexpected(invalid_type(*lan, "a boolean"));
            d.allow_lan = lan->get<bool>();
        }
        // Absent or null keeps the value DaemonSettings starts with.
        if (auto ks = settings->find("kill_switch"); ks != settings->end() && !ks->is_null()) {
            if (!ks->is_boolean()) return std::unexpected(invalid_type(*ks, "a boolean"));
            d.kill_switch = ks->get<bool>();
        }
        r.settings = std::move(d);
    }
    auto excluded = root.find("excluded");
    if (excluded != root.end() && !excluded->is_null()) {
        if (!excluded->is_array()) return std::unexpected(invalid_type(*excluded, "a sequence"));
        // Filled separately and then moved in, so an empty array still gives a list that is
        // present but has no entries.
        std::vector<ExcludedEntry> list;
        for (const auto& item : *excluded) {
            if (!item.is_object())
                return std::unexpected(invalid_type(item, "struct ExcludedEntry"));
            auto pid = item.find("pid");
            if (pid == item.end()) return std::unexpected("missing field `pid`");
            auto p = get_unsigned<std::uint32_t>(*pid, "u32");
            if (!p) return std::unexpected(p.error());
            // An entry needs its pid, but a missing or null name becomes an empty string instead
            // of an error.
            auto name = optional_string(item, "name");
            if (!name) return std::unexpected(name.error());
            list.push_back({*p, name->value_or("")});
        }
        r.excluded = std::move(list);
    }
    return r;
}

// Takes the announced length, not the count of bytes received, as the body need not have arrived
// when a frame is refused.
std::string message_too_large(std::uint64_t announced) {
    return fmt::format("Message too large: {} bytes (max {})", announced, kMaxMessageSize);
}

// Looks at the start of the buffer without changing it. The size is judged as soon as the header
// is there, so an oversized frame is refused before its body is waited for. The body in
// FrameComplete is a view into the buffer and lasts only as long as those bytes stay in place.
FrameScan scan_frame(std::string_view buffer) {
    if (buffer.size() < kHeaderSize) return FrameNeedMore{};
    std::uint32_t n = 0;
    // Runs from the highest byte down, undoing encode_frame: for 2c 01 00 00 the value goes 0, 0,
    // 1 and then 0x12c, which is 300. The cast to unsigned char keeps bytes from 0x80 up from
    // being sign-extended.
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
    if (n > kMaxMessageSize) return FrameTooLarge{n};
    // The subtraction cannot wrap, because a buffer shorter than the header has already returned.
    if (buffer.size() - kHeaderSize < n) return FrameNeedMore{};
    // A length of 0 gives a complete frame with an empty body. The second value is the number of
    // bytes to drop from the buffer: 304 for a body of 300. Bytes beyond it belong to the next
    // frame.
    return FrameComplete{buffer.substr(kHeaderSize, n), kHeaderSize + n};
}

// Three outcomes: an empty optional asks for more bytes, an error means an oversized frame or a
// body that did not parse, and a value holds the request with the count of bytes it used. An error
// does not say how many bytes to skip.
std::expected<std::optional<DecodedRequest>, std::string> decode_request(std::string_view buffer) {
    auto scan = scan_frame(buffer);
    if (std::holds_alternative<FrameNeedMore>(scan)) return std::optional<DecodedRequest>{};
    if (auto* big = std::get_if<FrameTooLarge>(&scan))
        return std::unexpected(message_too_large(big->announced));
    // The other two alternatives have returned by now, so std::get finds the one it asks for and
    // does not throw.
    const auto& frame = std::get<FrameComplete>(scan);
    auto request = parse_request(frame.body);
    if (!request) return std::unexpected(request.error());
    return std::optional<DecodedRequest>{DecodedRequest{std::move(*request), frame.consumed}};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Walk the longer text in full so neither the first difference nor a prefix match shows.
    std::size_t n = std::max(a.size(), b.size());
    // The length difference is noted at the start, since missing bytes are read as 0 below:
    // without it, "a" and "a" followed by a zero byte would compare equal.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // XOR is 0 only for equal bytes, and OR keeps any bit once set, so a difference found
        // early survives to the end without leaving the loop. The number of rounds depends on the
        // longer length alone.
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

}  // namespace corvale::ipc
