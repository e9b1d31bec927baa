#include "service/src/proxy_screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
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
        *error = e.what();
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

// Walks every member and element below `root` (without recursion: a document may nest deeply)
// and returns the path of the first one `hit(folded_key, value)` picks; array elements come with
// an empty key. Paths are only spelled out for a hit, so a deep document costs linear time.
template <typename Hit>
std::optional<std::string> find_in(const json& root, std::string_view prefix, Hit&& hit) {
    struct Step {
        std::size_t parent;
        std::string segment;  // an object key, or "[i]" for an array element
        bool index;
    };
    constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
    std::vector<Step> steps;
    auto spell = [&](std::size_t at, std::string_view last, bool index) {
        std::vector<const Step*> chain;
        for (std::size_t i = at; i != kRoot; i = steps[i].parent) chain.push_back(&steps[i]);
        std::string path(prefix);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!path.empty() && !(*it)->index) path.push_back('.');
            path += (*it)->segment;
        }
        if (!path.empty() && !index) path.push_back('.');
        return path.append(last);
    };
    struct Node {
        const json* value;
        std::size_t step;  // kRoot for `root` itself
    };
    std::vector<Node> stack{{&root, kRoot}};
    std::vector<Node> children;
    while (!stack.empty()) {
        Node node = stack.back();
        stack.pop_back();
        children.clear();
        if (node.value->is_object()) {
            for (const auto& [key, value] : node.value->items()) {
                if (hit(std::string_view(fold_key(key)), value))
                    return spell(node.step, key, false);
                if (value.is_structured()) {
                    steps.push_back({node.step, key, false});
                    children.push_back({&value, steps.size() - 1});
                }
            }
        } else if (node.value->is_array()) {
            std::size_t i = 0;
            for (const auto& value : *node.value) {
                std::string segment = "[" + std::to_string(i++) + "]";
                if (hit(std::string_view(), value)) return spell(node.step, segment, true);
                if (value.is_structured()) {
                    steps.push_back({node.step, std::move(segment), true});
                    children.push_back({&value, steps.size() - 1});
                }
            }
        }
        // Reversed so that the walk visits the document in its written order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return std::nullopt;
}

// The first top-level key (folded) outside `allowed`.
std::optional<std::string> unknown_section(const json& doc,
                                           std::initializer_list<std::string_view> allowed) {
    if (!doc.is_object()) return std::nullopt;
    for (const auto& [key, value] : doc.items()) {
        std::string folded = fold_key(key);
        if (std::find(allowed.begin(), allowed.end(), folded) == allowed.end()) return folded;
    }
    return std::nullopt;
}

// Whether an optional file setting is left at "no file".
bool names_no_file(const json* value, bool none_allowed) {
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return false;
    const auto& s = value->get_ref<const std::string&>();
    return s.empty() || (none_allowed && s == "none");
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

bool string_starts_with_folded(const json& value, std::string_view prefix) {
    return value.is_string() &&
           text::to_lower_ascii(value.get_ref<const std::string&>()).starts_with(prefix);
}

std::optional<std::string> xray_error(const Parsed& parsed) {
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

    // Root runs this document for any local user who holds the IPC token. A client document
    // needs these sections only; the rest run control APIs (api), listeners (metrics), reverse
    // bridges or Unix-socket transports (reverse, transport).
    if (auto key = unknown_section(
            doc, {"log", "inbounds", "outbounds", "routing", "dns", "policy", "stats"})) {
        return fmt::format("xray config contains forbidden key '{}'", *key);
    }
    if (const json* log = member(doc, "log")) {
        for (const char* key : {"access", "error"}) {
            if (!names_no_file(member(*log, key), true)) {
                return fmt::format("xray config contains forbidden key 'log.{}'", key);
            }
        }
    }
    // Files read or written (certificates, TLS key logs) and Unix sockets (domain-socket
    // transport, fallback destinations) named anywhere in the document.
    auto hit = [](std::string_view key, const json& value) {
        return is_one_of(key, {"certificatefile", "keyfile", "masterkeylog", "dssettings",
                               "fallbacks"}) ||
               (key == "network" && string_starts_with_folded(value, "domainsocket"));
    };
    if (auto path = find_in(doc, "", hit))
        return fmt::format("xray config contains forbidden key '{}'", *path);
    // "ext:file:tag" in rules loads a file by a name relative to the asset directory.
    for (const char* section : {"routing", "dns"}) {
        const json* value = member(doc, section);
        if (!value) continue;
        auto ext = [](std::string_view, const json& v) {
            return string_starts_with_folded(v, "ext:");
        };
        if (auto path = find_in(*value, section, ext)) {
            return fmt::format("xray config contains forbidden key '{}'", *path);
        }
    }
    return std::nullopt;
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

// sing-box keys that name a file or directory root would read or write. `process_path` only
// matches connections against a program's path.
bool singbox_file_key(std::string_view key) {
    return (key.ends_with("_path") && key != "process_path") || key.ends_with("_directory") ||
           key == "directory";
}

}  // namespace

XrayDocument read_xray_document(std::string_view xray_json) {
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
    out.error = xray_error(*parsed);
    return out;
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

std::optional<std::string> singbox_document_error(std::string_view singbox_json) {
    std::string parse_error;
    auto parsed = parse_json(singbox_json, &parse_error);
    if (!parsed) return "Invalid sing-box JSON: " + parse_error;
    if (!parsed->duplicate.empty())
        return fmt::format("sing-box config contains duplicate key '{}'", parsed->duplicate);
    const json& doc = parsed->doc;
    if (auto e = forbidden_type(doc, "outbounds", singbox_outbound_allowed)) return e;
    if (auto e = forbidden_type(doc, "inbounds", singbox_inbound_allowed)) return e;

    // The same rules as for Xray-core: proxy inbounds stay on loopback, and no file the
    // document names is read or written by root.
    if (const json* inbounds = member(doc, "inbounds"); inbounds && inbounds->is_array()) {
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json& element = (*inbounds)[i];
            const json* type = member(element, "type");
            if (!type || !type->is_string() ||
                text::to_lower_ascii(type->get_ref<const std::string&>()) == "tun")
                continue;
            if (!is_loopback_listen(element)) {
                return fmt::format("sing-box inbound {} must listen on loopback (got '{}')", i,
                                   listen_text(element));
            }
        }
    }
    // A client document needs these sections only; the rest run control APIs and caches
    // (experimental), endpoints with state directories (endpoints), services with listeners
    // (services), or read certificate stores (certificate).
    if (auto key = unknown_section(doc, {"log", "dns", "inbounds", "outbounds", "route"})) {
        return fmt::format("sing-box config contains forbidden key '{}'", *key);
    }
    if (const json* log = member(doc, "log");
        log && !names_no_file(member(*log, "output"), false)) {
        return std::string("sing-box config contains forbidden key 'log.output'");
    }
    for (const char* section : {"log", "dns", "inbounds", "outbounds", "route"}) {
        const json* value = member(doc, section);
        if (!value) continue;
        // Outside inbounds and outbounds a `path` names a file (rule sets, hosts files, geo
        // databases); inside them it is an HTTP path.
        bool path_is_file =
            std::string_view(section) != "inbounds" && std::string_view(section) != "outbounds";
        auto hit = [&](std::string_view key, const json&) {
            return singbox_file_key(key) || (path_is_file && key == "path");
        };
        if (auto path = find_in(*value, section, hit)) {
            return fmt::format("sing-box config contains forbidden key '{}'", *path);
        }
    }
    return std::nullopt;
}

}  // namespace corvale::service
