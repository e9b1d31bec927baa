#include "core/src/vpn/records.hpp"

#include "core/src/http.hpp"
#include "core/src/json_decode.hpp"

namespace corvale::core {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::expected<Server, std::string> decode_server(const json& v) {
    Server s;
    json_decode::Reader rd(v, "struct Server");
    std::optional<std::string> id, country, city;
    std::optional<bool> premium, ovpn, wg, xray, ss, is_new;
    rd.opt_string("id", id)
        .opt_string("country", country)
        .opt_string("city", city)
        .opt_string("ip", s.ip)
        .opt_bool("premium", premium)
        .opt_bool("ovpn", ovpn)
        .opt_bool("wg", wg)
        .opt_bool("xray", xray)
        .opt_bool("shadowsocks", ss)
        .opt_bool("new", is_new)
        .opt_string("flag", s.flag)
        .opt_string("server_type", s.server_type)
        .opt_int("vps_id", s.vps_id);
    if (!rd.ok()) return std::unexpected(rd.error());
    if (!country) return std::unexpected(std::string("missing field `country`"));
    s.id = id.value_or("");
    s.country = std::move(*country);
    s.city = city.value_or("");
    s.premium = premium.value_or(false);
    s.ovpn = ovpn.value_or(false);
    s.wg = wg.value_or(false);
    s.xray = xray.value_or(false);
    s.shadowsocks = ss.value_or(false);
    s.is_new = is_new.value_or(false);
    return s;
}

std::expected<std::vector<Server>, std::string> decode_server_array(const json& v) {
    if (!v.is_array())
        return std::unexpected(std::string("invalid type: ") + json_decode::type_name(v) +
                               ", expected a sequence");
    std::vector<Server> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto s = decode_server(item);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

std::expected<std::vector<Server>, std::string> parse_server_array(std::string_view text) {
    auto doc = json_decode::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return decode_server_array(*doc);
}

Result<std::vector<Server>> parse_servers(std::string_view body) {
    auto doc = json_decode::parse(body);
    if (doc && doc->is_object()) {
        auto it = doc->find("servers");
        if (it != doc->end() && !it->is_null()) {
            if (auto list = decode_server_array(*it)) return std::move(*list);
        }
    }
    auto bare = doc ? decode_server_array(*doc) : std::unexpected(doc.error());
    if (bare) return std::move(*bare);
    return std::unexpected(CoreError::network("Failed to parse servers: " + bare.error()));
}

namespace {

// JSON string literal; the texts came from parsed JSON, so they are UTF-8 already.
void append_json_string(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_opt(std::string& out, const std::optional<std::string>& v) {
    if (v)
        append_json_string(out, *v);
    else
        out += "null";
}

}  // namespace

// Written by hand: the catalog can be large and the key order is fixed anyway.
std::string serialize_servers(const std::vector<Server>& servers) {
    std::string out = "[";
    out.reserve(servers.size() * 200 + 2);
    auto flag = [&out](const char* key, bool v) {
        out += key;
        out += v ? "true" : "false";
    };
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const Server& s = servers[i];
        if (i) out += ',';
        out += "{\"id\":";
        append_json_string(out, s.id);
        out += ",\"country\":";
        append_json_string(out, s.country);
        out += ",\"city\":";
        append_json_string(out, s.city);
        out += ",\"ip\":";
        append_opt(out, s.ip);
        flag(",\"premium\":", s.premium);
        flag(",\"ovpn\":", s.ovpn);
        flag(",\"wg\":", s.wg);
        flag(",\"xray\":", s.xray);
        flag(",\"shadowsocks\":", s.shadowsocks);
        flag(",\"new\":", s.is_new);
        out += ",\"flag\":";
        append_opt(out, s.flag);
        out += ",\"server_type\":";
        append_opt(out, s.server_type);
        out += ",\"vps_id\":";
        out += s.vps_id ? std::to_string(*s.vps_id) : std::string("null");
        out += '}';
    }
    out += ']';
    return out;
}

Result<VpnConfigResponse> parse_vpn_config(std::string_view body) {
    auto fail = [](const std::string& detail) {
        return CoreError::network("Failed to parse VPN config: " +
                                  http::decode_error(detail).message);
    };
    auto doc = json_decode::parse(body);
    if (!doc) return std::unexpected(fail(doc.error()));
    VpnConfigResponse c;
    json_decode::Reader rd(*doc, "struct VpnConfigResponse");
    rd.opt_string("conf_file", c.conf_file)
        .opt_string("ovpn_file", c.ovpn_file)
        .opt_string("vless_url", c.vless_url)
        .opt_string("ss_url", c.ss_url)
        .opt_bool("is_new", c.is_new);
    if (!rd.ok()) return std::unexpected(fail(rd.error()));
    return c;
}

std::expected<CachedConfig, std::string> parse_cached_config(std::string_view text) {
    auto doc = json_decode::parse(text);
    if (!doc) return std::unexpected(doc.error());
    CachedConfig c;
    std::optional<std::uint64_t> saved_at;
    json_decode::Reader rd(*doc, "struct CachedConfig");
    rd.opt_string("conf_file", c.conf_file)
        .opt_string("ovpn_file", c.ovpn_file)
        .opt_string("vless_url", c.vless_url)
        .opt_string("ss_url", c.ss_url)
        .opt_int("saved_at", saved_at);
    if (!rd.ok()) return std::unexpected(rd.error());
    c.saved_at = saved_at.value_or(0);
    return c;
}

std::string serialize_cached_config(const CachedConfig& c) {
    ordered_json o = ordered_json::object();
    o["conf_file"] = json_decode::opt(c.conf_file);
    o["ovpn_file"] = json_decode::opt(c.ovpn_file);
    o["vless_url"] = json_decode::opt(c.vless_url);
    o["ss_url"] = json_decode::opt(c.ss_url);
    o["saved_at"] = c.saved_at;
    return json_decode::dump(o);
}

Result<std::string> select_config_item(const VpnConfigResponse& config, TunnelProtocol protocol) {
    switch (protocol) {
        case TunnelProtocol::WireGuard:
            if (config.conf_file) return *config.conf_file;
            return std::unexpected(CoreError::vpn("No WireGuard config from API"));
        case TunnelProtocol::OpenVpn:
            if (config.ovpn_file) return *config.ovpn_file;
            return std::unexpected(CoreError::vpn("No OpenVPN config from API"));
        case TunnelProtocol::Xray:
            if (config.vless_url) return *config.vless_url;
            return std::unexpected(CoreError::vpn("No VLESS URL from API"));
        case TunnelProtocol::Shadowsocks: {
            const auto& link = config.ss_url ? config.ss_url : config.vless_url;
            if (link && link->starts_with("ss://")) return *link;
            return std::unexpected(CoreError::vpn("No Shadowsocks URL from API"));
        }
    }
    return std::unexpected(CoreError::internal("unknown protocol"));
}

}  // namespace corvale::core
