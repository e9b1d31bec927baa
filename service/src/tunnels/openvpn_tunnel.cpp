#include "service/src/tunnels/openvpn_tunnel.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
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

}  // namespace

ProgramSpec openvpn_spec(const ServicePaths& paths) {
    // Its own group: whatever it starts ends with it.
    return {.name = "openvpn",
            .title = "OpenVPN",
            .config_path = paths.openvpn_config(),
            .pid_path = paths.openvpn_pid(),
            .own_group = true};
}

OpenVpnTunnel::OpenVpnTunnel(DriverContext context)
    : TunnelDriver(std::move(context)), openvpn_(openvpn_spec(ctx_.paths), ctx_.tools) {}

asio::awaitable<UpResult> OpenVpnTunnel::up(const std::string& config, const OpenVpnConfig& read) {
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
    const std::string password = fresh_password(ctx_.paths.urandom);
    if (auto w = write_file(password_path, password, 0600); !w) {
        co_return UpResult::failed("Failed to write mgmt password file: " + w.error());
    }
    remove_quietly(socket_path);
    auto started =
        openvpn_.start(*program, openvpn_arguments(config_path, password_path, socket_path, read));
    if (!started) co_return UpResult::failed(started.error());
    logger->info("OpenVPN process started (PID {}), waiting for tunnel...", *started);

    const ManagementEndpoint management{socket_path, ctx_.timings.management_timeout,
                                        std::chrono::milliseconds(1000)};
    bool password_on_disk = true;
    for (int poll = 0; poll < ctx_.timings.openvpn_polls; ++poll) {
        co_await sleep_for(ctx_.timings.tunnel_poll);
        if (ctx_.is_cancelled()) co_return UpResult::cancelled("OpenVPN connect cancelled by user");
        if (auto* child = openvpn_.child()) {
            auto exited = child->try_wait();
            if (exited && *exited)
                co_return UpResult::failed("OpenVPN exited with status: " + (*exited)->describe());
        }
        auto answer = co_await query_management(password, management);
        if (answer.logged_in && password_on_disk) {
            // The interface took our password, so openvpn has read the file.
            remove_quietly(password_path);
            password_on_disk = false;
        }
        if (!answer.connected) continue;
        OpenVpnPushed pushed = openvpn_pushed_dns(answer.log, read.pull_filters, read.route_nopull);
        for (const auto& v : pushed.ignored) logger->warn("Ignoring pushed DNS value '{}'", v);
        if (auto d = co_await ctx_.resolver.apply(std::string(names::kTunInterface), pushed.dns);
            !d) {
            co_return UpResult::failed("Failed to set the tunnel's DNS servers: " + d.error());
        }
        co_return UpResult::connected("OpenVPN tunnel is active");
    }
    co_return UpResult::failed("OpenVPN tunnel did not come up within " +
                               seconds_text(ctx_.timings.openvpn_wait()) + " seconds");
}

asio::awaitable<void> OpenVpnTunnel::down() {
    // While the tun device still exists: systemd-resolved reverts per link.
    co_await ctx_.resolver.restore();
    co_await openvpn_.stop();
    remove_quietly(ctx_.paths.openvpn_password());
    remove_quietly(ctx_.paths.openvpn_management_socket());
}

std::optional<std::string> OpenVpnTunnel::alive() {
    auto* child = openvpn_.child();
    if (!child) return "OpenVPN tunnel went down: openvpn is not running";
    auto exited = child->try_wait();
    if (exited && *exited)
        return "OpenVPN tunnel went down: openvpn exited with status: " + (*exited)->describe();
    return std::nullopt;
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
