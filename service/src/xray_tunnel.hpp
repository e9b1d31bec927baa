// Xray-core and sing-box driver: document screening and the proxy server's address and port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

inline constexpr std::uint16_t kDefaultSocksPort = 10808;
inline constexpr std::string_view kTunInterface = "corvale-tun";

// Port of the proxy server: first outbound, its first `vnext` entry (or `servers` when `vnext`
// is missing or empty). Nothing when the text is not JSON or any piece is missing or out of range.
std::optional<std::uint16_t> xray_endpoint_port(std::string_view xray_json);

// IPv4 text of the proxy server along the same path: a dotted quad as written, else the first
// IPv4 address the system resolver gives for the name.
std::optional<std::string> xray_endpoint_address(std::string_view xray_json);

// The error text that refuses an Xray-core document before anything runs: not JSON, an inbound
// beyond loopback, or a key that would make root read or write a file the document names.
std::optional<std::string> xray_document_error(std::string_view xray_json);

// Where Xray-core offers SOCKS: the first inbound's port, else 10808.
std::uint16_t xray_socks_port(std::string_view xray_json);

// sing-box `type` values the daemon runs (compared without regard to ASCII case).
bool singbox_outbound_allowed(std::string_view type);
bool singbox_inbound_allowed(std::string_view type);

// The error text that refuses a sing-box document: not JSON, a type outside the lists above, a
// proxy inbound beyond loopback, or a key that would make root read or write a named file.
std::optional<std::string> singbox_document_error(std::string_view singbox_json);

// Where the driver finds its programs and the TUN interface. Tests point these at stand-ins.
struct XrayDriverEnv {
    std::function<std::optional<std::string>(std::string_view)> find_program;
    std::string net_class_dir = "/sys/class/net";
};
XrayDriverEnv& xray_driver_env();

}  // namespace corvale::service
