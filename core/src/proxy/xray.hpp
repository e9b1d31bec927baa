// Proxy share links ("vless://", "ss://") and the Xray-core / sing-box documents built from them.
// Everything here is pure: no files, no processes, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"
#include "core/src/error.hpp"

namespace corvale::core::vpn {

// Local SOCKS5 endpoint that Xray-core offers and sing-box forwards into.
inline constexpr std::string_view kSocksListen = "127.0.0.1";
// Must match the daemon's TUN check and the kill switch's accepted mark.

struct VlessLink {
    std::string uuid;
    std::string address;
    std::uint16_t port = 443;
    std::string flow;
    std::string security = "reality";
    std::string network = "tcp";
    std::string sni;
    std::string fingerprint = "chrome";
    std::string public_key;
    std::string short_id;
    std::string path = "/";
    std::string host;
    std::string service_name;

    bool operator==(const VlessLink&) const = default;
};

struct ShadowsocksLink {
    std::string method;
    std::string password;
    std::string address;
    std::uint16_t port = 0;

    bool operator==(const ShadowsocksLink&) const = default;
};

enum class SplitMode { Off, Exclude, Include };

// "Off", "Exclude", "Include".
std::string_view split_mode_name(SplitMode mode);

struct SplitTunnel {
    SplitMode mode = SplitMode::Off;
    std::vector<std::string> apps;  // as the user typed them

    bool operator==(const SplitTunnel&) const = default;
};

// Trimmed file names, without blanks, over-long names or case-insensitive repeats.
std::vector<std::string> normalized_apps(const SplitTunnel& split);

// True when the request would put a split-tunnel rule into the sing-box document.
bool split_tunnel_has_apps(const std::optional<SplitTunnel>& split);

// `server_ip` is the catalog address of the server; it stands in when the link has no host.
Result<VlessLink> parse_vless_link(std::string_view link,
                                   const std::optional<std::string_view>& server_ip);
Result<ShadowsocksLink> parse_shadowsocks_link(std::string_view link,
                                               const std::optional<std::string_view>& server_ip);

// Port of a "vless://" or "ss://" link; nothing for other texts or links that do not parse.
std::optional<std::uint16_t> share_link_port(std::string_view link,
                                             const std::optional<std::string_view>& server_ip);

// The documents, as pretty JSON text (two-space indent, keys sorted).
std::string build_singbox_config(const std::optional<SplitTunnel>& split);
Result<std::string> build_xray_vless_config(std::string_view link,
                                            const std::optional<std::string_view>& server_ip);
Result<std::string> build_xray_shadowsocks_config(std::string_view link,
                                                  const std::optional<std::string_view>& server_ip);

// Exposed for tests: the strict decoders the link parser is built on.
std::optional<std::string> decode_base64_any(std::string_view text);
std::string percent_decode(std::string_view text);

}  // namespace corvale::core::vpn
