/*
 * Reads the IPv4 default route from the output of `ip` and waits on an rtnetlink socket for
 * changes that may have altered it. The two halves share no state: a true from changed() carries
 * no details, so a caller learns the new route only by calling read_default_route() again. The
 * constructor leaves either a bound, open socket or an error text, and changed() returns false at
 * once in the second case. Each wait for readability is followed by drain(), which empties the
 * queue so that the next wait reacts to new messages only.
 */
#include "service/src/system/netlink_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/tools.hpp"

namespace corvale::service {

namespace asio = boost::asio;

namespace {

constinit const log::Logger logger{"corvale_service::network"};

}  // namespace

std::optional<DefaultRoute> parse_default_route(std::string_view output) {
    std::optional<DefaultRoute> found;
    text::for_each_line(output, [&](std::string_view line) {
        auto f = text::words(line);
        // "default via <gw> dev <if> ...", or "default dev <if> ..." without a gateway; a typed
        // route ("unreachable default", "blackhole default") leads nowhere.
        if (f.empty() || f[0] != "default") return true;
        DefaultRoute route;
        for (std::size_t i = 1; i + 1 < f.size(); ++i) {
            if (f[i] == "via" && !route.gateway) route.gateway = std::string(f[i + 1]);
            if (f[i] == "dev" && route.device.empty()) route.device = std::string(f[i + 1]);
        }
        if (route.device.empty() && !route.gateway) return true;
        found = std::move(route);
        return false;
    });
    return found;
}

asio::awaitable<std::optional<DefaultRoute>> read_default_route(ToolRunner& tools) {
    std::vector<std::string> argv{"-4", "route", "show", "default"};
    auto r = co_await tools.run("ip", std::move(argv), process::RunOptions::stdout_only());
    // A failed run of `ip` and an output without a default route look the same to the caller.
    if (!r || !r->success()) co_return std::nullopt;
    co_return parse_default_route(text::lossy_utf8(r->out));
}

NetlinkWatch::NetlinkWatch(asio::any_io_executor executor, bool ipv6_addresses)
    : socket_(std::move(executor)) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        error_ = process::os_error(errno);
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (ipv6_addresses) local.nl_groups |= RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Taken before close(), which may overwrite errno.
        error_ = process::os_error(errno);
        ::close(fd);
        return;
    }
    // From here the descriptor object owns and closes fd; the failure paths above had to do
    // without it.
    socket_.assign(fd);
}

// Closing completes a pending wait with an error, which is how a suspended changed() comes to
// return false.
void NetlinkWatch::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool NetlinkWatch::drain() {
    // The content does not matter: every message only says "look again".
    std::array<char, 16384> buffer{};
    // Ends only when a read fails, so it relies on SOCK_NONBLOCK: an empty queue gives EAGAIN, the
    // good result.
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n >= 0) continue;
        if (errno == EINTR || errno == ENOBUFS) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

asio::awaitable<bool> NetlinkWatch::changed(std::chrono::milliseconds settle) {
    using namespace asio::experimental::awaitable_operators;
    if (!socket_.is_open()) co_return false;
    auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec || !drain()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A kernel that never stops talking still gets looked at now and then.
    const auto until = std::chrono::steady_clock::now() + 8 * settle;
    for (;;) {
        timer.expires_after(settle);
        // Checked only between waits, so the last one may overrun: with a settle of 500 ms the
        // limit is 4 s, and a wait begun just before it can end near 4.5 s.
        if (std::chrono::steady_clock::now() >= until) co_return true;
        // Whichever finishes first cancels the other. as_tuple turns errors into values, so a
        // failed wait also counts as finishing and index 0 must still be checked for an error.
        auto r = co_await (socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return true;  // quiet long enough
        if (std::get<0>(std::get<0>(r)) || !drain()) co_return false;
    }
}

}  // namespace corvale::service
