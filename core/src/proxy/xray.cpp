#include "core/src/proxy/xray.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "common/app_names.hpp"
#include "common/names.hpp"
#include "common/text.hpp"

namespace corvale::core::vpn {
namespace {

using nlohmann::json;

constexpr std::string_view kVlessScheme = "vless://";
constexpr std::string_view kSsScheme = "ss://";

// ---- base64 ----

// Value of a base64 digit in the chosen alphabet, or -1.
int b64_value(char c, bool url_safe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_safe ? '-' : '+')) return 62;
    if (c == (url_safe ? '_' : '/')) return 63;
    return -1;
}

// Strict decoding: padding either canonical (padded) or absent (unpadded), and the unused bits
// of the last digit must be zero so that every byte string has exactly one accepted spelling.
std::optional<std::string> b64_decode(std::string_view text, bool url_safe, bool padded) {
    std::string_view data = text;
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pad = 0;
        while (pad < 2 && !data.empty() && data.back() == '=') {
            data.remove_suffix(1);
            ++pad;
        }
        // Exactly the padding that the data length calls for.
        if (pad != (4 - data.size() % 4) % 4) return std::nullopt;
    }
    if (data.size() % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        const int v = b64_value(c, url_safe);
        if (v < 0) return std::nullopt;  // includes a stray "="
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

Result<ShadowsocksLink> ss_error(const char* message) {
    return std::unexpected(CoreError::vpn(message));
}

// ---- JSON documents ----

std::string dump(const json& doc) {
    // Link values are written as they stand; a byte sequence that is not UTF-8 cannot come
    // from the backend's JSON, and must not turn into an exception here.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

json socks_inbound() {
    return json::array({{
        {"tag", "socks-in"},
        {"listen", kSocksListen},
        {"port", names::kSocksPort},
        {"protocol", "socks"},
        {"settings", {{"udp", true}, {"auth", "noauth"}}},
    }});
}

constexpr std::string_view kRegexSpecials = "\\.+*?()|[]{}^$";

// Matches the full path of a process whose file name is `name`, in any letter case.
std::string process_regex(std::string_view name) {
    std::string re = "(?i)[\\\\/]";
    re.reserve(re.size() + name.size() * 2 + 1);
    for (char c : name) {
        // Go's regexp (sing-box) treats these as special outside a class; nothing else.
        if (kRegexSpecials.find(c) != std::string_view::npos) re.push_back('\\');
        re.push_back(c);
    }
    re.push_back('$');
    return re;
}

}  // namespace

// ---- public helpers ----

std::string_view split_mode_name(SplitMode mode) {
    switch (mode) {
        case SplitMode::Off:
            return "Off";
        case SplitMode::Exclude:
            return "Exclude";
        case SplitMode::Include:
            return "Include";
    }
    return "Off";
}

// "%XX" with two hex digits becomes that byte; anything else, a lone "%" included, stays.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = corvale::text::hex_digit(text[i + 1]);
            const int lo = corvale::text::hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> decode_base64_any(std::string_view text) {
    static constexpr std::array<std::pair<bool, bool>, 4> kVariants = {
        std::pair{false, true}, std::pair{false, false}, std::pair{true, true},
        std::pair{true, false}};
    for (auto [url_safe, padded] : kVariants) {
        auto decoded = b64_decode(text, url_safe, padded);
        if (decoded && text::valid_utf8(*decoded)) return decoded;
    }
    return std::nullopt;
}

std::vector<std::string> normalized_apps(const SplitTunnel& split) {
    return apps::normalize(split.apps);
}

bool split_tunnel_has_apps(const std::optional<SplitTunnel>& split) {
    return split && split->mode != SplitMode::Off && !normalized_apps(*split).empty();
}

// ---- share links ----

Result<VlessLink> parse_vless_link(std::string_view link,
                                   const std::optional<std::string_view>& server_ip) {
    if (link.size() < kVlessScheme.size() || !link.starts_with(kVlessScheme))
        return std::unexpected(CoreError::vpn("Invalid VLESS URL format"));
    std::string_view rest = link.substr(kVlessScheme.size());
    const auto at = rest.find('@');
    if (at == std::string_view::npos)
        return std::unexpected(CoreError::vpn("Invalid VLESS URL: no @"));

    VlessLink out;
    out.uuid = std::string(rest.substr(0, at));
    std::string_view tail = rest.substr(at + 1);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    std::string_view hostport = tail;
    std::string_view query;
    if (auto q = tail.find('?'); q != std::string_view::npos) {
        hostport = tail.substr(0, q);
        query = tail.substr(q + 1);
    }

    // Standard links may put "/" between the port and the query.
    if (hostport.ends_with('/')) hostport.remove_suffix(1);
    std::string_view host = hostport;
    const auto colon = hostport.rfind(':');
    // "[v6]" without a port: its last colon belongs to the address, not to a port.
    const bool bare_v6 = hostport.starts_with('[') && hostport.ends_with(']');
    if (colon != std::string_view::npos && !bare_v6) {
        host = hostport.substr(0, colon);
        out.port = text::parse_port(hostport.substr(colon + 1)).value_or(443);
    }
    if (!host.empty())
        out.address = std::string(host);
    else if (server_ip)
        out.address = std::string(*server_ip);

    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq);
        std::string value(piece.substr(eq + 1));
        if (key == "flow")
            out.flow = std::move(value);
        else if (key == "security")
            out.security = std::move(value);
        else if (key == "type")
            out.network = std::move(value);
        else if (key == "sni")
            out.sni = std::move(value);
        else if (key == "fp")
            out.fingerprint = std::move(value);
        else if (key == "pbk")
            out.public_key = std::move(value);
        else if (key == "sid")
            out.short_id = std::move(value);
        else if (key == "path")
            out.path = std::move(value);
        else if (key == "host")
            out.host = std::move(value);
        else if (key == "serviceName")
            out.service_name = std::move(value);
    }
    return out;
}

Result<ShadowsocksLink> parse_shadowsocks_link(std::string_view link,
                                               const std::optional<std::string_view>& server_ip) {
    if (link.size() < kSsScheme.size() || !link.starts_with(kSsScheme))
        return ss_error("Invalid Shadowsocks URL format");
    std::string_view rest = link.substr(kSsScheme.size());
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));

    std::string credentials;
    std::string server_part;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        server_part = std::string(rest.substr(at + 1));
        // SIP002 allows "/" between the port and the plugin query.
        if (server_part.ends_with('/')) server_part.pop_back();
        std::string decoded = percent_decode(user);
        if (!text::valid_utf8(decoded)) decoded = std::string(user);
        if (decoded.find(':') != std::string::npos) {
            credentials = std::move(decoded);
        } else {
            auto plain = decode_base64_any(text::trim_white_space(user));
            if (!plain) return ss_error("Invalid Shadowsocks URL: bad base64");
            credentials = std::move(*plain);
        }
    } else {
        auto plain = decode_base64_any(text::trim_white_space(rest));
        if (!plain) return ss_error("Invalid Shadowsocks URL: bad base64");
        const auto inner_at = plain->rfind('@');
        if (inner_at == std::string::npos) return ss_error("Invalid Shadowsocks URL: no @");
        credentials = plain->substr(0, inner_at);
        server_part = plain->substr(inner_at + 1);
    }

    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return ss_error("Invalid Shadowsocks URL: no method");
    ShadowsocksLink out;
    out.method = credentials.substr(0, colon);
    out.password = credentials.substr(colon + 1);

    const auto port_colon = server_part.rfind(':');
    if (port_colon == std::string::npos) return ss_error("Invalid Shadowsocks URL: no port");
    auto port = text::parse_port(std::string_view(server_part).substr(port_colon + 1));
    if (!port) return ss_error("Invalid Shadowsocks URL: bad port");
    out.port = *port;

    std::string_view host = std::string_view(server_part).substr(0, port_colon);
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    if (!host.empty())
        out.address = std::string(host);
    else if (server_ip)
        out.address = std::string(*server_ip);

    if (out.method.empty() || out.password.empty() || out.address.empty())
        return ss_error("Invalid Shadowsocks URL: missing fields");
    return out;
}

std::optional<std::uint16_t> share_link_port(std::string_view link,
                                             const std::optional<std::string_view>& server_ip) {
    if (link.starts_with(kVlessScheme)) {
        if (auto parsed = parse_vless_link(link, server_ip)) return parsed->port;
    } else if (link.starts_with(kSsScheme)) {
        if (auto parsed = parse_shadowsocks_link(link, server_ip)) return parsed->port;
    }
    return std::nullopt;
}

// ---- documents ----

std::string build_singbox_config(const std::optional<SplitTunnel>& split) {
    json rules = json::array();
    rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
    if (split && split->mode != SplitMode::Off) {
        const auto apps = normalized_apps(*split);
        if (!apps.empty()) {
            json regexes = json::array();
            for (const auto& app : apps) regexes.push_back(process_regex(app));
            json rule = {{"process_path_regex", std::move(regexes)}, {"outbound", "direct"}};
            if (split->mode == SplitMode::Include) rule["invert"] = true;
            rules.push_back(std::move(rule));
        }
    }
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});

    const json doc = {
        {"log", {{"level", "warn"}}},
        {"dns",
         {
             {"servers", json::array({
                             {{"type", "udp"}, {"tag", "dns-remote"}, {"server", "1.1.1.1"}},
                             {{"type", "udp"},
                              {"tag", "dns-direct"},
                              {"server", "1.1.1.1"},
                              {"detour", "direct"}},
                             {{"type", "fakeip"},
                              {"tag", "dns-fakeip"},
                              {"inet4_range", "198.18.0.0/15"},
                              {"inet6_range", "fc00::/18"}},
                         })},
             {"rules", json::array({{{"query_type", json::array({"A", "AAAA"})},
                                     {"server", "dns-fakeip"}}})},
             {"independent_cache", true},
         }},
        {"inbounds", json::array({{
                         {"type", "tun"},
                         {"tag", "tun-in"},
                         {"interface_name", names::kTunInterface},
                         {"address", json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                         {"auto_route", true},
                         {"strict_route", true},
                         {"stack", "gvisor"},
                         {"mtu", 1280},
                         {"sniff", true},
                         {"sniff_override_destination", false},
                     }})},
        {"outbounds",
         json::array({
             {{"type", "socks"},
              {"tag", "proxy"},
              {"server", kSocksListen},
              {"server_port", names::kSocksPort},
              {"version", "5"},
              {"udp_over_tcp", false}},
             {{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", "dns-direct"}},
         })},
        {"route",
         {
             {"rules", std::move(rules)},
             {"auto_detect_interface", true},
             {"default_domain_resolver", "dns-remote"},
             {"default_mark", names::kSingboxMark},
         }},
    };
    return dump(doc);
}

Result<std::string> build_xray_vless_config(std::string_view link,
                                            const std::optional<std::string_view>& server_ip) {
    auto parsed = parse_vless_link(link, server_ip);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const VlessLink& v = *parsed;

    json user = {{"id", v.uuid}, {"encryption", "none"}};
    if (!v.flow.empty()) user["flow"] = v.flow;

    json stream = {{"network", v.network.empty() ? std::string("tcp") : v.network}};
    const std::string fingerprint = v.fingerprint.empty() ? "chrome" : v.fingerprint;
    if (v.security == "tls") {
        stream["security"] = "tls";
        stream["tlsSettings"] = {{"serverName", v.sni}, {"fingerprint", fingerprint}};
    } else if (v.security == "reality") {
        stream["security"] = "reality";
        stream["realitySettings"] = {{"serverName", v.sni},
                                     {"fingerprint", fingerprint},
                                     {"publicKey", v.public_key},
                                     {"shortId", v.short_id},
                                     {"spiderX", ""}};
    } else {
        stream["security"] = "none";
    }
    if (v.network == "ws") {
        json ws = {{"path", v.path}};
        if (!v.host.empty()) ws["headers"] = {{"Host", v.host}};
        stream["wsSettings"] = std::move(ws);
    } else if (v.network == "grpc") {
        stream["grpcSettings"] = {{"serviceName", v.service_name}};
    }

    const json doc = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", socks_inbound()},
        {"outbounds", json::array({{
                          {"tag", "proxy"},
                          {"protocol", "vless"},
                          {"settings",
                           {{"vnext", json::array({{{"address", v.address},
                                                    {"port", v.port},
                                                    {"users", json::array({std::move(user)})}}})}}},
                          {"streamSettings", std::move(stream)},
                      }})},
    };
    return dump(doc);
}

Result<std::string> build_xray_shadowsocks_config(
    std::string_view link, const std::optional<std::string_view>& server_ip) {
    auto parsed = parse_shadowsocks_link(link, server_ip);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const ShadowsocksLink& s = *parsed;

    const json doc = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", socks_inbound()},
        {"outbounds", json::array({{
                          {"tag", "proxy"},
                          {"protocol", "shadowsocks"},
                          {"settings",
                           {{"servers", json::array({{{"address", s.address},
                                                      {"port", s.port},
                                                      {"method", s.method},
                                                      {"password", s.password},
                                                      {"level", 0}}})}}},
                          {"streamSettings", {{"network", "tcp"}}},
                      }})},
    };
    return dump(doc);
}

}  // namespace corvale::core::vpn
