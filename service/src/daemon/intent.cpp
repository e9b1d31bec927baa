/*
 * Stores what the user last asked for as a versioned JSON record and reads it back. Commands are
 * written in the form the socket protocol uses, so its encoder and parser serve the file too. A
 * connect request, its kill switch and its bypass routes form one group of keys, found at the top
 * level for the current intent and again under "last". Reading is all or nothing: one bad part
 * gives an error that names it, not a partly filled intent.
 */
#include "service/src/daemon/intent.hpp"

#include <nlohmann/json.hpp>

#include "common/ipv4.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace {

using nlohmann::json;
constexpr int kIntentVersion = 1;
// Two proxy documents of at most 1 MiB each fit; nothing honest is larger.
constexpr std::size_t kIntentLimit = 4u << 20;

// Encodes a whole request, with a blank token, and keeps just its "command" part, so neither the
// token nor the protocol version enters the record.
json command_json(const ipc::ServiceCommand& command) {
    ipc::ServiceRequest request{ipc::kProtocolVersion, "", command};
    return json::parse(ipc::encode_request_body(request))["command"];
}

// The reverse of command_json: wraps the stored command in a request of the current protocol
// version, so that a command from disk passes the same parser as one from the socket.
std::expected<ipc::ServiceCommand, std::string> command_from(const json& j) {
    json request = {{"version", ipc::kProtocolVersion}, {"command", j}};
    auto parsed = ipc::parse_request(request.dump());
    if (!parsed) return std::unexpected(parsed.error());
    return parsed->command;
}

bool is_connect(const ipc::ServiceCommand& c) {
    return std::holds_alternative<ipc::cmd::ConnectWireGuard>(c) ||
           std::holds_alternative<ipc::cmd::ConnectOpenVpn>(c) ||
           std::holds_alternative<ipc::cmd::ConnectXray>(c);
}

std::expected<ConnectRequest, std::string> parse_request_json(const json& root);

std::expected<Intent, std::string> parse_json(const json& root) {
    if (!root.is_object()) return std::unexpected("not an object");
    auto version = root.find("version");
    // The type is tested before the value is read, since get would throw on a string; 1 passes,
    // while "1", -1 and 1.0 are refused.
    if (version == root.end() || !version->is_number_unsigned() ||
        version->get<unsigned>() != kIntentVersion)
        return std::unexpected("unknown version");
    auto state = root.find("intent");
    if (state == root.end() || !state->is_string()) return std::unexpected("missing intent");
    if (*state != "disconnected" && *state != "connected") return std::unexpected("unknown intent");
    Intent intent;
    // Absent in files written before it existed: they read as before, with no last request.
    if (auto last = root.find("last"); last != root.end() && !last->is_null()) {
        if (!last->is_object()) return std::unexpected("last is not an object");
        auto request = parse_request_json(*last);
        if (!request) return std::unexpected("last: " + request.error());
        intent.last = std::move(*request);
    }
    // "last" has been read by now, so a disconnected intent still carries it. Connect keys at the
    // top level of such a record are not looked at.
    if (*state == "disconnected") return intent;
    auto request = parse_request_json(root);
    if (!request) return std::unexpected(request.error());
    intent.connect = request->connect;
    intent.kill_switch = request->kill_switch;
    intent.bypass = request->bypass;
    // Absent in files written before it existed.
    if (auto resolved = root.find("resolved"); resolved != root.end()) {
        if (!resolved->is_object()) return std::unexpected("resolved is not an object");
        for (const auto& [host, ips] : resolved->items()) {
            if (!ips.is_array()) return std::unexpected("bad resolved entry");
            // The entry is made before its addresses are read, so a host with an empty list keeps
            // its place in the map.
            auto& out = intent.resolved[host];
            for (const auto& ip : ips) {
                // Addresses are checked by parsing but kept as text, the form in which they are
                // written back.
                if (!ip.is_string() || !parse_ipv4(ip.get<std::string>()))
                    return std::unexpected("bad resolved entry");
                out.push_back(ip.get<std::string>());
            }
        }
    }
    return intent;
}

// Takes either the top level of the record or its "last" object, as put_request writes the same
// keys to both.
std::expected<ConnectRequest, std::string> parse_request_json(const json& root) {
    // Ping only fills the field until the stored command is known; each successful return comes
    // after a real connect has replaced it.
    ConnectRequest intent{ipc::cmd::Ping{}, std::nullopt, {}};
    auto connect = root.find("connect");
    if (connect == root.end()) return std::unexpected("missing connect request");
    auto command = command_from(*connect);
    if (!command) return std::unexpected("connect request: " + command.error());
    if (!is_connect(*command)) return std::unexpected("connect request is no connect");
    intent.connect = std::move(*command);

    auto ks = root.find("kill_switch");
    // A missing key and null both mean that no kill switch was requested; put_request writes null.
    if (ks != root.end() && !ks->is_null()) {
        auto c = command_from(*ks);
        if (!c) return std::unexpected("kill switch: " + c.error());
        auto* enable = std::get_if<ipc::cmd::EnableKillSwitch>(&*c);
        if (!enable) return std::unexpected("kill switch is no EnableKillSwitch");
        intent.kill_switch = std::move(*enable);
    }
    auto bypass = root.find("bypass");
    if (bypass != root.end()) {
        if (!bypass->is_array()) return std::unexpected("bypass is not a list");
        for (const auto& b : *bypass) {
            if (!b.is_object() || !b.contains("ip") || !b["ip"].is_string() ||
                !b.contains("gateway") || !b["gateway"].is_string())
                return std::unexpected("bad bypass entry");
            intent.bypass.push_back({b["ip"].get<std::string>(), b["gateway"].get<std::string>()});
        }
    }
    return intent;
}

// Writes the keys that parse_request_json reads; a key renamed in one must be renamed in the
// other.
void put_request(json& root, const ipc::ServiceCommand& connect,
                 const std::optional<ipc::cmd::EnableKillSwitch>& kill_switch,
                 const std::vector<BypassRoute>& routes) {
    root["connect"] = command_json(connect);
    root["kill_switch"] =
        kill_switch ? command_json(ipc::ServiceCommand{*kill_switch}) : json(nullptr);
    json bypass = json::array();
    for (const auto& b : routes) bypass.push_back({{"ip", b.ip}, {"gateway", b.gateway}});
    root["bypass"] = std::move(bypass);
}

}  // namespace

std::string encode_intent(const Intent& intent) {
    json root = {{"version", kIntentVersion},
                 {"intent", intent.connected() ? "connected" : "disconnected"}};
    if (intent.connect) {
        put_request(root, *intent.connect, intent.kill_switch, intent.bypass);
        if (!intent.resolved.empty()) root["resolved"] = intent.resolved;
    }
    if (intent.last) {
        json last = json::object();
        put_request(last, intent.last->connect, intent.last->kill_switch, intent.last->bypass);
        root["last"] = std::move(last);
    }
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<Intent, std::string> parse_intent(std::string_view text) {
    // With exceptions off, malformed text comes back as a discarded value, so callers get an
    // error, not a throw.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return std::unexpected("not JSON");
    return parse_json(root);
}

// Three outcomes to tell apart: an error for a file that cannot be read or parsed, an empty
// optional when the read yields no text, and otherwise the intent.
std::expected<std::optional<Intent>, std::string> load_intent(const std::string& path) {
    auto text = read_private_file(path, kIntentLimit);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Intent>{};
    auto parsed = parse_intent(**text);
    if (!parsed) return std::unexpected(parsed.error());
    return std::optional<Intent>{std::move(*parsed)};
}

std::expected<void, std::string> save_intent(const std::string& path, const Intent& intent) {
    return save_intent_record(path, encode_intent(intent));
}

// Takes text already encoded, so a caller can keep a record from encode_intent and write it later.
// Mode 0600 keeps it to the owner, as it holds whole connect requests.
std::expected<void, std::string> save_intent_record(const std::string& path,
                                                    const std::string& record) {
    return write_file_atomic(path, record, 0600);
}

}  // namespace corvale::service
