/*
 * Manages host routes that send single IPv4 addresses through a chosen gateway, by running the ip
 * command. Addresses must parse as strict dotted quads before they reach its arguments. routes_
 * holds the addresses added successfully, and only those are deleted again, either singly or
 * together when the object is destroyed.
 */
#include "service/src/route_manager.hpp"

#include <algorithm>
#include <charconv>

#include "common/log.hpp"
#include "common/process.hpp"

namespace corvale::service {

namespace {

auto logger() {
    static auto l = log::get("corvale_service::route_manager");
    return l;
}

// For clean-up, where a route may already have gone with its interface; the result is dropped so
// that the caller carries on.
void run_ip_ignoring(const std::vector<std::string>& args) {
    (void)process::run("ip", args, process::RunOptions::quiet());
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = text.find('.', pos);
        std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Leading zeros are ambiguous (octal to some tools): refuse them.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // from_chars stops at the first non-digit, so the end pointer must be compared to refuse a
        // part such as "1a".
        if (ec != std::errc() || p != part.data() + part.size() || n > 255) return std::nullopt;
        if (++parts > 4) return std::nullopt;
        value = (value << 8) | n;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (parts != 4) return std::nullopt;
    return value;
}

std::string format_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::optional<std::string> parse_default_gateway(std::string_view output) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
        while (i < line.size()) {
            while (i < line.size() && ws(line[i])) ++i;
            std::size_t b = i;
            while (i < line.size() && !ws(line[i])) ++i;
            if (i > b) fields.push_back(line.substr(b, i - b));
        }
        auto via = std::find(fields.begin(), fields.end(), "via");
        if (via != fields.end()) {
            if (via + 1 == fields.end()) return std::nullopt;
            return std::string(*(via + 1));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Kernel routes outlive the process that added them, so they are deleted here.
RouteManager::~RouteManager() { clear_bypass_routes(); }

std::expected<void, std::string> RouteManager::add_bypass_route(const std::string& ip,
                                                                const std::string& gateway) {
    if (!parse_ipv4(ip)) return std::unexpected("Invalid IP address: " + ip);
    if (!parse_ipv4(gateway)) return std::unexpected("Invalid gateway address: " + gateway);
    // "replace" also succeeds when the route exists, so a second call can change the gateway. A
    // /32 covers one address and wins over any broader route.
    std::vector<std::string> args{"route", "replace", ip + "/32", "via", gateway};
    auto r = process::run("ip", args, process::RunOptions::stderr_only());
    if (!r) return std::unexpected("Failed to run ip route: " + r.error().message);
    if (!r->success()) return std::unexpected("route add failed: " + process::trim(process::lossy_utf8(r->err)));
    logger()->info("Added bypass route for {}", ip);
    // One entry per address, so a repeated add still leads to a single delete.
    if (std::find(routes_.begin(), routes_.end(), ip) == routes_.end()) routes_.push_back(ip);
    return {};
}

// Refuses addresses not in routes_, so routes made by others stay. The entry is erased even if the
// ip command fails.
std::expected<void, std::string> RouteManager::remove_bypass_route(const std::string& ip) {
    if (!parse_ipv4(ip)) return std::unexpected("Invalid IP address: " + ip);
    if (std::find(routes_.begin(), routes_.end(), ip) == routes_.end()) {
        return std::unexpected("Route " + ip + " was not added by Corvale");
    }
    run_ip_ignoring({"route", "del", ip + "/32"});
    std::erase(routes_, ip);
    logger()->info("Removed bypass route for {}", ip);
    return {};
}

void RouteManager::clear_bypass_routes() {
    // The list is emptied first, so a later call finds nothing to delete.
    auto taken = std::exchange(routes_, {});
    for (const auto& ip : taken) {
        run_ip_ignoring({"route", "del", ip + "/32"});
        logger()->info("Cleaned up bypass route for {}", ip);
    }
}

// Gives nothing if ip cannot be run or prints no gateway.
std::optional<std::string> RouteManager::default_gateway() const {
    std::vector<std::string> args{"route", "show", "default"};
    auto r = process::run("ip", args, process::RunOptions::stdout_only());
    if (!r) return std::nullopt;
    return parse_default_gateway(process::lossy_utf8(r->out));
}

}  // namespace corvale::service
