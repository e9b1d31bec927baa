/*
 * Starts the two programs of an Xray connection in order and waits for each to prove itself.
 * Xray-core comes first and must accept TCP on its loopback SOCKS port; sing-box follows and must
 * make the TUN interface appear. Before either starts, a bypass route to the proxy server is
 * tried, which needs the server's IPv4 address from the document or the system resolver. Once
 * Xray-core runs, a failure has to stop it before reporting, while a cancel goes through
 * disconnect(). The programs and the interface directory are looked up through a shared
 * environment object that tests can change.
 */
#include "service/src/xray_tunnel.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
#include "service/src/child_processes.hpp"
#include "service/src/files.hpp"
#include "service/src/proxy_screen.hpp"
#include "service/src/route_manager.hpp"
#include "service/src/vpn_handler.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using ipc::ServiceResponse;

namespace {

auto logger() {
    static auto l = log::get("corvale_service::vpn_handler");
    return l;
}

// Logs the last lines of a program's log, cleaned like error texts.
void log_tail(std::string_view heading, const std::string& path) {
    auto raw = read_file(path);
    if (!raw || raw->empty()) return;
    std::string text = process::lossy_utf8(*raw);
    std::string tail = tail_lines(text, 20);
    std::string cleaned;
    std::size_t start = 0;
    for (;;) {
        // Cleans line by line and puts the line feeds back itself, so the tail keeps its lines
        // whatever sanitize_error does to the text of one. The last piece has no line feed after
        // it and ends the loop.
        std::size_t end = tail.find('\n', start);
        cleaned += sanitize_error(std::string_view(tail).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        cleaned.push_back('\n');
        start = end + 1;
    }
    logger()->error("{}\n{}", heading, cleaned);
}

// A plain TCP connection to the loopback port, given up after `limit`.
asio::awaitable<bool> loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    // Whichever finishes first cancels the other. as_tuple turns errors into values, so a refused
    // connection arrives here as a result and not as an exception.
    auto result = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the connect finished before the timer; its error code must also be clear,
    // since a refused connection finishes first too.
    bool open = result.index() == 0 && !std::get<0>(std::get<0>(result));
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return open;
}

std::optional<std::string> find_program(std::string_view name) {
    auto& env = xray_driver_env();
    return env.find_program ? env.find_program(name) : find_proxy_program(name);
}

bool tun_exists() {
    std::error_code ec;
    // Looks at the entry itself without following it: the entries of /sys/class/net are symbolic
    // links, and the name being there is all that counts.
    auto status = fs::symlink_status(xray_driver_env().net_class_dir + "/" + std::string(kTunInterface), ec);
    return !ec && fs::exists(status);
}

// Best effort: with no address, no gateway or a refused route it logs a warning and the connect
// goes on. Only an IPv4 address gets a route here.
void add_endpoint_route(RouteManager& routes, const XrayDocument& doc) {
    auto address = doc.endpoint_host ? resolve_endpoint_ipv4(*doc.endpoint_host, doc.endpoint_port) : std::nullopt;
    if (!address) {
        logger()->warn("Could not extract xray endpoint address for bypass route");
        return;
    }
    auto gateway = routes.default_gateway();
    if (!gateway) {
        logger()->warn("No default gateway found \u2014 endpoint bypass route skipped");
        return;
    }
    if (auto r = routes.add_bypass_route(*address, *gateway); !r) {
        logger()->warn("Endpoint bypass route failed ({} via {}): {}", *address, *gateway, r.error());
    }
}

}  // namespace

// One instance for the whole process, so a change made through the reference stays in force for
// later connects until it is put back.
XrayDriverEnv& xray_driver_env() {
    static XrayDriverEnv env;
    return env;
}

std::optional<std::string> resolve_endpoint_ipv4(const std::string& host, std::optional<std::uint16_t> port) {
    if (parse_ipv4(host)) return host;
    // c_str() would end at an embedded NUL and look up a shorter name than the one given.
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;

    std::string service = std::to_string(port.value_or(443));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always digits here, for example "443" when the port is unknown, so no service
    // name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Asked for both families, the resolver may list IPv6 first; those entries are passed over. A
    // name with only IPv6 addresses gives nullopt.
    for (addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeaddrinfo(result);
    return found;
}

std::optional<std::string> xray_endpoint_address(std::string_view xray_json) {
    auto doc = read_xray_document(xray_json);
    if (!doc.endpoint_host) return std::nullopt;
    return resolve_endpoint_ipv4(*doc.endpoint_host, doc.endpoint_port);
}

// The document is read before the cancel check so that endpoint_port_ is set on each path, but its
// error is reported only after begin_connecting(). The steps up to start_xray leave no program
// running and may fail directly.
boost::asio::awaitable<ServiceResponse> VpnHandler::connect_xray(const std::string& singbox_json,
                                                                 const std::string& xray_json) {
    const XrayDocument doc = read_xray_document(xray_json);
    endpoint_port_ = doc.endpoint_port;
    if (cancelled_before_start("Xray connect cancelled before start")) co_return get_status();
    begin_connecting(ipc::VpnProtocol::Xray);

    if (doc.error) co_return fail(*doc.error);
    auto xray = find_program("xray");
    if (!xray) co_return fail("xray.exe not found. Please ensure it is bundled.");
    if (auto w = write_file(paths_.xray_config(), xray_json, 0600); !w) {
        co_return fail("Failed to write xray config: " + w.error());
    }
    const std::uint16_t socks_port = doc.socks_port;
    add_endpoint_route(routes_, doc);

    if (auto started = children_.start_xray(*xray); !started) co_return fail(started.error());

    bool socks_up = false;
    // A refused connect returns at once and costs about one socks_poll of sleep; one that hangs
    // costs up to two, the connect limit and the sleep.
    for (int attempt = 0; attempt < timings_.socks_polls && !socks_up; ++attempt) {
        if (is_cancelled()) co_return co_await disconnect();
        if (auto& child = children_.xray_child()) {
            // Two layers: the outer one says whether the check worked, the inner one holds a
            // status only once the program has exited. A failed check does not end the polling.
            auto exited = child->try_wait();
            if (exited && *exited) break;  // the port will not come up
        }
        socks_up = co_await loopback_port_open(socks_port, timings_.socks_poll);
        if (!socks_up) co_await sleep_for(timings_.socks_poll);
    }
    if (!socks_up) {
        log_tail("xray-core log (tail):", paths_.xray_log());
        co_await children_.stop_xray();
        co_return fail("xray-core SOCKS did not come up");
    }

    // Every failure from here on goes through this, because Xray-core is already running. It
    // captures by reference, so a call must be awaited at once, as all of them are.
    auto singbox_failure = [&](std::string error) -> boost::asio::awaitable<ServiceResponse> {
        co_await children_.stop_xray();
        co_return fail(error);
    };
    if (auto e = singbox_document_error(singbox_json)) co_return co_await singbox_failure(*e);
    if (auto w = write_file(paths_.singbox_config(), singbox_json, 0600); !w) {
        co_return co_await singbox_failure("Failed to write sing-box config: " + w.error());
    }
    auto singbox = find_program("sing-box");
    if (!singbox) co_return co_await singbox_failure("sing-box.exe not found. Please ensure it is bundled.");
    if (auto started = children_.start_singbox(*singbox); !started) {
        co_return co_await singbox_failure(started.error());
    }

    for (int poll = 0; poll < timings_.tun_polls; ++poll) {
        // Sleeps first, so a cancel that comes in meanwhile is seen before the interface can count
        // as connected.
        co_await sleep_for(timings_.tunnel_poll);
        if (is_cancelled()) {
            logger()->info("sing-box connect cancelled by user");
            co_return co_await disconnect();
        }
        if (tun_exists()) co_return finish_connected("sing-box TUN connected");
    }

    // Takes the child out of its slot, leaving children_ without a handle to a process that is
    // about to be reaped here. The shared pointer keeps it alive for the blocking work below.
    if (auto& slot = children_.singbox_child()) {
        auto child = std::make_shared<process::Child>(std::move(*slot));
        slot.reset();
        auto exited = child->try_wait();
        if (!exited) {
            logger()->error("Failed to check sing-box status: {}", exited.error());
        } else if (*exited) {
            logger()->error("sing-box exited early with status: {}", (*exited)->describe());
        } else {
            logger()->error("sing-box is running but TUN interface not found");
        }
        // wait() blocks until the process is gone, so it runs off the coroutine's thread. SIGKILL
        // cannot be caught, which bounds the wait; for a child that has already exited it changes
        // nothing.
        co_await run_blocking([child] {
            child->send_signal(SIGKILL);
            (void)child->wait();
            child->close_pipes();
        });
    }
    log_tail("sing-box log (tail):", paths_.singbox_log());
    // Only after log_tail has read it.
    remove_quietly(paths_.singbox_log());
    remove_quietly(paths_.singbox_config());
    co_return co_await singbox_failure("sing-box TUN did not come up within 20 seconds");
}

}  // namespace corvale::service
