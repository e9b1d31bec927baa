#include "service/src/screens/proxy_screen.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"

namespace corvale::service {

namespace {

using json = nlohmann::json;

// A key as the Go programs match it against a field name: ASCII letters without case, and the
// two non-ASCII letters whose simple case folding reaches ASCII (KELVIN SIGN, LONG S).
std::string fold_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        if (key.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 3;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            i += 2;
        } else {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(key[i]))));
            ++i;
        }
    }
    return out;
}

struct Parsed {
    json doc;
    std::string duplicate;  // first key that repeats within its object (after folding), if any
};

// Xray-core and sing-box merge repeated keys and match them without case, while this parser
// keeps only the last one; a screen must therefore see every key once.
std::optional<Parsed> parse_json(std::string_view text, std::string* error) {
    Parsed parsed;
    // Hashed: an object may hold a hundred thousand keys within the size limit of a request.
    std::vector<std::unordered_set<std::string>> open;
    auto track = [&](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == json::parse_event_t::key && !open.empty()) {
            bool fresh = open.back().insert(fold_key(value.get_ref<const std::string&>())).second;
            if (!fresh && parsed.duplicate.empty()) parsed.duplicate = value.get<std::string>();
        }
        return true;
    };
    try {
        parsed.doc = json::parse(text, track);
        return parsed;
    } catch (const json::exception& e) {
        // The parser quotes the text it stopped in, which may be a password or a key: the
        // position is enough.
        *error = e.what();
        if (auto quoted = error->find("; last read: "); quoted != std::string::npos)
            error->resize(quoted);
        return std::nullopt;
    }
}

// Member of an object by folded name (`key` is given folded).
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(key); it != object.end()) return &*it;
    for (const auto& [name, value] : object.items()) {
        if (fold_key(name) == key) return &value;
    }
    return nullptr;
}

const json* non_empty_array(const json* value) {
    return value && value->is_array() && !value->empty() ? value : nullptr;
}

std::optional<std::int64_t> non_negative_integer(const json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
        return static_cast<std::int64_t>(u);
    }
    auto i = value->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i;
}

// First `vnext` (or `servers`) entry of the first outbound.
const json* first_server(const json& doc) {
    const json* outbounds = non_empty_array(member(doc, "outbounds"));
    if (!outbounds) return nullptr;
    const json* settings = member((*outbounds)[0], "settings");
    if (!settings) return nullptr;
    const json* list = non_empty_array(member(*settings, "vnext"));
    if (!list) list = non_empty_array(member(*settings, "servers"));
    return list ? &(*list)[0] : nullptr;
}

std::optional<std::uint16_t> port_of(const json* value) {
    auto n = non_negative_integer(value);
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

bool is_loopback_listen(const json& element) {
    const json* listen = member(element, "listen");
    return listen && listen->is_string() &&
           (listen->get_ref<const std::string&>() == "127.0.0.1" ||
            listen->get_ref<const std::string&>() == "::1");
}

std::string listen_text(const json& element) {
    const json* listen = member(element, "listen");
    return listen && listen->is_string() ? listen->get<std::string>() : std::string();
}

// ---- The schema: what the client's builder writes, field by field ----
//
// Root runs these documents for any local user who can read the IPC token, so the daemon admits
// only the shape the client builds. A key that is not in a table is refused, whatever a later
// Xray-core or sing-box release makes of it.

enum class Kind : std::uint8_t { Object, Array, String, Integer, Boolean };

struct Field;
struct Variant;

struct Schema {
    Kind kind;
    std::span<const Field> fields = {};      // an object's fields...
    std::span<const Variant> variants = {};  // ...or its shapes, picked by a tag field
    const Schema* items = nullptr;           // every element of an array...
    std::span<const Schema> tuple = {};      // ...or element i of a fixed-length one
    std::size_t min_items = 0;
    std::size_t max_items = 0;
    std::string_view equals = {};                   // a string: this constant,
    std::span<const std::string_view> values = {};  // one of these,
    bool (*text)(std::string_view) = nullptr;       // or a free text this admits
    std::int64_t min = 0;                           // an integer in [min, max],
    std::int64_t max = 0;
    bool socks_port = false;  // or the daemon's SOCKS port
    bool truth = false;       // a boolean: this value
};

struct Field {
    std::string_view name;  // as the client spells it; documents may fold it
    Schema schema;
    bool required = true;
};

struct Variant {
    std::string_view tag;    // the field that picks this shape
    std::string_view value;  // its value; empty when its presence alone picks it
    std::span<const Field> fields;
};

constexpr Schema constant(std::string_view value) {
    return {.kind = Kind::String, .equals = value};
}
constexpr Schema one_of(std::span<const std::string_view> values) {
    return {.kind = Kind::String, .values = values};
}
constexpr Schema free_text(bool (*admits)(std::string_view)) {
    return {.kind = Kind::String, .text = admits};
}
constexpr Schema integer(std::int64_t min, std::int64_t max) {
    return {.kind = Kind::Integer, .min = min, .max = max};
}
constexpr Schema boolean(bool value) {
    return {.kind = Kind::Boolean, .truth = value};
}
constexpr Schema object(std::span<const Field> fields) {
    return {.kind = Kind::Object, .fields = fields};
}
constexpr Schema shapes(std::span<const Variant> variants) {
    return {.kind = Kind::Object, .variants = variants};
}
constexpr Schema tuple(std::span<const Schema> elements) {
    return {.kind = Kind::Array, .tuple = elements};
}
constexpr Schema list(const Schema& item, std::size_t min, std::size_t max) {
    return {.kind = Kind::Array, .items = &item, .min_items = min, .max_items = max};
}
constexpr Schema kSocksPort{.kind = Kind::Integer, .socks_port = true};
constexpr Schema kPort = integer(0, 65535);

// ---- free texts ----

// Xray-core dials a name or an IP literal here; anything else could be read as another kind
// of target (a leading "/" or "@" is a Unix socket, "unix:" a Unix destination).
bool is_host(std::string_view s) {
    std::string text(s);
    in6_addr v6{};
    in_addr v4{};
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
        text = std::string(s.substr(1, s.size() - 2));
        return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    }
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
        ::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return true;
    if (s.empty() || s.size() > 253) return false;
    for (std::string_view label : text::split(s, '.')) {
        if (label.empty() || label.size() > 63) return false;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        }
    }
    return true;
}

// One word: no white space or control characters (a header or TLS name cannot carry them).
bool is_word(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

bool is_any_text(std::string_view) {
    return true;
}

// An HTTP path as the share link carries it: "/ws", or percent-encoded ("%2Fws").
bool is_http_path(std::string_view s) {
    return is_word(s) && (s.starts_with('/') ||
                          (s.size() >= 3 && text::equals_ignore_ascii_case(s.substr(0, 3), "%2f")));
}

// The split-tunnel expression the client writes: "(?i)[\\/]", a file name with the regular
// expression's special characters escaped, "$".
bool is_process_regex(std::string_view s) {
    constexpr std::string_view kPrefix = "(?i)[\\\\/]";
    constexpr std::string_view kSpecials = "\\.+*?()|[]{}^$";
    if (!s.starts_with(kPrefix) || !s.ends_with('$') || s.size() < kPrefix.size() + 2) return false;
    std::string_view name = s.substr(kPrefix.size(), s.size() - kPrefix.size() - 1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
            if (++i == name.size() || kSpecials.find(name[i]) == std::string_view::npos)
                return false;
        } else if (kSpecials.find(c) != std::string_view::npos || c == '/') {
            return false;
        }
    }
    return true;
}

// ---- Xray-core ----

constexpr Field kXrayLog[] = {{"loglevel", constant("warning")}};

constexpr Field kSocksSettings[] = {{"udp", boolean(true)}, {"auth", constant("noauth")}};
constexpr Field kSocksInbound[] = {
    {"tag", constant("socks-in")},   {"listen", constant("127.0.0.1")},    {"port", kSocksPort},
    {"protocol", constant("socks")}, {"settings", object(kSocksSettings)},
};
constexpr Schema kXrayInbounds[] = {object(kSocksInbound)};

constexpr std::string_view kFlows[] = {"xtls-rprx-vision", "xtls-rprx-vision-udp443"};
constexpr Field kVlessUser[] = {
    {"id", free_text(is_word)},
    {"encryption", constant("none")},
    {"flow", one_of(kFlows), false},
};
constexpr Schema kVlessUsers[] = {object(kVlessUser)};
constexpr Field kVnext[] = {
    {"address", free_text(is_host)},
    {"port", kPort},
    {"users", tuple(kVlessUsers)},
};
constexpr Schema kVnexts[] = {object(kVnext)};
constexpr Field kVlessSettings[] = {{"vnext", tuple(kVnexts)}};

// Transports Xray-core runs towards the server's address with no settings of their own; the
// rest take Unix sockets (domainsocket), are gone (quic, http), or need settings we never write.
constexpr std::string_view kNetworks[] = {"tcp",         "raw",   "ws",        "websocket", "grpc",
                                          "httpupgrade", "xhttp", "splithttp", "kcp",       "mkcp"};
constexpr std::string_view kSecurities[] = {"none", "tls", "reality"};
constexpr Field kTlsSettings[] = {
    {"serverName", free_text(is_word)},
    {"fingerprint", free_text(is_word)},
};
// The client side of REALITY only: no private key, target or server names to accept.
constexpr Field kRealitySettings[] = {
    {"serverName", free_text(is_word)}, {"fingerprint", free_text(is_word)},
    {"publicKey", free_text(is_word)},  {"shortId", free_text(is_word)},
    {"spiderX", constant("")},
};
constexpr Field kWsHeaders[] = {{"Host", free_text(is_word)}};
constexpr Field kWsSettings[] = {
    {"path", free_text(is_http_path)},
    {"headers", object(kWsHeaders), false},
};
// A service name starting with "/" is a custom HTTP path, still on the server's connection.
constexpr Field kGrpcSettings[] = {{"serviceName", free_text(is_word)}};
constexpr Field kVlessStream[] = {
    {"network", one_of(kNetworks)},
    {"security", one_of(kSecurities)},
    {"tlsSettings", object(kTlsSettings), false},
    {"realitySettings", object(kRealitySettings), false},
    {"wsSettings", object(kWsSettings), false},
    {"grpcSettings", object(kGrpcSettings), false},
};

constexpr std::string_view kSsMethods[] = {
    "aes-128-gcm",
    "aes-256-gcm",
    "chacha20-poly1305",
    "chacha20-ietf-poly1305",
    "xchacha20-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};
constexpr Field kSsServer[] = {
    {"address", free_text(is_host)},      {"port", kPort},          {"method", one_of(kSsMethods)},
    {"password", free_text(is_any_text)}, {"level", integer(0, 0)},
};
constexpr Schema kSsServers[] = {object(kSsServer)};
constexpr Field kSsSettings[] = {{"servers", tuple(kSsServers)}};
constexpr Field kSsStream[] = {{"network", constant("tcp")}};

constexpr Field kVlessOutbound[] = {
    {"tag", constant("proxy")},
    {"protocol", constant("vless")},
    {"settings", object(kVlessSettings)},
    {"streamSettings", object(kVlessStream)},
};
constexpr Field kSsOutbound[] = {
    {"tag", constant("proxy")},
    {"protocol", constant("shadowsocks")},
    {"settings", object(kSsSettings)},
    {"streamSettings", object(kSsStream)},
};
constexpr Variant kXrayOutboundShapes[] = {
    {"protocol", "vless", kVlessOutbound},
    {"protocol", "shadowsocks", kSsOutbound},
};
constexpr Schema kXrayOutbounds[] = {shapes(kXrayOutboundShapes)};

constexpr Field kXrayRoot[] = {
    {"log", object(kXrayLog)},
    {"inbounds", tuple(kXrayInbounds)},
    {"outbounds", tuple(kXrayOutbounds)},
};
constexpr Schema kXraySchema = object(kXrayRoot);

// ---- sing-box ----

constexpr Field kSingboxLog[] = {{"level", constant("warn")}};

constexpr Field kDnsRemote[] = {
    {"type", constant("udp")}, {"tag", constant("dns-remote")}, {"server", constant("1.1.1.1")}};
constexpr Field kDnsDirect[] = {{"type", constant("udp")},
                                {"tag", constant("dns-direct")},
                                {"server", constant("1.1.1.1")},
                                {"detour", constant("direct")}};
constexpr Field kDnsFakeip[] = {{"type", constant("fakeip")},
                                {"tag", constant("dns-fakeip")},
                                {"inet4_range", constant("198.18.0.0/15")},
                                {"inet6_range", constant("fc00::/18")}};
constexpr Schema kDnsServers[] = {object(kDnsRemote), object(kDnsDirect), object(kDnsFakeip)};
constexpr Schema kQueryTypes[] = {constant("A"), constant("AAAA")};
constexpr Field kDnsRule[] = {{"query_type", tuple(kQueryTypes)},
                              {"server", constant("dns-fakeip")}};
constexpr Schema kDnsRules[] = {object(kDnsRule)};
constexpr Field kDns[] = {
    {"servers", tuple(kDnsServers)},
    {"rules", tuple(kDnsRules)},
    {"independent_cache", boolean(true)},
};

// The TUN, with the user-space stack: no other listener, interface or namespace.
constexpr Schema kTunAddresses[] = {constant("172.19.0.1/30"), constant("fdfe:dcba:9876::1/126")};
constexpr Field kTunInbound[] = {
    {"type", constant("tun")},
    {"tag", constant("tun-in")},
    {"interface_name", constant(names::kTunInterface)},
    {"address", tuple(kTunAddresses)},
    {"auto_route", boolean(true)},
    {"strict_route", boolean(true)},
    {"stack", constant("gvisor")},
    {"mtu", integer(1280, 1280)},
    {"sniff", boolean(true)},
    {"sniff_override_destination", boolean(false)},
};
constexpr Schema kSingboxInbounds[] = {object(kTunInbound)};

// The first outbound takes what no rule sends elsewhere: it must stay the proxy.
constexpr Field kSocksOutbound[] = {
    {"type", constant("socks")}, {"tag", constant("proxy")}, {"server", constant("127.0.0.1")},
    {"server_port", kSocksPort}, {"version", constant("5")}, {"udp_over_tcp", boolean(false)},
};
constexpr Field kDirectOutbound[] = {
    {"type", constant("direct")},
    {"tag", constant("direct")},
    {"domain_resolver", constant("dns-direct")},
};
constexpr Schema kSingboxOutbounds[] = {object(kSocksOutbound), object(kDirectOutbound)};

constexpr Field kHijackDnsRule[] = {{"protocol", constant("dns")},
                                    {"action", constant("hijack-dns")}};
constexpr Schema kProcessRegex = free_text(is_process_regex);
constexpr Field kSplitRule[] = {
    {"process_path_regex", list(kProcessRegex, 1, SIZE_MAX)},
    {"outbound", constant("direct")},
    {"invert", boolean(true), false},
};
constexpr Field kPrivateRule[] = {{"ip_is_private", boolean(true)},
                                  {"outbound", constant("direct")}};
constexpr Variant kRouteRuleShapes[] = {
    {"protocol", "", kHijackDnsRule},
    {"process_path_regex", "", kSplitRule},
    {"ip_is_private", "", kPrivateRule},
};
constexpr Schema kRouteRule = shapes(kRouteRuleShapes);
constexpr Field kRoute[] = {
    {"rules", list(kRouteRule, 2, 3)},
    {"auto_detect_interface", boolean(true)},
    {"default_domain_resolver", constant("dns-remote")},
    {"default_mark", integer(names::kSingboxMark, names::kSingboxMark)},
};

constexpr Field kSingboxRoot[] = {
    {"log", object(kSingboxLog)},
    {"dns", object(kDns)},
    {"inbounds", tuple(kSingboxInbounds)},
    {"outbounds", tuple(kSingboxOutbounds)},
    {"route", object(kRoute)},
};
constexpr Schema kSingboxSchema = object(kSingboxRoot);

// ---- the walk ----

// Whether a folded document key names a table field (table names are ASCII).
bool names_field(std::string_view folded, std::string_view name) {
    return text::equals_ignore_ascii_case(folded, name);
}

const json* field_of(const json& object, std::string_view name) {
    for (const auto& [key, value] : object.items()) {
        if (names_field(fold_key(key), name)) return &value;
    }
    return nullptr;
}

// Walks a document against a schema; the path grows and shrinks with the walk. The schema is a
// few levels deep and the walk never goes below it, so recursion is bounded.
class SchemaWalk {
  public:
    SchemaWalk(std::string_view program, std::uint16_t socks_port)
        : program_(program), socks_port_(socks_port) {}

    std::optional<std::string> check(const json& value, const Schema& schema) {
        switch (schema.kind) {
            case Kind::Object:
                return check_object(value, schema);
            case Kind::Array:
                return check_array(value, schema);
            case Kind::String:
                return check_string(value, schema);
            case Kind::Integer:
                return check_integer(value, schema);
            case Kind::Boolean:
                if (value.is_boolean() && value.get<bool>() == schema.truth) return std::nullopt;
                return refuse("value");
        }
        return refuse("value");
    }

  private:
    std::optional<std::string> refuse(std::string_view what) const {
        return fmt::format("{} config {} not allowed: {}", program_, what,
                           path_.empty() ? std::string_view("(top level)") : path_);
    }
    std::optional<std::string> missing() const {
        return fmt::format("{} config field missing: {}", program_, path_);
    }

    // Runs `f` with `segment` appended to the path.
    template <typename F>
    std::optional<std::string> at_key(std::string_view key, F&& f) {
        const std::size_t size = path_.size();
        if (!path_.empty()) path_.push_back('.');
        path_.append(key);
        auto result = f();
        path_.resize(size);
        return result;
    }
    template <typename F>
    std::optional<std::string> at_index(std::size_t i, F&& f) {
        const std::size_t size = path_.size();
        path_.append(fmt::format("[{}]", i));
        auto result = f();
        path_.resize(size);
        return result;
    }

    std::optional<std::string> check_object(const json& value, const Schema& schema) {
        if (!value.is_object()) return refuse("value");
        std::span<const Field> fields = schema.fields;
        if (!schema.variants.empty()) {
            const Variant* picked = nullptr;
            const Variant* tagged = nullptr;  // first variant whose tag field is present
            for (const auto& variant : schema.variants) {
                const json* tag = field_of(value, variant.tag);
                if (!tag) continue;
                if (!tagged) tagged = &variant;
                if (variant.value.empty() ||
                    (tag->is_string() && tag->get_ref<const std::string&>() == variant.value)) {
                    picked = &variant;
                    break;
                }
            }
            if (!picked) {
                if (!tagged) return at_key(schema.variants.front().tag, [&] { return missing(); });
                return at_key(written_key(value, tagged->tag), [&] { return refuse("value"); });
            }
            fields = picked->fields;
        }
        // Known fields first, in table order, so that a wrong tag is named before the fields
        // that only follow from it; then unknown keys; then missing ones.
        for (const auto& f : fields) {
            for (const auto& [key, member] : value.items()) {
                if (!names_field(fold_key(key), f.name)) continue;
                if (auto result = at_key(key, [&] { return check(member, f.schema); }))
                    return result;
                break;
            }
        }
        for (const auto& [key, member] : value.items()) {
            const std::string folded = fold_key(key);
            const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
                return names_field(folded, f.name);
            });
            if (!known) return at_key(key, [&] { return refuse("field"); });
        }
        for (const auto& f : fields) {
            if (f.required && !field_of(value, f.name))
                return at_key(f.name, [&] { return missing(); });
        }
        return std::nullopt;
    }

    // The key as the document spells it.
    static std::string written_key(const json& object, std::string_view name) {
        for (const auto& [key, value] : object.items()) {
            if (names_field(fold_key(key), name)) return key;
        }
        return std::string(name);
    }

    std::optional<std::string> check_array(const json& value, const Schema& schema) {
        if (!value.is_array()) return refuse("value");
        const bool fixed = !schema.tuple.empty();
        const std::size_t min = fixed ? schema.tuple.size() : schema.min_items;
        const std::size_t max = fixed ? schema.tuple.size() : schema.max_items;
        if (value.size() > max) return at_index(max, [&] { return refuse("field"); });
        for (std::size_t i = 0; i < value.size(); ++i) {
            const Schema& element = fixed ? schema.tuple[i] : *schema.items;
            if (auto result = at_index(i, [&] { return check(value[i], element); })) return result;
        }
        if (value.size() < min) return at_index(value.size(), [&] { return missing(); });
        return std::nullopt;
    }

    std::optional<std::string> check_string(const json& value, const Schema& schema) const {
        if (!value.is_string()) return refuse("value");
        const auto& s = value.get_ref<const std::string&>();
        bool admitted = false;
        if (schema.text)
            admitted = schema.text(s);
        else if (!schema.values.empty())
            admitted =
                std::find(schema.values.begin(), schema.values.end(), s) != schema.values.end();
        else
            admitted = s == schema.equals;
        return admitted ? std::nullopt : refuse("value");
    }

    std::optional<std::string> check_integer(const json& value, const Schema& schema) const {
        // Integers only: Go refuses 1.0 for an integer field, and 1e3 is a float here too.
        if (!value.is_number_integer()) return refuse("value");
        bool admitted = false;
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            admitted = schema.socks_port ? n == socks_port_
                                         : n <= static_cast<std::uint64_t>(INT64_MAX) &&
                                               static_cast<std::int64_t>(n) >= schema.min &&
                                               static_cast<std::int64_t>(n) <= schema.max;
        } else {
            const auto n = value.get<std::int64_t>();
            admitted = schema.socks_port ? n == socks_port_ : n >= schema.min && n <= schema.max;
        }
        return admitted ? std::nullopt : refuse("value");
    }

    std::string_view program_;
    std::uint16_t socks_port_;
    std::string path_;
};

std::optional<std::string> xray_error(const Parsed& parsed, std::uint16_t socks_port) {
    if (!parsed.duplicate.empty())
        return fmt::format("xray config contains duplicate key '{}'", parsed.duplicate);
    const json& doc = parsed.doc;
    if (const json* inbounds = member(doc, "inbounds"); inbounds && inbounds->is_array()) {
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json& element = (*inbounds)[i];
            if (!is_loopback_listen(element)) {
                return fmt::format("xray inbound {} must listen on loopback (got '{}')", i,
                                   listen_text(element));
            }
        }
    }
    return SchemaWalk("Xray", socks_port).check(doc, kXraySchema);
}

std::optional<std::string> forbidden_type(const json& doc, const char* section,
                                          bool (*allowed)(std::string_view)) {
    const json* list = member(doc, section);
    if (!list || !list->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json* type = member((*list)[i], "type");
        if (!type || !type->is_string()) continue;
        const auto& t = type->get_ref<const std::string&>();
        if (!allowed(t)) {
            return fmt::format(
                "sing-box config contains forbidden {} type '{}' at index {}",
                std::string_view(section).substr(0, std::string_view(section).size() - 1), t, i);
        }
    }
    return std::nullopt;
}

}  // namespace

XrayDocument read_xray_document(std::string_view xray_json, std::uint16_t socks_port) {
    XrayDocument out;
    std::string parse_error;
    auto parsed = parse_json(xray_json, &parse_error);
    if (!parsed) {
        out.error = "Invalid xray JSON: " + parse_error;
        return out;
    }
    const json& doc = parsed->doc;
    if (const json* server = first_server(doc)) {
        out.endpoint_port = port_of(member(*server, "port"));
        const json* address = member(*server, "address");
        if (address && address->is_string()) out.endpoint_host = address->get<std::string>();
    }
    if (const json* inbounds = non_empty_array(member(doc, "inbounds"))) {
        // Taken as a 16-bit value, like the port field Xray-core reads.
        if (auto port = non_negative_integer(member((*inbounds)[0], "port"))) {
            out.socks_port = static_cast<std::uint16_t>(*port);
        }
    }
    out.error = xray_error(*parsed, socks_port);
    return out;
}

std::optional<std::string> xray_with_server_addresses(std::string_view xray_json,
                                                      const std::string& host,
                                                      const std::vector<std::string>& addresses) {
    json doc = json::parse(xray_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // The screen admitted neither key, in any case Xray-core folds to them.
    doc["dns"] = {{"hosts", {{"full:" + host, addresses}}}};
    json* outbounds = nullptr;
    for (auto& [key, value] : doc.items())
        if (fold_key(key) == "outbounds") outbounds = &value;
    if (!outbounds || !outbounds->is_array() || outbounds->empty() || !(*outbounds)[0].is_object())
        return std::nullopt;
    json& proxy = (*outbounds)[0];
    json* stream = nullptr;
    for (auto& [key, value] : proxy.items())
        if (fold_key(key) == "streamsettings") stream = &value;
    if (!stream) stream = &(proxy["streamSettings"] = json::object());
    if (!stream->is_object()) return std::nullopt;
    (*stream)["sockopt"] = {{"domainStrategy", "UseIPv4"}};
    return doc.dump();
}

bool singbox_outbound_allowed(std::string_view type) {
    static constexpr std::string_view kAllowed[] = {
        "direct", "block",  "dns",         "selector", "urltest",   "socks", "http",     "vless",
        "vmess",  "trojan", "shadowsocks", "hysteria", "hysteria2", "tuic",  "wireguard"};
    std::string t = text::to_lower_ascii(type);
    return std::find(std::begin(kAllowed), std::end(kAllowed), t) != std::end(kAllowed);
}

bool singbox_inbound_allowed(std::string_view type) {
    std::string t = text::to_lower_ascii(type);
    return t == "tun" || t == "http" || t == "mixed" || t == "socks";
}

std::optional<std::string> singbox_document_error(std::string_view singbox_json,
                                                  std::uint16_t socks_port) {
    std::string parse_error;
    auto parsed = parse_json(singbox_json, &parse_error);
    if (!parsed) return "Invalid sing-box JSON: " + parse_error;
    if (!parsed->duplicate.empty())
        return fmt::format("sing-box config contains duplicate key '{}'", parsed->duplicate);
    const json& doc = parsed->doc;
    if (auto e = forbidden_type(doc, "outbounds", singbox_outbound_allowed)) return e;
    if (auto e = forbidden_type(doc, "inbounds", singbox_inbound_allowed)) return e;
    return SchemaWalk("sing-box", socks_port).check(doc, kSingboxSchema);
}

}  // namespace corvale::service
