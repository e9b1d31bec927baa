#include "service/src/protection/route_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::route_manager"};

// A list of a few hundred routes at most; anything bigger is not ours.
constexpr off_t kMaxRecordSize = 65536;

// The record's text; nothing when there is none, an error when the file is not one this daemon
// could have written (a link, someone else's, writable by others, oversized).
std::expected<std::optional<std::string>, std::string> read_record(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(process::os_error(errno));
    }
    struct stat st{};
    std::string error;
    if (::fstat(fd, &st) != 0) {
        error = process::os_error(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = "not owned and written by this service alone";
    } else if (st.st_size > kMaxRecordSize) {
        error = "too large";
    }
    std::expected<std::string, std::string> text = std::unexpected(error);
    if (error.empty()) text = read_all(fd, static_cast<std::size_t>(kMaxRecordSize));
    ::close(fd);
    if (!text) return std::unexpected(text.error());
    return std::move(*text);
}

}  // namespace

std::string format_route_record(const std::vector<BypassRoute>& routes) {
    std::string text;
    for (const auto& r : routes) text += r.ip + " " + r.gateway + "\n";
    return text;
}

std::optional<std::vector<BypassRoute>> parse_route_record(std::string_view text) {
    std::vector<BypassRoute> routes;
    // Every line ends with a line feed: a cut-off last line marks a damaged file.
    if (!text.empty() && text.back() != '\n') return std::nullopt;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::string_view ip = line.substr(0, space);
        std::string_view gateway = line.substr(space + 1);
        // parse_ipv4 admits one spelling per address, so the texts compare like the addresses.
        if (!parse_ipv4(ip) || !parse_ipv4(gateway)) return std::nullopt;
        BypassRoute route{std::string(ip), std::string(gateway)};
        if (std::find_if(routes.begin(), routes.end(),
                         [&](const auto& r) { return r.ip == route.ip; }) != routes.end()) {
            return std::nullopt;
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

bool route_still_ours(std::string_view ip_output, const BypassRoute& route) {
    bool ours = false;
    text::for_each_line(ip_output, [&](std::string_view line) {
        auto f = text::words(line);
        // "<ip> via <gateway> dev <if> ...": no route type in front, and no metric, which the
        // kernel prints for anything but the default one `ip route replace` gives.
        if (f.size() >= 3 && f[0] == route.ip && f[1] == "via" && f[2] == route.gateway &&
            std::find(f.begin(), f.end(), "metric") == f.end()) {
            ours = true;
        }
        return !ours;
    });
    return ours;
}

boost::asio::awaitable<void> RouteManager::run_ip_ignoring(std::vector<std::string> args) const {
    (void)co_await tools_.run("ip", std::move(args), process::RunOptions::quiet());
}

RouteManager::~RouteManager() {
    if (!routes_.empty()) run_to_end(clear_bypass_routes());
}

std::vector<std::string> RouteManager::routes() const {
    std::vector<std::string> ips;
    for (const auto& r : routes_) ips.push_back(r.ip);
    return ips;
}

// Written before a route goes in and after it is gone, so whatever moment the daemon dies at,
// the file names every route it may have left. Rename keeps the file whole if it dies mid-write;
// no fsync, as the routes themselves do not survive a power loss either.
void RouteManager::save() {
    if (record_file_.empty()) return;
    if (routes_.empty()) {
        remove_quietly(record_file_);
        return;
    }
    std::string temp = record_file_ + ".tmp";
    auto written = write_file(temp, format_route_record(routes_), 0600);
    if (written && std::rename(temp.c_str(), record_file_.c_str()) != 0) {
        written = std::unexpected(process::os_error(errno));
    }
    if (!written) {
        remove_quietly(temp);
        logger->warn("Failed to record bypass routes in {}: {}", record_file_, written.error());
    }
}

boost::asio::awaitable<void> RouteManager::remove_recorded_routes() {
    if (record_file_.empty()) co_return;
    auto text = read_record(record_file_);
    if (text && !*text) co_return;
    std::optional<std::vector<BypassRoute>> recorded;
    if (!text) {
        logger->warn("Ignoring bypass route record {}: {}", record_file_, text.error());
    } else if (recorded = parse_route_record(**text); !recorded) {
        logger->warn("Ignoring bypass route record {}: not a list of IPv4 routes", record_file_);
    }
    for (const auto& route : recorded.value_or(std::vector<BypassRoute>{})) {
        std::vector<std::string> show{"-4", "route", "show", "exact", route.ip + "/32"};
        auto r = co_await tools_.run("ip", std::move(show), process::RunOptions::stdout_only());
        if (!r || !route_still_ours(text::lossy_utf8(r->out), route)) {
            logger->info("Left route for {} alone: it no longer goes through {}", route.ip,
                         route.gateway);
            continue;
        }
        // Naming the gateway makes the kernel refuse if the route changed since we looked.
        std::vector<std::string> argv{"route", "del", route.ip + "/32", "via", route.gateway};
        co_await run_ip_ignoring(std::move(argv));
        logger->info("Cleaned up bypass route for {}", route.ip);
    }
    remove_quietly(record_file_);
    remove_quietly(record_file_ + ".tmp");
}

boost::asio::awaitable<RouteResult> RouteManager::add_bypass_route(std::string ip,
                                                                   std::string gateway) {
    if (!parse_ipv4(ip)) co_return std::unexpected("Invalid IP address: " + ip);
    if (!parse_ipv4(gateway)) co_return std::unexpected("Invalid gateway address: " + gateway);
    // Recorded first: a daemon killed right after `ip` must still find the route next time.
    auto before = routes_;
    auto known =
        std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) { return r.ip == ip; });
    if (known != routes_.end()) {
        known->gateway = gateway;
    } else {
        routes_.push_back({ip, gateway});
    }
    if (routes_ != before) save();
    std::vector<std::string> argv{"route", "replace", ip + "/32", "via", gateway};
    auto r = co_await tools_.run("ip", std::move(argv), process::RunOptions::stderr_only());
    if (!r || !r->success()) {
        if (routes_ != before) {
            routes_ = std::move(before);
            save();
        }
        if (!r) co_return std::unexpected("Failed to run ip route: " + r.error().message);
        co_return std::unexpected("route add failed: " + text::output_text(r->err));
    }
    logger->info("Added bypass route for {}", ip);
    co_return RouteResult{};
}

boost::asio::awaitable<RouteResult> RouteManager::remove_bypass_route(std::string ip) {
    if (!parse_ipv4(ip)) co_return std::unexpected("Invalid IP address: " + ip);
    auto same = [&](const BypassRoute& r) { return r.ip == ip; };
    if (std::find_if(routes_.begin(), routes_.end(), same) == routes_.end()) {
        co_return std::unexpected("Route " + ip + " was not added by Corvale");
    }
    std::vector<std::string> argv{"route", "del", ip + "/32"};
    co_await run_ip_ignoring(std::move(argv));
    std::erase_if(routes_, same);
    save();
    logger->info("Removed bypass route for {}", ip);
    co_return RouteResult{};
}

boost::asio::awaitable<void> RouteManager::clear_bypass_routes() {
    auto taken = std::exchange(routes_, {});
    for (const auto& route : taken) {
        std::vector<std::string> argv{"route", "del", route.ip + "/32"};
        co_await run_ip_ignoring(std::move(argv));
        logger->info("Cleaned up bypass route for {}", route.ip);
    }
    // Only once every route is gone: until then the record still names them.
    if (!taken.empty()) save();
}

boost::asio::awaitable<std::optional<std::string>> RouteManager::default_gateway() const {
    std::vector<std::string> argv{"route", "show", "default"};
    auto r = co_await tools_.run("ip", std::move(argv), process::RunOptions::stdout_only());
    if (!r) co_return std::nullopt;
    co_return parse_default_gateway(text::lossy_utf8(r->out));
}

}  // namespace corvale::service
