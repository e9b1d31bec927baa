/*
 * Runs xray-core and sing-box together as one tunnel: xray-core offers a local SOCKS port, and
 * sing-box creates the TUN interface. A connect goes through admit, which reads both documents
 * into a plan without starting anything, then bring_up, which settles the server address, then up,
 * which starts the programs in order and waits for each to show its result. The link snapshot
 * taken at the end of up is what alive later compares the interface with. The bypass route that up
 * adds is remembered until down removes it.
 */
#include "service/src/tunnels/proxy_tunnel.hpp"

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

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"
#include "service/src/base/error_text.hpp"
#include "service/src/base/name_lookup.hpp"
#include "service/src/protection/route_manager.hpp"
#include "service/src/screens/proxy_screen.hpp"
#include "service/src/system/files.hpp"
#include "service/src/tunnels/supervised_program.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// Logs the last lines of a program's log, cleaned like error texts.
void log_tail(std::string_view heading, const std::string& path) {
    // An unreadable or empty log produces no entry, not even the heading.
    auto raw = read_file(path);
    if (!raw || raw->empty()) return;
    std::string text = text::lossy_utf8(*raw);
    std::string tail = tail_lines(text, 20);
    std::string cleaned;
    std::size_t start = 0;
    // Each line is cleaned separately and its line break put back, so the tail keeps its layout.
    // The last piece has no break after it, which ends the loop.
    for (;;) {
        std::size_t end = tail.find('\n', start);
        cleaned += sanitize_error(std::string_view(tail).substr(
            start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        cleaned.push_back('\n');
        start = end + 1;
    }
    logger->error("{}\n{}", heading, cleaned);
}

// A plain TCP connection to the loopback port, given up after `limit`.
asio::awaitable<bool> loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    auto result = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Open means the connect finished before the timer and without an error. A refused connection
    // also finishes first, usually at once, so a false result does not mean that `limit` has
    // passed.
    bool open = result.index() == 0 && !std::get<0>(std::get<0>(result));
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return open;
}

}  // namespace

ProgramSpec xray_spec(const ServicePaths& paths) {
    return {.name = "xray",
            .title = "xray-core",
            .config_path = paths.xray_config(),
            .pid_path = paths.xray_pid(),
            .output = ProgramSpec::Output::Log,
            .log_path = paths.xray_log()};
}

// Stop timing comes from the timings here, while xray_spec leaves those two fields at the defaults
// of ProgramSpec.
ProgramSpec singbox_spec(const ServicePaths& paths, const TunnelTimings& timings) {
    return {.name = "sing-box",
            .title = "sing-box",
            .config_path = paths.singbox_config(),
            .pid_path = paths.singbox_pid(),
            .output = ProgramSpec::Output::ErrorsToLog,
            .log_path = paths.singbox_log(),
            .term_grace = timings.singbox_term_grace,
            .term_poll = timings.singbox_poll};
}

// The base class is initialised first, so the programs are built from ctx_; `context` has already
// been moved from by then.
ProxyTunnel::ProxyTunnel(DriverContext context)
    : TunnelDriver(std::move(context)),
      xray_(xray_spec(ctx_.paths), ctx_.tools),
      singbox_(singbox_spec(ctx_.paths, ctx_.timings), ctx_.tools) {}

// An IPv4 literal comes back unchanged without a lookup. For a name the first address found is
// used, and a name without any gives nothing.
asio::awaitable<std::optional<std::string>> resolve_endpoint_ipv4(std::string host) {
    if (parse_ipv4(host)) co_return host;
    auto found = co_await resolve_ipv4(std::move(host));
    if (found.empty()) co_return std::nullopt;
    co_return format_ipv4(found.front());
}

asio::awaitable<std::optional<std::string>> xray_endpoint_address(std::string xray_json) {
    auto doc = read_xray_document(xray_json);
    if (!doc.endpoint_host) co_return std::nullopt;
    co_return co_await resolve_endpoint_ipv4(*doc.endpoint_host);
}

// The order matters: bypass route, xray-core, its SOCKS port, sing-box, interface. Early returns
// leave the route and a started xray-core in place; down is what takes them back.
boost::asio::awaitable<UpResult> ProxyTunnel::up(const XrayDocument& doc,
                                                 const std::string& xray_json,
                                                 const std::string& singbox_json,
                                                 std::optional<std::string> server_address) {
    auto xray = find_proxy_program("xray", ctx_.paths);
    if (!xray) co_return UpResult::failed("xray.exe not found. Please ensure it is bundled.");
    // Readable by the owner only, since a proxy document can hold credentials.
    if (auto w = write_file(ctx_.paths.xray_config(), xray_json, 0600); !w) {
        co_return UpResult::failed("Failed to write xray config: " + w.error());
    }
    if (!server_address && doc.endpoint_host)
        server_address = co_await resolve_endpoint_ipv4(*doc.endpoint_host);
    // Added before xray-core starts, so its connection to the server keeps using the default
    // gateway once sing-box's routes send other traffic into the tunnel. A failure here is only
    // logged and the connect goes on.
    co_await add_endpoint_route(server_address);

    auto xray_started = xray_.start(*xray, {"run", "-c", ctx_.paths.xray_config()});
    if (!xray_started) co_return UpResult::failed(xray_started.error());
    logger->info("xray-core process started (PID {})", *xray_started);

    bool socks_up = false;
    // An attempt may spend socks_poll connecting and as much again sleeping. With 10 polls of 100
    // ms the wait is about 1 s when connections are refused at once and about 2 s when they hang.
    for (int attempt = 0; attempt < ctx_.timings.socks_polls && !socks_up; ++attempt) {
        if (ctx_.is_cancelled()) co_return UpResult::cancelled();
        if (auto* child = xray_.child()) {
            // Two levels: the outer one says whether the check worked, the inner one whether there
            // is an exit status. A failed check is not taken for an exit, so polling continues.
            auto exited = child->try_wait();
            if (exited && *exited) break;  // the port will not come up
        }
        socks_up = co_await loopback_port_open(doc.socks_port, ctx_.timings.socks_poll);
        if (!socks_up) co_await sleep_for(ctx_.timings.socks_poll);
    }
    if (!socks_up) {
        log_tail("xray-core log (tail):", ctx_.paths.xray_log());
        co_return UpResult::failed("xray-core SOCKS did not come up");
    }

    if (auto w = write_file(ctx_.paths.singbox_config(), singbox_json, 0600); !w) {
        co_return UpResult::failed("Failed to write sing-box config: " + w.error());
    }
    auto singbox = find_proxy_program("sing-box", ctx_.paths);
    if (!singbox)
        co_return UpResult::failed("sing-box.exe not found. Please ensure it is bundled.");
    auto singbox_started = singbox_.start(*singbox, {"run", "-c", ctx_.paths.singbox_config()});
    if (!singbox_started) co_return UpResult::failed(singbox_started.error());
    logger->info("sing-box process started (PID {})", *singbox_started);

    // Sleeps before looking, so a cancel is noticed after at most about one tunnel_poll, and also
    // before a link that has just appeared is accepted.
    for (int poll = 0; poll < ctx_.timings.tun_polls; ++poll) {
        co_await sleep_for(ctx_.timings.tunnel_poll);
        if (ctx_.is_cancelled())
            co_return UpResult::cancelled("sing-box connect cancelled by user");
        if (!tun_exists()) continue;
        // sing-box gives the interface its address and routes as it creates it: what shows now
        // must stay.
        auto seen = co_await look_at_link(ctx_.tools, ctx_.paths.net_class_dir,
                                          std::string(names::kTunInterface));
        // An interface that exists but cannot be read yet is tried again at the next poll.
        if (!seen) continue;
        up_ = std::move(*seen);
        co_return UpResult::connected("sing-box TUN connected");
    }

    // The three branches differ only in what they log; the child is killed and reaped in each
    // case, even when it has already exited.
    if (auto* child = singbox_.child()) {
        auto exited = child->try_wait();
        if (!exited) {
            logger->error("Failed to check sing-box status: {}", exited.error());
        } else if (*exited) {
            logger->error("sing-box exited early with status: {}", (*exited)->describe());
        } else {
            logger->error("sing-box is running but TUN interface not found");
        }
        co_await singbox_.kill_and_reap();
    }
    // Has to come before the log file is removed below.
    log_tail("sing-box log (tail):", ctx_.paths.singbox_log());
    remove_quietly(ctx_.paths.singbox_log());
    remove_quietly(ctx_.paths.singbox_config());
    co_return UpResult::failed("sing-box TUN did not come up within " +
                               seconds_text(ctx_.timings.tun_wait()) + " seconds");
}

// Works from any stage of a connect, since each part is undone only if it is there. Clearing the
// snapshot first leaves alive no link to compare with.
boost::asio::awaitable<void> ProxyTunnel::down() {
    up_.reset();
    co_await xray_.stop();
    std::error_code ec;
    // The pid file covers a sing-box for which this object holds no child, such as one left from
    // an earlier run of the daemon.
    if (singbox_.child() || fs::exists(ctx_.paths.singbox_pid(), ec)) {
        co_await singbox_.stop();
        remove_quietly(ctx_.paths.singbox_log());
        logger->info("sing-box disconnected");
    } else {
        remove_quietly(ctx_.paths.singbox_config());
        remove_quietly(ctx_.paths.singbox_log());
    }
    // The route goes last, when xray-core no longer needs it. The exchange empties the member
    // before the removal is awaited, so a second down does not remove the route again.
    if (endpoint_route_)
        (void)co_await ctx_.routes.remove_bypass_route(
            *std::exchange(endpoint_route_, std::nullopt));
}

boost::asio::awaitable<void> ProxyTunnel::sweep() {
    // Only a sing-box this daemon still holds: its pid file alone is left to the next start.
    if (singbox_.child()) co_await down();
}

// Checks run from the programs to the interface to its addresses and routes, and the first failure
// gives the message. A try_wait that fails counts as still running, so an unanswered question does
// not bring the tunnel down.
boost::asio::awaitable<std::optional<std::string>> ProxyTunnel::alive() {
    for (auto [program, name] : {std::pair{&xray_, "xray-core"}, {&singbox_, "sing-box"}}) {
        auto* child = program->child();
        if (!child) co_return fmt::format("Xray tunnel went down: {} is not running", name);
        auto exited = child->try_wait();
        if (exited && *exited)
            co_return fmt::format("Xray tunnel went down: {} exited with status: {}", name,
                                  (*exited)->describe());
    }
    if (!tun_exists()) co_return "Xray tunnel went down: interface corvale-tun is gone";
    // Without a snapshot from up there is nothing to compare, and the interface's presence is
    // enough.
    if (!up_) co_return std::nullopt;
    auto lost = co_await link_lost(ctx_.tools, ctx_.paths.net_class_dir,
                                   std::string(names::kTunInterface), *up_);
    if (lost) co_return "Xray tunnel went down: " + *lost;
    co_return std::nullopt;
}

boost::asio::awaitable<void> ProxyTunnel::clean_stale() {
    co_await xray_.clean_stale();
    co_await singbox_.clean_stale();
}

asio::awaitable<TrafficCounters> ProxyTunnel::traffic() {
    co_return read_byte_counts(ctx_.paths.net_class_dir, names::kTunInterface);
}

// Looks at the directory entry itself, as the kernel lists interfaces there as symbolic links. An
// error counts as no interface.
bool ProxyTunnel::tun_exists() const {
    std::error_code ec;
    auto status =
        fs::symlink_status(ctx_.paths.net_class_dir + "/" + std::string(names::kTunInterface), ec);
    return !ec && fs::exists(status);
}

asio::awaitable<void> ProxyTunnel::add_endpoint_route(std::optional<std::string> address) {
    if (!address) {
        logger->warn("Could not extract xray endpoint address for bypass route");
        co_return;
    }
    auto gateway = co_await ctx_.routes.default_gateway();
    if (!gateway) {
        logger->warn("No default gateway found \u2014 endpoint bypass route skipped");
        co_return;
    }
    if (auto r = co_await ctx_.routes.add_bypass_route(*address, *gateway); !r) {
        logger->warn("Endpoint bypass route failed ({} via {}): {}", *address, *gateway, r.error());
        co_return;
    }
    // Recorded only once the route is in, so down never removes a route that this tunnel did not
    // add.
    endpoint_route_ = *address;
}

// Starts nothing and reports problems through plan.refusal. A request of another kind returns
// without a reading, which bring_up turns into its own failure.
TunnelPlan ProxyTunnel::admit(const ipc::ServiceCommand& request) {
    TunnelPlan plan;
    plan.protocol = ipc::VpnProtocol::Xray;
    plan.cancelled_message = "Xray connect cancelled before start";
    const auto* c = std::get_if<ipc::cmd::ConnectXray>(&request);
    if (!c) {
        plan.refusal = "not an Xray request";
        return plan;
    }
    auto admitted = std::make_shared<Admitted>(
        Admitted{read_xray_document(c->xray_config_json, ctx_.paths.socks_port),
                 c->xray_config_json, c->config_json});
    // Both documents are read before either program starts: a refused sing-box document must
    // not find Xray-core already running.
    if (!admitted->doc.error)
        admitted->doc.error = singbox_document_error(c->config_json, ctx_.paths.socks_port);
    const XrayDocument& doc = admitted->doc;
    plan.endpoint_port = doc.endpoint_port;
    plan.refusal = doc.error;
    // The first reason found is kept. This line also guards the next one: a missing host sets the
    // refusal, so the host is not dereferenced there.
    if (!plan.refusal && !doc.endpoint_host) plan.refusal = "Xray config names no proxy server";
    // The port is held separately, so a colon in the host can only come from an IPv6 literal.
    if (!plan.refusal && doc.endpoint_host->find(':') != std::string::npos)
        plan.refusal = "Xray config names an IPv6 proxy server: only IPv4 servers are supported";
    // Filled in even for a refused plan. A document without a port gives 443 here, while
    // plan.endpoint_port stays empty.
    if (doc.endpoint_host) {
        plan.servers.push_back(
            {*doc.endpoint_host, doc.endpoint_port.value_or(443), Transport::Both});
    }
    // bring_up casts this back to Admitted without a run-time check, so it must only be given
    // plans made by this class's admit.
    plan.reading = std::move(admitted);
    return plan;
}

boost::asio::awaitable<UpResult> ProxyTunnel::bring_up(TunnelPlan plan) {
    auto admitted = std::static_pointer_cast<const Admitted>(plan.reading);
    if (!admitted) co_return UpResult::failed("not an Xray request");
    // Must precede the use of endpoint_host below: admit refuses a document that has none.
    if (plan.refusal) co_return UpResult::failed(*plan.refusal);
    const std::string& host = *admitted->doc.endpoint_host;
    // A literal address needs no pinning, so the document goes to up as it was received.
    if (parse_ipv4(host))
        co_return co_await up(admitted->doc, admitted->xray_json, admitted->singbox_json, host);
    // A name stays in the document (TLS checks it); Xray-core gets the daemon's addresses for it.
    std::vector<std::string> addresses;
    // Uses the addresses already in the plan and makes no lookup of its own; a host missing from
    // the map and one with an empty list fail alike.
    if (auto found = plan.resolved.find(host); found != plan.resolved.end())
        for (auto ip : found->second) addresses.push_back(format_ipv4(ip));
    if (addresses.empty())
        co_return UpResult::failed("Cannot resolve the VPN server's address: " + host);
    auto pinned = xray_with_server_addresses(admitted->xray_json, host, addresses);
    if (!pinned) co_return UpResult::failed("Invalid xray JSON");
    // The document gets the whole list, and the first address becomes the destination of the
    // bypass route. Passing it also keeps up from resolving the name again.
    co_return co_await up(admitted->doc, *pinned, admitted->singbox_json, addresses.front());
}

}  // namespace corvale::service
