// Records and frames that cross the daemon's Unix socket. Both programs use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvale::ipc {

inline constexpr std::uint32_t kProtocolVersion = 1;
// Largest body a frame may announce; also the daemon's per-connection buffer cap.
inline constexpr std::size_t kMaxMessageSize = 1048576;
inline constexpr std::size_t kHeaderSize = 4;

// Reconnecting: the user asked for a tunnel, it is down, and the daemon is bringing it back while
// the kill switch and the IPv6 guard hold.
enum class VpnState { Disconnected, Connecting, Connected, Disconnecting, Error, Reconnecting };
enum class VpnProtocol { WireGuard, OpenVpn, Xray };

std::string_view to_string(VpnState state);
std::string_view to_string(VpnProtocol protocol);
std::optional<VpnState> parse_vpn_state(std::string_view text);
std::optional<VpnProtocol> parse_vpn_protocol(std::string_view text);

// The catalog entry a connect was for, as the client named it: shown back, never acted on.
struct ServerLabel {
    std::string id;
    std::string country;
    std::string city;
    bool operator==(const ServerLabel&) const = default;
};
// What the daemon accepts as a label: each field short and free of control characters.
bool server_label_ok(const ServerLabel& label);

struct VpnServiceStatus {
    VpnState state = VpnState::Disconnected;
    std::optional<VpnProtocol> protocol;
    std::optional<std::string> connected_since;
    std::optional<std::string> error_message;
    std::optional<std::uint64_t> bytes_in;
    std::optional<std::uint64_t> bytes_out;
    std::vector<std::string>
        dns_servers;  // in use while connected; left out of the JSON when empty
    std::optional<std::uint32_t> reconnect_attempt;  // while reconnecting, counted from 1
    // Lockdown holds traffic back because no tunnel is up; left out of the JSON when false.
    bool lockdown_blocking = false;
    // Why the daemon's settings file could not be used (lockdown then stays on).
    std::optional<std::string> settings_error;
    // The local-network setting blocks it; left out of the JSON when false.
    bool lan_blocked = false;
    // Another program keeps changing the system resolver, and the daemon stopped putting the
    // tunnel's servers back; left out of the JSON when false.
    bool dns_overridden = false;
    // The kill switch holds the tunnel's traffic in; left out of the JSON when false.
    bool kill_switch = false;
    // Addresses routed around the tunnel by the uplink; left out of the JSON when empty.
    std::vector<std::string> bypass_routes{};
    // The server the connect named, while a tunnel is wanted; left out of the JSON when unknown.
    std::optional<ServerLabel> server{};
    bool operator==(const VpnServiceStatus&) const = default;
};

// The daemon's persistent settings, as GetSettings reports them.
struct DaemonSettings {
    bool lockdown = false;
    bool auto_connect = false;
    std::optional<std::string> settings_error;
    bool allow_lan = true;
    bool kill_switch = false;  // every connect gets the kill switch
    bool operator==(const DaemonSettings&) const = default;
};

// A process kept outside the tunnel, as ListExcluded reports it.
struct ExcludedEntry {
    std::uint32_t pid = 0;
    std::string name;
    bool operator==(const ExcludedEntry&) const = default;
};

struct ServiceResponse {
    bool success = false;
    std::optional<VpnServiceStatus> status;
    std::optional<std::string> error;
    std::optional<DaemonSettings> settings;              // GetSettings and SetSettings only
    std::optional<std::vector<ExcludedEntry>> excluded;  // ListExcluded only
    bool operator==(const ServiceResponse&) const = default;

    static ServiceResponse ok() {
        return {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    }
    static ServiceResponse failure(std::string text) {
        return {false, std::nullopt, std::move(text), std::nullopt, std::nullopt};
    }
    static ServiceResponse with_status(VpnServiceStatus s) {
        return {true, std::move(s), std::nullopt, std::nullopt, std::nullopt};
    }
    static ServiceResponse with_settings(DaemonSettings s) {
        return {true, std::nullopt, std::nullopt, std::move(s), std::nullopt};
    }
};

namespace cmd {
// What a connect asks the daemon to put around its tunnel, in the same step: the kill switch,
// before the tunnel carries anything, and addresses kept outside the tunnel (routed by the
// uplink and, with the kill switch, let out). Written on the wire only when asked for.
struct ConnectProtection {
    bool kill_switch = false;
    std::vector<std::string> bypass_ips;
    bool allow_split_tunnel = false;
    // Which catalog entry this is, for the status to name.
    std::optional<ServerLabel> server{};
    // Programs the daemon keeps outside a WireGuard or OpenVPN tunnel, by name.
    std::vector<std::string> exclude_apps = {};
    // ... or the only programs that use it (every other program is kept outside).
    std::vector<std::string> only_apps = {};
    bool operator==(const ConnectProtection&) const = default;
};
struct ConnectWireGuard {
    ConnectWireGuard() = default;
    ConnectWireGuard(std::string c, ConnectProtection p = {})
        : config(std::move(c)), protection(std::move(p)) {}
    std::string config;
    ConnectProtection protection;
    bool operator==(const ConnectWireGuard&) const = default;
};
struct ConnectOpenVpn {
    ConnectOpenVpn() = default;
    ConnectOpenVpn(std::string c, ConnectProtection p = {})
        : config(std::move(c)), protection(std::move(p)) {}
    std::string config;
    ConnectProtection protection;
    bool operator==(const ConnectOpenVpn&) const = default;
};
struct ConnectXray {
    ConnectXray() = default;
    ConnectXray(std::string singbox, std::string xray, ConnectProtection p = {})
        : config_json(std::move(singbox)),
          xray_config_json(std::move(xray)),
          protection(std::move(p)) {}
    std::string config_json;       // sing-box document
    std::string xray_config_json;  // Xray-core document
    ConnectProtection protection;
    bool operator==(const ConnectXray&) const = default;
};
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
struct GetStatus {
    bool operator==(const GetStatus&) const = default;
};
struct AddBypassRoute {
    std::string ip;
    std::string gateway;
    bool operator==(const AddBypassRoute&) const = default;
};
struct AddBypassRoutes {
    std::vector<std::string> ips;
    std::string gateway;
    bool operator==(const AddBypassRoutes&) const = default;
};
struct RemoveBypassRoute {
    std::string ip;
    bool operator==(const RemoveBypassRoute&) const = default;
};
struct EnableKillSwitch {
    std::string server_ip;
    std::uint16_t server_port = 0;
    std::string tunnel_interface;
    std::vector<std::string> bypass_ips;
    bool allow_split_tunnel = false;
    bool operator==(const EnableKillSwitch&) const = default;
};
struct DisableKillSwitch {
    bool operator==(const DisableKillSwitch&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct GetSettings {
    bool operator==(const GetSettings&) const = default;
};
// Only the fields given change.
struct SetSettings {
    std::optional<bool> lockdown;
    std::optional<bool> auto_connect;
    // IPv4 addresses of the backend, let through while lockdown blocks so login still works.
    std::optional<std::vector<std::string>> api_addresses;
    // The local networks reachable outside the tunnel.
    std::optional<bool> allow_lan;
    // Every connect gets the kill switch; turned on, it protects the tunnel up now.
    std::optional<bool> kill_switch;
    bool operator==(const SetSettings&) const = default;
};
// Moves a running process out of the tunnel: its new connections leave by the uplink.
struct ExcludeProcess {
    std::uint32_t pid = 0;
    bool operator==(const ExcludeProcess&) const = default;
};
struct ListExcluded {
    bool operator==(const ListExcluded&) const = default;
};
}  // namespace cmd

// Alternative order is the wire order of the variants; the unknown-variant text lists them so.
using ServiceCommand =
    std::variant<cmd::ConnectWireGuard, cmd::ConnectOpenVpn, cmd::ConnectXray, cmd::Disconnect,
                 cmd::GetStatus, cmd::AddBypassRoute, cmd::AddBypassRoutes, cmd::RemoveBypassRoute,
                 cmd::EnableKillSwitch, cmd::DisableKillSwitch, cmd::Ping, cmd::GetSettings,
                 cmd::SetSettings, cmd::ExcludeProcess, cmd::ListExcluded>;

std::string_view command_name(const ServiceCommand& command);
// The protection a Connect* command asks for; nothing for other commands.
const cmd::ConnectProtection* connect_protection(const ServiceCommand& command);
cmd::ConnectProtection* connect_protection(ServiceCommand& command);

struct ServiceRequest {
    std::uint32_t version = kProtocolVersion;
    std::string token;
    ServiceCommand command;
    bool operator==(const ServiceRequest&) const = default;
};

// Compact JSON bodies, keys in wire order.
std::string encode_request_body(const ServiceRequest& request);
std::string encode_response_body(const ServiceResponse& response);
// The status object alone, exactly as it travels inside a reply.
std::string encode_status(const VpnServiceStatus& status);

// Prefixes a body with its 4-byte little-endian length.
std::string encode_frame(std::string_view body);

// Strict decoders; the error is the reason text used in "Invalid message: {}".
std::expected<ServiceRequest, std::string> parse_request(std::string_view body);
std::expected<ServiceResponse, std::string> parse_response(std::string_view body);

std::string message_too_large(std::uint64_t announced);

// Frame boundary over a receive buffer.
struct FrameNeedMore {};
struct FrameTooLarge {
    std::uint32_t announced;
};
struct FrameComplete {
    std::string_view body;
    std::size_t consumed;  // header plus body
};
using FrameScan = std::variant<FrameNeedMore, FrameTooLarge, FrameComplete>;
FrameScan scan_frame(std::string_view buffer);

// One decode step of the daemon: nothing yet, a decode error, or a request and its frame size.
struct DecodedRequest {
    ServiceRequest request;
    std::size_t consumed;
};
std::expected<std::optional<DecodedRequest>, std::string> decode_request(std::string_view buffer);

// Compares the whole of both texts whatever the first difference, so timing tells nothing.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvale::ipc
