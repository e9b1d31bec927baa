#include "service/src/xray_tunnel.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
#include "service/src/child_processes.hpp"
#include "service/src/files.hpp"
#include "service/src/route_manager.hpp"
#include "service/src/vpn_handler.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using ipc::ServiceResponse;
using json = nlohmann::json;

namespace {

auto logger() {
    static auto l = log::get("corvale_service::vpn_handler");
    return l;
}

// A key as the Go programs match it against a field name: ASCII letters without case, and the
// two non-ASCII letters whose case folding reaches ASCII (KELVIN SIGN, LONG S).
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
std::optional<Parsed> parse_json(std::string_view text, std::string* error = nullptr) {
    Parsed parsed;
    std::vector<std::vector<std::string>> open;
    auto track = [&](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == json::parse_event_t::key && !open.empty()) {
            std::string folded = fold_key(value.get_ref<const std::string&>());
            auto& seen = open.back();
            if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
                if (parsed.duplicate.empty()) parsed.duplicate = value.get<std::string>();
            } else {
                seen.push_back(std::move(folded));
            }
        }
        return true;
    };
    try {
        parsed.doc = json::parse(text, track);
        return parsed;
    } catch (const json::exception& e) {
        if (error) *error = e.what();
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
           (listen->get_ref<const std::string&>() == "127.0.0.1" || listen->get_ref<const std::string&>() == "::1");
}

std::string listen_text(const json& element) {
    const json* listen = member(element, "listen");
    return listen && listen->is_string() ? listen->get<std::string>() : std::string();
}

// Walks every object in the document (without recursion: a document may nest deeply) and
// returns the path of the first key from `names`. Paths are only spelled out for a hit, so a
// deep document costs linear time.
std::optional<std::string> find_key_anywhere(const json& doc, std::initializer_list<std::string_view> names) {
    struct Step {
        std::size_t parent;
        std::string segment;  // an object key, or "[i]" for an array element
        bool index;
    };
    constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
    std::vector<Step> steps;
    auto spell = [&](std::size_t at, std::string_view key) {
        std::vector<const Step*> chain;
        for (std::size_t i = at; i != kRoot; i = steps[i].parent) chain.push_back(&steps[i]);
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!path.empty() && !(*it)->index) path.push_back('.');
            path += (*it)->segment;
        }
        if (!path.empty()) path.push_back('.');
        return path.append(key);
    };
    struct Node {
        const json* value;
        std::size_t step;  // kRoot for the document itself
    };
    std::vector<Node> stack{{&doc, kRoot}};
    std::vector<Node> children;
    while (!stack.empty()) {
        Node node = stack.back();
        stack.pop_back();
        children.clear();
        if (node.value->is_object()) {
            for (const auto& [key, value] : node.value->items()) {
                for (auto name : names) {
                    if (fold_key(key) == name) return spell(node.step, key);
                }
                if (value.is_structured()) {
                    steps.push_back({node.step, key, false});
                    children.push_back({&value, steps.size() - 1});
                }
            }
        } else if (node.value->is_array()) {
            std::size_t i = 0;
            for (const auto& value : *node.value) {
                if (value.is_structured()) {
                    steps.push_back({node.step, "[" + std::to_string(i) + "]", true});
                    children.push_back({&value, steps.size() - 1});
                }
                ++i;
            }
        }
        // Reversed so that the walk visits the document in its written order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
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

std::optional<std::string> forbidden_type(const json& doc, const char* section, bool (*allowed)(std::string_view)) {
    const json* list = member(doc, section);
    if (!list || !list->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json* type = member((*list)[i], "type");
        if (!type || !type->is_string()) continue;
        const auto& t = type->get_ref<const std::string&>();
        if (!allowed(t)) {
            return fmt::format("sing-box config contains forbidden {} type '{}' at index {}",
                               std::string_view(section).substr(0, std::string_view(section).size() - 1), t, i);
        }
    }
    return std::nullopt;
}

// Logs the last lines of a program's log, cleaned like error texts.
void log_tail(std::string_view heading, const std::string& path) {
    auto raw = read_file(path);
    if (!raw || raw->empty()) return;
    std::string text = process::lossy_utf8(*raw);
    std::string tail = tail_lines(text, 20);
    std::string cleaned;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = tail.find('\n', start);
        cleaned += sanitize_error(std::string_view(tail).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        cleaned.push_back('\n');
        start = end + 1;
    }
    logger()->error("{}\n{}", heading, cleaned);
}

// A plain TCP connection to the loopback port, given up after `limit`.
asio::awaitable<bool> loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    auto result = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    bool open = result.index() == 0 && !std::get<0>(std::get<0>(result));
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return open;
}

std::optional<std::string> find_program(std::string_view name) {
    auto& env = xray_driver_env();
    return env.find_program ? env.find_program(name) : find_proxy_program(name);
}

bool tun_exists() {
    std::error_code ec;
    auto status = fs::symlink_status(xray_driver_env().net_class_dir + "/" + std::string(kTunInterface), ec);
    return !ec && fs::exists(status);
}

void add_endpoint_route(RouteManager& routes, std::string_view xray_json) {
    auto address = xray_endpoint_address(xray_json);
    if (!address) {
        logger()->warn("Could not extract xray endpoint address for bypass route");
        return;
    }
    auto gateway = routes.default_gateway();
    if (!gateway) {
        logger()->warn("No default gateway found \u2014 endpoint bypass route skipped");
        return;
    }
    if (auto r = routes.add_bypass_route(*address, *gateway); !r) {
        logger()->warn("Endpoint bypass route failed ({} via {}): {}", *address, *gateway, r.error());
    }
}

}  // namespace

XrayDriverEnv& xray_driver_env() {
    static XrayDriverEnv env;
    return env;
}

std::optional<std::uint16_t> xray_endpoint_port(std::string_view xray_json) {
    auto parsed = parse_json(xray_json);
    if (!parsed) return std::nullopt;
    const json* server = first_server(parsed->doc);
    return server ? port_of(member(*server, "port")) : std::nullopt;
}

std::optional<std::string> xray_endpoint_address(std::string_view xray_json) {
    auto parsed = parse_json(xray_json);
    if (!parsed) return std::nullopt;
    const json* server = first_server(parsed->doc);
    const json* address = server ? member(*server, "address") : nullptr;
    if (!address || !address->is_string()) return std::nullopt;
    const std::string& host = address->get_ref<const std::string&>();
    if (parse_ipv4(host)) return host;
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;

    std::string service = std::to_string(port_of(member(*server, "port")).value_or(443));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeaddrinfo(result);
    return found;
}

std::optional<std::string> xray_document_error(std::string_view xray_json) {
    std::string parse_error;
    auto parsed = parse_json(xray_json, &parse_error);
    if (!parsed) return "Invalid xray JSON: " + parse_error;
    if (!parsed->duplicate.empty()) return fmt::format("xray config contains duplicate key '{}'", parsed->duplicate);
    const json* doc = &parsed->doc;

    if (const json* inbounds = member(*doc, "inbounds"); inbounds && inbounds->is_array()) {
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json& element = (*inbounds)[i];
            if (!is_loopback_listen(element)) {
                return fmt::format("xray inbound {} must listen on loopback (got '{}')", i, listen_text(element));
            }
        }
    }

    // Root runs this document for any local user who holds the IPC token: it must not make
    // Xray-core write or read files the document names.
    if (const json* log = member(*doc, "log")) {
        for (const char* key : {"access", "error"}) {
            if (!names_no_file(member(*log, key), true)) {
                return fmt::format("xray config contains forbidden key 'log.{}'", key);
            }
        }
    }
    if (auto path = find_key_anywhere(*doc, {"certificatefile", "keyfile"})) {
        return fmt::format("xray config contains forbidden key '{}'", *path);
    }
    return std::nullopt;
}

std::uint16_t xray_socks_port(std::string_view xray_json) {
    auto parsed = parse_json(xray_json);
    if (!parsed) return kDefaultSocksPort;
    const json* inbounds = non_empty_array(member(parsed->doc, "inbounds"));
    if (!inbounds) return kDefaultSocksPort;
    auto port = non_negative_integer(member((*inbounds)[0], "port"));
    // Taken as a 16-bit value, like the port field Xray-core reads.
    return port ? static_cast<std::uint16_t>(*port) : kDefaultSocksPort;
}

bool singbox_outbound_allowed(std::string_view type) {
    static constexpr std::string_view kAllowed[] = {"direct", "block",  "dns",         "selector",  "urltest",
                                                    "socks",  "http",   "vless",       "vmess",     "trojan",
                                                    "shadowsocks", "hysteria", "hysteria2", "tuic", "wireguard"};
    std::string t = to_lower_ascii(type);
    for (auto a : kAllowed) {
        if (t == a) return true;
    }
    return false;
}

bool singbox_inbound_allowed(std::string_view type) {
    std::string t = to_lower_ascii(type);
    return t == "tun" || t == "http" || t == "mixed" || t == "socks";
}

std::optional<std::string> singbox_document_error(std::string_view singbox_json) {
    std::string parse_error;
    auto parsed = parse_json(singbox_json, &parse_error);
    if (!parsed) return "Invalid sing-box JSON: " + parse_error;
    if (!parsed->duplicate.empty()) return fmt::format("sing-box config contains duplicate key '{}'", parsed->duplicate);
    const json* doc = &parsed->doc;
    if (auto e = forbidden_type(*doc, "outbounds", singbox_outbound_allowed)) return e;
    if (auto e = forbidden_type(*doc, "inbounds", singbox_inbound_allowed)) return e;

    // The same rules as for Xray-core: proxy inbounds stay on loopback, and no file the
    // document names is read or written by root.
    if (const json* inbounds = member(*doc, "inbounds"); inbounds && inbounds->is_array()) {
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json& element = (*inbounds)[i];
            const json* type = member(element, "type");
            if (!type || !type->is_string() || to_lower_ascii(type->get_ref<const std::string&>()) == "tun") continue;
            if (!is_loopback_listen(element)) {
                return fmt::format("sing-box inbound {} must listen on loopback (got '{}')", i, listen_text(element));
            }
        }
    }
    if (const json* log = member(*doc, "log"); log && !names_no_file(member(*log, "output"), false)) {
        return std::string("sing-box config contains forbidden key 'log.output'");
    }
    if (member(*doc, "experimental")) return std::string("sing-box config contains forbidden key 'experimental'");
    if (const json* route = member(*doc, "route")) {
        if (const json* sets = member(*route, "rule_set"); sets && sets->is_array()) {
            for (std::size_t i = 0; i < sets->size(); ++i) {
                if (member((*sets)[i], "path")) {
                    return fmt::format("sing-box config contains forbidden key 'route.rule_set[{}].path'", i);
                }
            }
        }
        // Older sing-box downloads its geo databases to these paths.
        for (const char* db : {"geoip", "geosite"}) {
            const json* section = member(*route, db);
            if (section && member(*section, "path")) {
                return fmt::format("sing-box config contains forbidden key 'route.{}.path'", db);
            }
        }
    }
    if (auto path = find_key_anywhere(*doc, {"certificate_path", "key_path"})) {
        return fmt::format("sing-box config contains forbidden key '{}'", *path);
    }
    return std::nullopt;
}

boost::asio::awaitable<ServiceResponse> VpnHandler::connect_xray(const std::string& singbox_json,
                                                                 const std::string& xray_json) {
    endpoint_port_ = xray_endpoint_port(xray_json);
    if (cancelled_before_start("Xray connect cancelled before start")) co_return get_status();
    begin_connecting(ipc::VpnProtocol::Xray);

    if (auto e = xray_document_error(xray_json)) co_return fail(*e);
    auto xray = find_program("xray");
    if (!xray) co_return fail("xray.exe not found. Please ensure it is bundled.");
    if (auto w = write_file(paths_.xray_config(), xray_json, 0600); !w) {
        co_return fail("Failed to write xray config: " + w.error());
    }
    const std::uint16_t socks_port = xray_socks_port(xray_json);
    add_endpoint_route(routes_, xray_json);

    if (auto started = children_.start_xray(*xray); !started) co_return fail(started.error());

    bool socks_up = false;
    for (int attempt = 0; attempt < timings_.socks_polls && !socks_up; ++attempt) {
        if (is_cancelled()) co_return co_await disconnect();
        if (auto& child = children_.xray_child()) {
            auto exited = child->try_wait();
            if (exited && *exited) break;  // the port will not come up
        }
        socks_up = co_await loopback_port_open(socks_port, timings_.socks_poll);
        if (!socks_up) co_await sleep_for(timings_.socks_poll);
    }
    if (!socks_up) {
        log_tail("xray-core log (tail):", paths_.xray_log());
        co_await children_.stop_xray();
        co_return fail("xray-core SOCKS did not come up");
    }

    auto singbox_failure = [&](std::string error) -> boost::asio::awaitable<ServiceResponse> {
        co_await children_.stop_xray();
        co_return fail(error);
    };
    if (auto e = singbox_document_error(singbox_json)) co_return co_await singbox_failure(*e);
    if (auto w = write_file(paths_.singbox_config(), singbox_json, 0600); !w) {
        co_return co_await singbox_failure("Failed to write sing-box config: " + w.error());
    }
    auto singbox = find_program("sing-box");
    if (!singbox) co_return co_await singbox_failure("sing-box.exe not found. Please ensure it is bundled.");
    if (auto started = children_.start_singbox(*singbox); !started) {
        co_return co_await singbox_failure(started.error());
    }

    for (int poll = 0; poll < timings_.tun_polls; ++poll) {
        co_await sleep_for(timings_.tunnel_poll);
        if (is_cancelled()) {
            logger()->info("sing-box connect cancelled by user");
            co_return co_await disconnect();
        }
        if (tun_exists()) co_return finish_connected("sing-box TUN connected");
    }

    if (auto& slot = children_.singbox_child()) {
        auto child = std::make_shared<process::Child>(std::move(*slot));
        slot.reset();
        auto exited = child->try_wait();
        if (!exited) {
            logger()->error("Failed to check sing-box status: {}", exited.error());
        } else if (*exited) {
            logger()->error("sing-box exited early with status: {}", (*exited)->describe());
        } else {
            logger()->error("sing-box is running but TUN interface not found");
        }
        co_await run_blocking([child] {
            child->send_signal(SIGKILL);
            (void)child->wait();
            child->close_pipes();
        });
    }
    log_tail("sing-box log (tail):", paths_.singbox_log());
    remove_quietly(paths_.singbox_log());
    remove_quietly(paths_.singbox_config());
    co_return co_await singbox_failure("sing-box TUN did not come up within 20 seconds");
}

}  // namespace corvale::service
