// The client's tunnel kinds and the names they go by.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace corvale::core {

enum class TunnelProtocol { OpenVpn, WireGuard, Xray, Shadowsocks };

inline constexpr TunnelProtocol kAllTunnelProtocols[] = {
    TunnelProtocol::OpenVpn, TunnelProtocol::WireGuard, TunnelProtocol::Xray,
    TunnelProtocol::Shadowsocks};

inline std::string_view display_name(TunnelProtocol p) {
    switch (p) {
        case TunnelProtocol::OpenVpn:
            return "OpenVPN";
        case TunnelProtocol::WireGuard:
            return "WireGuard";
        case TunnelProtocol::Xray:
            return "Xray";
        case TunnelProtocol::Shadowsocks:
            return "Shadowsocks";
    }
    return "";
}

// Every name the --protocol option accepts (after lower-casing), in the order the help lists
// the kinds; shell completion offers the same list.
struct TunnelProtocolName {
    std::string_view name;
    TunnelProtocol protocol;
};
inline constexpr TunnelProtocolName kTunnelProtocolNames[] = {
    {"wireguard", TunnelProtocol::WireGuard}, {"wg", TunnelProtocol::WireGuard},
    {"xray", TunnelProtocol::Xray},           {"shadowsocks", TunnelProtocol::Shadowsocks},
    {"ss", TunnelProtocol::Shadowsocks},      {"openvpn", TunnelProtocol::OpenVpn},
    {"ovpn", TunnelProtocol::OpenVpn}};

inline std::optional<TunnelProtocol> parse_tunnel_protocol(std::string_view text) {
    const std::string t = text::to_lower_ascii(text);
    for (const auto& entry : kTunnelProtocolNames)
        if (entry.name == t) return entry.protocol;
    return std::nullopt;
}

// Path segment of the premium configuration endpoint; also names cache files.
inline std::string_view premium_segment(TunnelProtocol p) {
    switch (p) {
        case TunnelProtocol::OpenVpn:
            return "ovpn";
        case TunnelProtocol::WireGuard:
            return "wg";
        case TunnelProtocol::Xray:
            return "xray";
        case TunnelProtocol::Shadowsocks:
            return "shadowsocks";
    }
    return "";
}

inline std::string_view free_segment(TunnelProtocol p) {
    return p == TunnelProtocol::Shadowsocks ? std::string_view("ss") : premium_segment(p);
}

}  // namespace corvale::core
