// Host routes that keep chosen IPv4 addresses outside the tunnel, through the physical gateway.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::service {

// Dotted-quad IPv4 text of at most 15 characters, four decimal parts of 0..255.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// Dotted-quad text of an address from parse_ipv4.
std::string format_ipv4(std::uint32_t address);

// The gateway of the first default route line that names one (`ip route show default` output).
std::optional<std::string> parse_default_gateway(std::string_view ip_output);

class RouteManager {
public:
    RouteManager() = default;
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;
    // Routes this daemon added do not outlive it.
    ~RouteManager();

    std::expected<void, std::string> add_bypass_route(const std::string& ip, const std::string& gateway);
    std::expected<void, std::string> remove_bypass_route(const std::string& ip);
    void clear_bypass_routes();
    std::optional<std::string> default_gateway() const;

    const std::vector<std::string>& routes() const { return routes_; }

private:
    std::vector<std::string> routes_;
};

}  // namespace corvale::service
