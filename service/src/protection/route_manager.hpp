// Host routes that keep chosen IPv4 addresses outside the tunnel, through the physical gateway.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/default_gateway.hpp"

namespace corvale::service {

class ToolRunner;
using RouteResult = std::expected<void, std::string>;

using readers::parse_default_gateway;

struct BypassRoute {
    std::string ip;
    std::string gateway;
    bool operator==(const BypassRoute&) const = default;
};

// The route record file: one "<ip> <gateway>" line per route. Parsing is all or nothing, so a
// damaged or planted file never names a route to delete.
std::string format_route_record(const std::vector<BypassRoute>& routes);
std::optional<std::vector<BypassRoute>> parse_route_record(std::string_view text);

// Whether `ip route show exact <ip>/32` output still holds the route as we add it: through
// `gateway`, in the default metric. A route someone re-pointed or re-added is theirs now.
bool route_still_ours(std::string_view ip_output, const BypassRoute& route);

class RouteManager {
  public:
    // Keeps its list in memory only.
    explicit RouteManager(ToolRunner& tools) : tools_(tools) {}
    // Also keeps its list in `record_file`, so the next start can remove what a killed daemon
    // left in the routing table.
    RouteManager(ToolRunner& tools, std::string record_file)
        : tools_(tools), record_file_(std::move(record_file)) {}
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;
    // Routes this daemon added do not outlive it (waiting for ip, at an exit that left them).
    ~RouteManager();

    boost::asio::awaitable<RouteResult> add_bypass_route(std::string ip, std::string gateway);
    boost::asio::awaitable<RouteResult> remove_bypass_route(std::string ip);
    boost::asio::awaitable<void> clear_bypass_routes();
    boost::asio::awaitable<std::optional<std::string>> default_gateway() const;

    // At start, before any add: deletes the routes a previous run recorded and never removed,
    // each only while it still goes where it was recorded, then the record itself.
    boost::asio::awaitable<void> remove_recorded_routes();

    std::vector<std::string> routes() const;
    const std::vector<BypassRoute>& entries() const { return routes_; }
    // Leaves the routes and their record in place when this object goes: the next start takes
    // them over.
    void keep() {
        routes_.clear();
        record_file_.clear();
    }

  private:
    void save();
    boost::asio::awaitable<void> run_ip_ignoring(std::vector<std::string> args) const;

    ToolRunner& tools_;
    std::vector<BypassRoute> routes_;
    std::string record_file_;
};

}  // namespace corvale::service
