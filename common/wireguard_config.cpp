#include "common/wireguard_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace corvale::readers {

namespace {

// Keys wg-quick runs commands for, rewrites the file for or routes by.
constexpr std::array<std::string_view, 6> kForbidden = {"preup",    "postup",     "predown",
                                                        "postdown", "saveconfig", "table"};

// Every key wg-quick keeps for itself or passes on to `wg setconf`.
constexpr std::array<std::string_view, 11> kKnown = {"privatekey",
                                                     "listenport",
                                                     "fwmark",
                                                     "address",
                                                     "dns",
                                                     "mtu",
                                                     "publickey",
                                                     "presharedkey",
                                                     "allowedips",
                                                     "endpoint",
                                                     "persistentkeepalive"};

// wg-quick word-splits and glob-expands these values unquoted (extglob on): only address and
// name characters may pass.
constexpr std::array<std::string_view, 2> kExpanded = {"address", "dns"};

bool contains(auto const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool plain_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '/' || c == ',' || c == '-' || c == '_' || c == '%' || c == ' ' ||
           c == '\t';
}

// Bash's `read` drops NUL bytes and a locale may misread malformed UTF-8, so what such a line
// means to wg-quick is not what it means here: both are refused outright.
std::optional<std::string> byte_error(std::string_view config) {
    std::size_t line = 1;
    while (!config.empty()) {
        auto cp = text::decode_utf8(config);
        if (!cp) return "WireGuard config is not valid UTF-8 on line " + std::to_string(line);
        char32_t c = cp->value;
        if (c == '\n') ++line;
        bool control =
            (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
        if (control)
            return "WireGuard config contains a control character on line " + std::to_string(line);
        config.remove_prefix(cp->length);
    }
    return std::nullopt;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A line with its terminator, the terminator dropped for reading.
template <typename F>
void for_each_raw_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view whole = text.substr(start, next - start);
        std::string_view line = whole;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(whole, line);
        start = next;
    }
}

void add_unique(std::vector<std::string>& list, std::string_view value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

void split_dns(std::string_view config, WireGuardConfig& out) {
    out.tunnel_text.reserve(config.size());
    bool interface_section = false;
    for_each_raw_line(config, [&](std::string_view whole, std::string_view raw) {
        // As wg-quick: cut the comment, split at the first '=', trim both sides with [[:space:]].
        std::string_view line = text::trim_unicode_space(raw);
        std::string_view stripped = line.substr(0, line.find('#'));
        auto eq = stripped.find('=');
        std::string_view key = text::trim_unicode_space(stripped.substr(0, eq));
        std::string_view value = text::trim_unicode_space(
            eq == std::string_view::npos ? stripped : stripped.substr(eq + 1));
        if (key.starts_with('[')) interface_section = false;
        if (key == "[Interface]") interface_section = true;
        if (!interface_section || key != "DNS") {
            out.tunnel_text.append(whole);
            return;
        }
        // ${value//,/ } split on IFS: commas, blanks and tabs part the values.
        for (std::string_view v : text::words(value, ", \t")) {
            bool server =
                v.find(':') != std::string_view::npos ||
                std::all_of(v.begin(), v.end(), [](char c) { return is_digit(c) || c == '.'; });
            if (server && valid_dns_server(v)) {
                add_unique(out.dns.servers, v);
            } else if (!server && valid_search_domain(v)) {
                add_unique(out.dns.search, v);
            } else {
                out.ignored_dns.emplace_back(v);
            }
        }
    });
}

// The first endpoint line decides both: its value up to the last ':' is the host, the rest the
// port.
void read_endpoint(std::string_view config, WireGuardConfig& out) {
    text::for_each_line(config, [&](std::string_view raw) {
        std::string_view line = text::trim_ascii(raw);
        if (!text::to_lower_ascii(line).starts_with("endpoint")) return true;
        // Only the first endpoint line counts, whatever it holds.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view value = text::trim_ascii(line.substr(eq + 1));
        auto colon = value.rfind(':');
        if (colon == std::string_view::npos) return false;
        out.endpoint_port = text::parse_port(text::trim_ascii(value.substr(colon + 1)));
        if (std::string_view host = text::trim_ascii(value.substr(0, colon)); !host.empty())
            out.endpoint_host = std::string(host);
        return false;
    });
}

// A line as wg's own reader sees it: without its comment and without any blank.
std::string wg_line(std::string_view raw) {
    std::string line;
    for (char c : raw.substr(0, raw.find('#')))
        if (!text::is_ascii_space(c)) line.push_back(c);
    return line;
}

// The endpoint of a [Peer] line, when the line is one.
std::optional<WireGuardEndpoint> peer_endpoint(const std::string& line) {
    constexpr std::string_view key = "endpoint=";
    if (line.size() < key.size() || text::to_lower_ascii(line.substr(0, key.size())) != key)
        return std::nullopt;
    std::string_view value = std::string_view(line).substr(key.size());
    WireGuardEndpoint e;
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        e.host = std::string(value);
        return e;
    }
    e.host = std::string(value.substr(0, colon));
    e.port = text::parse_port(value.substr(colon + 1));
    if (e.port && *e.port == 0) e.port.reset();
    return e;
}

template <typename F>
void for_each_peer_endpoint(std::string_view config, F&& f) {
    bool peer = false;
    for_each_raw_line(config, [&](std::string_view whole, std::string_view raw) {
        std::string line = wg_line(raw);
        if (line.starts_with('[')) peer = text::to_lower_ascii(line) == "[peer]";
        std::optional<WireGuardEndpoint> e;
        if (peer) e = peer_endpoint(line);
        f(whole, e);
    });
}

// Whether a refused key may be quoted: a key's shape, never a line that is a key's value (44
// characters of base64) or a whole "Key value" line without '='.
bool printable_key(std::string_view key) {
    return !key.empty() && key.size() <= 32 &&
           key.find_first_of(" \t\v\f") == std::string_view::npos;
}

std::optional<std::string> config_error(std::string_view config) {
    if (auto e = byte_error(config)) return e;
    std::optional<std::string> error;
    std::size_t number = 0;
    text::for_each_line(config, [&](std::string_view raw) {
        ++number;
        std::string_view line = text::trim_unicode_space(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') return true;
        // wg-quick cuts the comment first, then splits at the first '=' and trims each side
        // with [[:space:]], which takes in Unicode white space in a UTF-8 locale.
        std::string_view stripped = line.substr(0, line.find('#'));
        auto eq = stripped.find('=');
        std::string_view key = text::trim_unicode_space(stripped.substr(0, eq));
        std::string lower = text::to_lower_ascii(key);
        if (contains(kForbidden, lower)) {
            error = "WireGuard config contains forbidden directive: '" + std::string(key) + "'";
            return false;
        }
        bool section =
            eq == std::string_view::npos && (lower == "[interface]" || lower == "[peer]");
        const std::string line_ref = " (line " + std::to_string(number) + ")";
        if (!section && (eq == std::string_view::npos || !contains(kKnown, lower))) {
            error = printable_key(key) ? "WireGuard config contains unknown directive: '" +
                                             std::string(key) + "'" + line_ref
                                       : "WireGuard config contains an unknown directive on line " +
                                             std::to_string(number);
            return false;
        }
        if (contains(kExpanded, lower)) {
            std::string_view value = stripped.substr(eq + 1);
            if (!std::all_of(value.begin(), value.end(), plain_value_char)) {
                error = "WireGuard config value of '" + std::string(key) +
                        "' contains characters wg-quick would expand" + line_ref;
                return false;
            }
        }
        return true;
    });
    return error;
}

}  // namespace

bool valid_dns_server(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    std::string s(text);
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, s.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

bool valid_search_domain(std::string_view text) {
    // One trailing dot marks the name absolute; past it, labels of 1 to 63 letters, digits, '-'
    // or '_', none starting or ending with '-' (so that no tool reads one as an option).
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    for (std::string_view label : text::split(text, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        bool plain = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
                   c == '_';
        });
        if (!plain) return false;
    }
    return true;
}

namespace {

// The values of the key lines, as wg-quick passes them on and as `wg` reads them (it drops every
// blank inside a line).
std::vector<std::string> key_values(std::string_view config) {
    std::vector<std::string> secrets;
    text::for_each_line(config, [&](std::string_view raw) {
        std::string_view line = text::trim_unicode_space(raw);
        std::string_view stripped = line.substr(0, line.find('#'));
        auto eq = stripped.find('=');
        if (eq == std::string_view::npos) return true;
        std::string lower = text::to_lower_ascii(text::trim_unicode_space(stripped.substr(0, eq)));
        if (lower != "privatekey" && lower != "presharedkey") return true;
        std::string_view value = text::trim_unicode_space(stripped.substr(eq + 1));
        if (value.empty()) return true;
        add_unique(secrets, value);
        std::string packed;
        for (char c : value)
            if (!text::is_ascii_space(c)) packed.push_back(c);
        if (!packed.empty()) add_unique(secrets, packed);
        return true;
    });
    return secrets;
}

}  // namespace

std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const auto& secret : secrets) {
        if (secret.size() < kLeastSecret) continue;
        for (auto at = out.find(secret); at != std::string::npos;
             at = out.find(secret, at + kSecretPlaceholder.size())) {
            out.replace(at, secret.size(), kSecretPlaceholder);
        }
    }
    return out;
}

WireGuardConfig read_wireguard_config(std::string_view config) {
    WireGuardConfig out;
    out.error = config_error(config);
    out.secrets = key_values(config);
    read_endpoint(config, out);
    for_each_peer_endpoint(config,
                           [&](std::string_view, const std::optional<WireGuardEndpoint>& e) {
                               if (e) out.peer_endpoints.push_back(*e);
                           });
    split_dns(config, out);
    return out;
}

std::string with_endpoint_addresses(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string& host)>& address_of) {
    std::string out;
    out.reserve(text.size());
    for_each_peer_endpoint(text,
                           [&](std::string_view whole, const std::optional<WireGuardEndpoint>& e) {
                               std::optional<std::string> address;
                               if (e && e->port) address = address_of(e->host);
                               if (!address) {
                                   out.append(whole);
                                   return;
                               }
                               out += "Endpoint = " + *address + ":" + std::to_string(*e->port);
                               out += whole.ends_with('\n') ? "\n" : "";
                           });
    return out;
}

}  // namespace corvale::readers
