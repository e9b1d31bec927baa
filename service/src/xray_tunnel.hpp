// Xray-core and sing-box driver: the proxy server's address and the start of both programs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::service {

inline constexpr std::string_view kTunInterface = "corvale-tun";

// IPv4 text of the proxy server: a dotted quad as written, else the first IPv4 address the
// system resolver gives for the name (at `port`, 443 when unknown).
std::optional<std::string> resolve_endpoint_ipv4(const std::string& host, std::optional<std::uint16_t> port);

// The same for the first server of an Xray-core document.
std::optional<std::string> xray_endpoint_address(std::string_view xray_json);

// Where the driver finds its programs and the TUN interface. Tests point these at stand-ins.
struct XrayDriverEnv {
    std::function<std::optional<std::string>(std::string_view)> find_program;
    std::string net_class_dir = "/sys/class/net";
};
XrayDriverEnv& xray_driver_env();

}  // namespace corvale::service
