/*
 * Turns the JSON text that `ip -j` prints into small structs, and compares addresses by value.
 * Each parser goes through `parse_array`, so text that is not a JSON array gives nullopt, which
 * stays distinct from a valid but empty result. Route lists take a second step: `tunnel_routes`
 * reduces what `parse_ip_routes` read to a sorted list without duplicates.
 */
#include "service/src/screens/kernel_view.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace corvale::service {

namespace {

using nlohmann::json;

std::optional<json> parse_array(std::string_view text) {
    // With exceptions turned off, bad input comes back as a discarded value, which the next line
    // must test before use.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    return doc;
}

std::string string_field(const json& object, const char* key, std::string fallback = {}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

}  // namespace

bool same_address(std::string_view a, std::string_view b) {
    unsigned char x[sizeof(in6_addr)] = {}, y[sizeof(in6_addr)] = {};
    const std::string as(a), bs(b);
    if (::inet_pton(AF_INET, as.c_str(), x) == 1)
        return ::inet_pton(AF_INET, bs.c_str(), y) == 1 && std::memcmp(x, y, 4) == 0;
    if (::inet_pton(AF_INET6, as.c_str(), x) == 1)
        return ::inet_pton(AF_INET6, bs.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
    return false;
}

bool LinkAddresses::has(std::string_view address) const {
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& a) { return same_address(a, address); });
}

std::optional<LinkAddresses> parse_ip_addresses(std::string_view text, std::string_view ifname) {
    auto doc = parse_array(text);
    if (!doc) return std::nullopt;
    for (const auto& link : *doc) {
        if (!link.is_object() || string_field(link, "ifname") != ifname) continue;
        LinkAddresses out;
        if (auto flags = link.find("flags"); flags != link.end() && flags->is_array()) {
            out.up = std::any_of(flags->begin(), flags->end(),
                                 [](const json& f) { return f.is_string() && f == "UP"; });
        }
        if (auto info = link.find("addr_info"); info != link.end() && info->is_array()) {
            for (const auto& a : *info) {
                if (!a.is_object()) continue;
                std::string local = string_field(a, "local");
                if (!local.empty()) out.addresses.push_back(std::move(local));
            }
        }
        // A matching link without addresses is still a result; nullopt after the loop means that
        // no entry carries `ifname`.
        return out;
    }
    return std::nullopt;
}

std::optional<std::vector<KernelRoute>> parse_ip_routes(std::string_view text) {
    auto doc = parse_array(text);
    if (!doc) return std::nullopt;
    std::vector<KernelRoute> routes;
    for (const auto& r : *doc) {
        // One element that is not an object voids the whole list, so a caller never takes a
        // partial route list for a complete one.
        if (!r.is_object()) return std::nullopt;
        routes.push_back({string_field(r, "table", "main"), string_field(r, "type", "unicast"),
                          string_field(r, "dst")});
    }
    return routes;
}

std::vector<KernelRoute> tunnel_routes(const std::vector<KernelRoute>& routes) {
    std::vector<KernelRoute> out;
    for (const auto& r : routes) {
        if (r.table == "local" || r.type == "local" || r.type == "broadcast" ||
            r.type == "multicast" || r.dst.starts_with("fe80:") || r.dst.starts_with("ff00:")) {
            continue;
        }
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    // Sorted by table, type, then dst (the member order of `KernelRoute`), so two results compare
    // equal whatever order ip listed them in.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> parse_route_get_device(std::string_view text) {
    auto doc = parse_array(text);
    if (!doc || doc->size() != 1 || !(*doc)[0].is_object()) return std::nullopt;
    std::string dev = string_field((*doc)[0], "dev");
    if (dev.empty()) return std::nullopt;
    return dev;
}

}  // namespace corvale::service
