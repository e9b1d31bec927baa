#include "service/src/tunnels/openvpn_tunnel.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"
#include "service/src/base/error_text.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/src/system/files.hpp"
#include "service/src/system/secrets.hpp"
#include "service/src/tunnels/openvpn_management.hpp"
#include "service/src/tunnels/path_probe.hpp"

namespace corvale::service {

using readers::openvpn_arguments;
using readers::OpenVpnConfig;
using readers::read_openvpn_config;

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// More than a provider's longest push list by far; past it the server is flooding us.
constexpr std::size_t kMaxPushedLog = 4 << 20;

bool is_push_record(std::string_view message) {
    return message.starts_with("PUSH: Received control message: '");
}

}  // namespace

ProgramSpec openvpn_spec(const ServicePaths& paths) {
    // Its own group: whatever it starts ends with it.
    return {.name = "openvpn",
            .title = "OpenVPN",
            .config_path = paths.openvpn_config(),
            .pid_path = paths.openvpn_pid(),
            .own_group = true};
}

// The base class is built first, so the spec has to read ctx_: the parameter has already been
// moved from.
OpenVpnTunnel::OpenVpnTunnel(DriverContext context)
    : TunnelDriver(std::move(context)), openvpn_(openvpn_spec(ctx_.paths), ctx_.tools) {}

ManagementEndpoint OpenVpnTunnel::management_endpoint() const {
    return {ctx_.paths.openvpn_management_socket(), ctx_.timings.management_timeout,
            std::chrono::milliseconds(1000)};
}

asio::awaitable<UpResult> OpenVpnTunnel::up(const std::string& config, const OpenVpnConfig& read) {
    up_.reset();
    watch_.reset();
    state_.reset();
    const std::string config_path = ctx_.paths.openvpn_config();
    const std::string password_path = ctx_.paths.openvpn_password();
    const std::string socket_path = ctx_.paths.openvpn_management_socket();
    // Only root may reach the management socket and the files beside it.
    ::chmod(ctx_.paths.openvpn_dir().c_str(), 0700);
    if (auto w = write_file(config_path, config, 0600); !w) {
        co_return UpResult::failed("Failed to write OVPN config: " + w.error());
    }
    auto program = find_openvpn(ctx_.paths);
    if (!program) co_return UpResult::failed("openvpn.exe not found. Please install OpenVPN.");
    // A new password for every run: one that outlived a run would open the next one.
    password_ = fresh_password(ctx_.paths.urandom);
    if (auto w = write_file(password_path, password_, 0600); !w) {
        co_return UpResult::failed("Failed to write mgmt password file: " + w.error());
    }
    remove_quietly(socket_path);
    auto started =
        openvpn_.start(*program, openvpn_arguments(config_path, password_path, socket_path, read));
    if (!started) co_return UpResult::failed(started.error());
    logger->info("OpenVPN process started (PID {}), waiting for tunnel...", *started);

    // openvpn holds until we have subscribed to its log and state records: every pushed option
    // then reaches us as it arrives, however many there are.
    const ManagementEndpoint management = management_endpoint();
    ManagementSession session(co_await asio::this_coro::executor);
    bool password_on_disk = true;
    bool subscribed_once = false;
    std::string pushed_log;  // the PUSH records, as "time,flags,message" lines
    std::optional<OpenVpnState> state;
    std::optional<std::string> doubt;
    auto last_look = std::chrono::steady_clock::time_point{};
    // openvpn holds again at every restart within the connect (a remote that fails, say): it is
    // let go after the pause it would have made by itself. Only a hold after a restart: a release
    // sent early would let a later restart go by unheld.
    bool restarted = false;
    std::optional<std::chrono::steady_clock::time_point> release_at;
    const auto deadline = std::chrono::steady_clock::now() + ctx_.timings.openvpn_wait();
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> lines;
        if (session.closed()) {
            co_await sleep_for(ctx_.timings.tunnel_poll);
        } else {
            lines = co_await session.read_lines(ctx_.timings.tunnel_poll);
        }
        if (ctx_.is_cancelled()) co_return UpResult::cancelled("OpenVPN connect cancelled by user");
        if (auto* child = openvpn_.child()) {
            auto exited = child->try_wait();
            if (exited && *exited)
                co_return UpResult::failed("OpenVPN exited with status: " + (*exited)->describe());
        }
        if (session.closed()) {
            const bool in = co_await session.open(password_, management);
            if (!in) continue;
            if (password_on_disk) {
                // The interface took our password, so openvpn has read the file.
                remove_quietly(password_path);
                password_on_disk = false;
            }
            // Again after a lost connection: the history first, then the current state.
            const bool asked = co_await session.send(
                subscribed_once ? "log on all\r\nstate on\r\nstate\r\nhold release\r\n"
                                : "log on\r\nstate on\r\nhold release\r\n");
            if (!asked) continue;
            subscribed_once = true;
        }
        for (const auto& line : lines) {
            auto record = parse_management_line(line);
            std::optional<OpenVpnLogRecord> log = std::move(record.log);
            if (record.kind == ManagementLine::Kind::State) {
                state = std::move(record.state);
                if (state->name == "RECONNECTING") restarted = true;
            } else if (record.kind == ManagementLine::Kind::Hold && restarted && !release_at) {
                release_at = std::chrono::steady_clock::now() +
                             std::chrono::seconds(std::min<std::uint32_t>(record.hold_seconds, 60));
            } else if (record.kind == ManagementLine::Kind::Reply) {
                // Lines of a history we asked for.
                if (auto s = parse_state_record(record.text))
                    state = std::move(s);
                else
                    log = parse_log_record(record.text);
            }
            if (log && is_push_record(log->message)) {
                if (pushed_log.size() + log->message.size() > kMaxPushedLog) {
                    co_return UpResult::failed("OpenVPN server pushed more options than are read");
                }
                pushed_log += fmt::format("{},{},{}\n", log->time, log->flags, log->message);
            }
        }
        if (release_at && std::chrono::steady_clock::now() >= *release_at) {
            release_at.reset();
            restarted = false;
            (void)co_await session.send("hold release\r\n");
        }
        if (!state || !state->connected()) continue;
        // openvpn says it is up: the kernel decides, at most once a poll.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look < ctx_.timings.tunnel_poll) continue;
        last_look = now;
        std::vector<std::string> addresses;
        for (const auto* a : {&state->local_ip, &state->local_ipv6}) {
            if (!a->empty()) addresses.push_back(*a);
        }
        auto seen = co_await kernel_tunnel(addresses);
        if (!seen || addresses.empty()) {
            std::string why = seen ? "openvpn named no tunnel address" : seen.error();
            if (doubt != why) logger->warn("OpenVPN reports connected, but {}", why);
            doubt = std::move(why);
            continue;
        }
        OpenVpnPushed pushed = openvpn_pushed_dns(pushed_log, read.pull_filters, read.route_nopull);
        for (const auto& v : pushed.ignored) logger->warn("Ignoring pushed DNS value '{}'", v);
        pushed.dns.servers = co_await servers_in_tunnel(std::move(pushed.dns.servers));
        if (auto d = co_await ctx_.resolver.apply(std::string(names::kTunInterface), pushed.dns);
            !d) {
            co_return UpResult::failed("Failed to set the tunnel's DNS servers: " + d.error());
        }
        up_ = std::move(*seen);
        // From here only its state is followed.
        (void)co_await session.send("log off\r\n");
        state_ = std::move(state);
        watch_.emplace(std::move(session));
        co_return UpResult::connected("OpenVPN tunnel is active");
    }
    co_return UpResult::failed("OpenVPN tunnel did not come up within " +
                               seconds_text(ctx_.timings.openvpn_wait()) + " seconds");
}

asio::awaitable<std::expected<LinkSnapshot, std::string>> OpenVpnTunnel::kernel_tunnel(
    std::vector<std::string> addresses) {
    const std::string ifname(names::kTunInterface);
    auto seen = co_await look_at_link(ctx_.tools, ctx_.paths.net_class_dir, ifname);
    if (!seen) co_return seen;
    if (!seen->up) co_return std::unexpected(ifname + " is down");
    for (const auto& address : addresses) {
        if (!LinkAddresses{true, seen->addresses}.has(address))
            co_return std::unexpected(ifname + " does not have the address " + address);
    }
    if (seen->routes.empty()) co_return std::unexpected("no route leads through " + ifname);
    co_return seen;
}

asio::awaitable<std::vector<std::string>> OpenVpnTunnel::servers_in_tunnel(
    std::vector<std::string> servers) {
    std::vector<std::string> kept;
    for (auto& server : servers) {
        // The value passed inet_pton, so it cannot read as an option; "to" keeps it a prefix.
        const bool v6 = server.find(':') != std::string::npos;
        std::vector<std::string> argv{"-j", v6 ? "-6" : "-4", "route", "get", "to", server};
        auto r = co_await ctx_.tools.run("ip", std::move(argv), process::RunOptions::stdout_only());
        std::optional<std::string> device;
        if (r && r->success()) device = parse_route_get_device(text::lossy_utf8(r->out));
        if (device && *device == names::kTunInterface) {
            kept.push_back(std::move(server));
        } else {
            logger->warn("Ignoring pushed DNS server {}: the kernel routes it {}", server,
                         device ? "through " + *device + ", outside the tunnel" : "nowhere");
        }
    }
    co_return kept;
}

asio::awaitable<void> OpenVpnTunnel::down() {
    up_.reset();
    watch_.reset();
    state_.reset();
    // While the tun device still exists: systemd-resolved reverts per link.
    co_await ctx_.resolver.restore();
    co_await openvpn_.stop();
    password_.clear();
    remove_quietly(ctx_.paths.openvpn_password());
    remove_quietly(ctx_.paths.openvpn_management_socket());
}

asio::awaitable<std::optional<std::string>> OpenVpnTunnel::alive() {
    auto* child = openvpn_.child();
    if (!child) co_return "OpenVPN tunnel went down: openvpn is not running";
    auto exited = child->try_wait();
    if (exited && *exited)
        co_return "OpenVPN tunnel went down: openvpn exited with status: " + (*exited)->describe();
    if (!up_) co_return std::nullopt;
    // Whatever openvpn says: the interface, its addresses and its routes as they came up.
    auto lost = co_await link_lost(ctx_.tools, ctx_.paths.net_class_dir,
                                   std::string(names::kTunInterface), *up_);
    if (lost) {
        // A dying openvpn drops its device a moment before it can be reaped: its exit is the
        // truer cause.
        for (int i = 0; i < 10; ++i) {
            auto ended = child->try_wait();
            if (ended && *ended) {
                co_return "OpenVPN tunnel went down: openvpn exited with status: " +
                    (*ended)->describe();
            }
            co_await sleep_for(std::chrono::milliseconds(20));
        }
        co_return "OpenVPN tunnel went down: " + *lost;
    }
    // openvpn restarting (its own ping timeout, a server's restart) ends it too, even while the
    // device stays (persist-tun).
    auto state = co_await current_state();
    if (state && !state->connected())
        co_return "OpenVPN tunnel went down: openvpn reports " + state->name;
    co_return std::nullopt;
}

asio::awaitable<std::optional<OpenVpnState>> OpenVpnTunnel::current_state() {
    if (watch_) {
        for (const auto& line : watch_->lines_now()) {
            auto record = parse_management_line(line);
            if (record.kind == ManagementLine::Kind::State && record.state)
                state_ = std::move(record.state);
        }
    }
    if (watch_ && !watch_->closed()) co_return state_;
    // openvpn dropped the connection (or there was none): a new one, kept from now on.
    state_.reset();
    watch_.emplace(co_await asio::this_coro::executor);
    const ManagementEndpoint endpoint = management_endpoint();
    const bool in = co_await watch_->open(password_, endpoint);
    std::optional<OpenVpnState> now;
    if (in) now = co_await ask_state(*watch_, "state on\r\nstate\r\n", endpoint.read_timeout);
    if (!now) {
        watch_.reset();
        co_return std::nullopt;
    }
    state_ = std::move(now);
    co_return state_;
}

boost::asio::awaitable<std::optional<ServerAddress>> OpenVpnTunnel::server_in_use() {
    auto used = co_await remote_in_use();
    if (!used) co_return std::nullopt;
    ServerAddress a{used->first, used->second, Transport::Both};
    for (const auto& p : planned_)
        if (p.ip == a.ip && p.port == a.port) a.transport = p.transport;
    co_return a;
}

boost::asio::awaitable<std::optional<std::pair<std::uint32_t, std::uint16_t>>>
OpenVpnTunnel::remote_in_use() {
    if (!openvpn_.child()) co_return std::nullopt;
    auto state = co_await current_state();
    if (!state || !state->connected() || !state->remote_port) co_return std::nullopt;
    in_addr address{};
    if (::inet_pton(AF_INET, state->remote_ip.c_str(), &address) != 1) co_return std::nullopt;
    co_return std::pair{ntohl(address.s_addr), *state->remote_port};
}

asio::awaitable<void> OpenVpnTunnel::clean_stale() {
    co_await openvpn_.clean_stale();
}

std::optional<PacketCounts> OpenVpnTunnel::packets() {
    return read_packet_counts(ctx_.paths.net_class_dir, names::kTunInterface);
}

asio::awaitable<std::optional<bool>> OpenVpnTunnel::probe() {
    // Where the kernel sends the tunnel's traffic, and the name servers it carries.
    std::vector<std::uint32_t> targets;
    if (auto table = read_file(ctx_.paths.proc_net_route))
        targets = route_gateways(*table, names::kTunInterface);
    for (const auto& server : ctx_.resolver.servers()) {
        auto ip = parse_ipv4(server);
        if (ip && std::ranges::find(targets, *ip) == targets.end()) targets.push_back(*ip);
    }
    if (targets.empty()) co_return std::nullopt;
    auto answered = co_await probe_through(std::string(names::kTunInterface), std::move(targets),
                                           ctx_.timings.probe_timeout);
    if (!answered) {
        logger->warn("Cannot probe the tunnel: {}", answered.error());
        co_return std::nullopt;
    }
    co_return *answered;
}

asio::awaitable<void> OpenVpnTunnel::begin_evidence() {
    probes_missed_ = 0;
    auto answered = co_await probe();
    probes_answered_ = answered && *answered;
    if (!probes_answered_)
        logger->info("The tunnel's gateway does not answer probes: its silence will not count");
}

asio::awaitable<PathEvidence> OpenVpnTunnel::evidence(std::chrono::steady_clock::time_point) {
    auto answered = co_await probe();
    if (!answered) co_return PathEvidence::unknown();
    if (*answered) {
        probes_answered_ = true;
        probes_missed_ = 0;
        co_return PathEvidence::answers();
    }
    // A gateway that never answered says nothing by not answering now.
    if (!probes_answered_ || ++probes_missed_ < ctx_.timings.probe_misses)
        co_return PathEvidence::unknown();
    co_return PathEvidence::dead(
        fmt::format("{} probes of our own through the tunnel went unanswered", probes_missed_));
}

TunnelPlan OpenVpnTunnel::admit(const ipc::ServiceCommand& request) {
    TunnelPlan plan;
    plan.protocol = ipc::VpnProtocol::OpenVpn;
    plan.cancelled_message = "OpenVPN connect cancelled before start";
    const auto* c = std::get_if<ipc::cmd::ConnectOpenVpn>(&request);
    if (!c) {
        plan.refusal = "not an OpenVPN request";
        return plan;
    }
    auto admitted = std::make_shared<Admitted>(Admitted{c->config, read_openvpn_config(c->config)});
    const OpenVpnConfig& read = admitted->read;
    plan.endpoint_port = read.endpoint_port;
    plan.refusal = read.error;
    for (const auto& r : read.remotes) {
        if (r.host.find(':') != std::string::npos) {
            if (!plan.refusal)
                plan.refusal =
                    "OpenVPN config names an IPv6 server: only IPv4 servers are supported";
            break;
        }
        plan.servers.push_back({r.host, r.port, r.tcp ? Transport::Tcp : Transport::Udp});
    }
    if (!plan.refusal && plan.servers.empty())
        plan.refusal = "OpenVPN config names no remote server";
    if (!plan.refusal && read.udp_through_socks)
        plan.refusal =
            "OpenVPN config sends UDP through a SOCKS proxy: the relay it would use cannot be "
            "named beforehand (use proto tcp with socks-proxy)";
    plan.reading = std::move(admitted);
    return plan;
}

boost::asio::awaitable<UpResult> OpenVpnTunnel::bring_up(TunnelPlan plan) {
    auto admitted = std::static_pointer_cast<const Admitted>(plan.reading);
    if (!admitted) co_return UpResult::failed("not an OpenVPN request");
    planned_ = plan.addresses;
    if (plan.refusal) co_return UpResult::failed(*plan.refusal);
    // The addresses the daemon let out, so openvpn looks nothing up past the kill switch.
    std::string config =
        readers::with_remote_addresses(admitted->config, [&](const std::string& host) {
            std::vector<std::string> addresses;
            if (auto found = plan.resolved.find(host); found != plan.resolved.end())
                for (auto ip : found->second) addresses.push_back(format_ipv4(ip));
            return addresses;
        });
    co_return co_await up(config, admitted->read);
}

}  // namespace corvale::service
