// Catalog and tunnel configuration records as the backend sends them and the caches keep them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/catalog/protocol.hpp"
#include "core/src/error.hpp"

namespace corvale::core {

struct Server {
    std::string id;
    std::string country;
    std::string city;
    std::optional<std::string> ip;
    bool premium = false;
    bool ovpn = false;
    bool wg = false;
    bool xray = false;
    bool shadowsocks = false;
    bool is_new = false;  // "new"
    std::optional<std::string> flag;
    std::optional<std::string> server_type;
    std::optional<std::int64_t> vps_id;

    bool supports(TunnelProtocol p) const {
        switch (p) {
            case TunnelProtocol::OpenVpn:
                return ovpn;
            case TunnelProtocol::WireGuard:
                return wg;
            case TunnelProtocol::Xray:
                return xray;
            case TunnelProtocol::Shadowsocks:
                return shadowsocks;
        }
        return false;
    }
    bool operator==(const Server&) const = default;
};

struct VpnConfigResponse {
    std::optional<std::string> conf_file;
    std::optional<std::string> ovpn_file;
    std::optional<std::string> vless_url;
    std::optional<std::string> ss_url;
    std::optional<bool> is_new;  // "is_new"
    bool operator==(const VpnConfigResponse&) const = default;
};

struct CachedConfig {
    std::optional<std::string> conf_file;
    std::optional<std::string> ovpn_file;
    std::optional<std::string> vless_url;
    std::optional<std::string> ss_url;
    std::uint64_t saved_at = 0;  // seconds since the epoch; 0 never expires

    VpnConfigResponse config() const {
        return {conf_file, ovpn_file, vless_url, ss_url, std::nullopt};
    }
    bool operator==(const CachedConfig&) const = default;
};

// A server-list body: {"servers": [...]} or a bare array. Failure: Network "Failed to parse
// servers: ..." with the bare-array parser's message.
Result<std::vector<Server>> parse_servers(std::string_view body);
// A bare array only; the parser's message on failure.
std::expected<std::vector<Server>, std::string> parse_server_array(std::string_view text);
namespace detail {
// The catalog read from the JSON parser's events alone, bare array or (with `object_form`)
// {"servers": [...]} first; the reference the fast reader is checked against.
std::expected<std::vector<Server>, std::string> read_catalog_events(std::string_view text,
                                                                    bool object_form);
}  // namespace detail

// Compact bare array, keys in the cache's fixed order.
std::string serialize_servers(const std::vector<Server>& servers);

// Failure: Network "Failed to parse VPN config: ...".
Result<VpnConfigResponse> parse_vpn_config(std::string_view body);
std::expected<CachedConfig, std::string> parse_cached_config(std::string_view text);
std::string serialize_cached_config(const CachedConfig& config);

// The configuration text a protocol uses; Vpn "No ... from API" when it is missing.
Result<std::string> select_config_item(const VpnConfigResponse& config, TunnelProtocol protocol);

}  // namespace corvale::core
