#include "service/src/tunnels/kernel_link.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "common/text.hpp"
#include "service/src/base/async.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

asio::awaitable<std::expected<LinkSnapshot, std::string>> look_at_link(ToolRunner& tools,
                                                                       std::string net_class_dir,
                                                                       std::string ifname) {
    // A link that goes while we look (its program died) is gone, not unreadable.
    auto gone = [&] {
        std::error_code ec;
        return !fs::exists(fs::symlink_status(net_class_dir + "/" + ifname, ec));
    };
    if (gone()) co_return std::unexpected("interface " + ifname + " is gone");
    // Both at once: the connect waits for them.
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> show{"-j", "addr", "show", "dev", ifname};
    std::vector<std::string> list{"-j", "route", "show", "table", "all", "dev", ifname};
    auto [a, r] = co_await (tools.run("ip", std::move(show), process::RunOptions::stdout_only()) &&
                            tools.run("ip", std::move(list), process::RunOptions::stdout_only()));
    std::optional<LinkAddresses> link;
    if (a && a->success()) link = parse_ip_addresses(text::lossy_utf8(a->out), ifname);
    if (!link) {
        co_return std::unexpected(gone() ? "interface " + ifname + " is gone"
                                         : "the addresses of " + ifname + " cannot be read");
    }
    std::optional<std::vector<KernelRoute>> routes;
    if (r && r->success()) routes = parse_ip_routes(text::lossy_utf8(r->out));
    if (!routes) {
        co_return std::unexpected(gone() ? "interface " + ifname + " is gone"
                                         : "the routes through " + ifname + " cannot be read");
    }
    LinkSnapshot seen{link->up, {}, tunnel_routes(*routes)};
    for (auto& address : link->addresses) {
        if (!address.starts_with("fe80:")) seen.addresses.push_back(std::move(address));
    }
    co_return seen;
}

std::optional<std::string> lost_since(const LinkSnapshot& then, const LinkSnapshot& now,
                                      const std::string& ifname) {
    if (then.up && !now.up) return ifname + " is down";
    for (const auto& address : then.addresses) {
        if (!LinkAddresses{true, now.addresses}.has(address))
            return ifname + " lost its address " + address;
    }
    for (const auto& route : then.routes) {
        if (!std::binary_search(now.routes.begin(), now.routes.end(), route))
            return "the route to " + route.dst + " through " + ifname + " is gone";
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> link_lost(ToolRunner& tools, std::string net_class_dir,
                                                      std::string ifname, LinkSnapshot then) {
    auto now = co_await look_at_link(tools, net_class_dir, ifname);
    if (!now) co_return now.error();
    co_return lost_since(then, *now, ifname);
}

}  // namespace corvale::service
