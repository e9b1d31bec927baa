/*
 * Carries a connect from a server id to one daemon command and reports the tunnel's state
 * afterwards. TunnelConnector::connect gets server and configuration from the manager, records
 * them there, lets connect_protection and build_connect_command assemble the request, and sends
 * it. status asks the daemon and brings the manager's record back in line when no tunnel is up.
 * The free functions keep no state; what connect and status share is the current server and
 * protocol held by the manager.
 */
#include "core/src/connect/connect.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/default_gateway.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/src/paths.hpp"

namespace corvale::core {

namespace {

constinit const corvale::log::Logger logger{"corvale_core::vpn::manager"};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string debug_option(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quote(*v) + ")" : "None";
}

}  // namespace

std::optional<std::string> default_gateway() {
    const std::vector<std::string> args{"route", "show", "default"};
    auto r = process::run("ip", args);
    if (!r) return std::nullopt;
    return readers::parse_default_gateway(text::lossy_utf8(r->out));
}

std::optional<Server> select_server(const std::vector<Server>& servers, std::string_view query,
                                    TunnelProtocol protocol) {
    // The other candidates and the reason for a miss are dropped here; a caller who wants to show
    // them has to use match_server directly.
    auto match = match_server(servers, query, protocol);
    if (!match) return std::nullopt;
    return std::move(match->chosen);
}

bool fit_plan(const VpnManager& manager, ServerMatch& match) {
    if (!match.chosen.premium) return true;
    // An unknown plan counts as premium, so only a plan known to be free reaches prefer_free,
    // which changes match in place.
    if (manager.account_is_premium().value_or(true)) return true;
    return prefer_free(match);
}

std::optional<vpn::SplitTunnel> split_request(const std::vector<std::string>& exclude_apps,
                                              const std::vector<std::string>& only_apps) {
    if (!exclude_apps.empty()) return vpn::SplitTunnel{vpn::SplitMode::Exclude, exclude_apps};
    if (!only_apps.empty()) return vpn::SplitTunnel{vpn::SplitMode::Include, only_apps};
    return std::nullopt;
}

ipc::cmd::ConnectProtection connect_protection(const ConnectOptions& options,
                                               std::vector<std::string> api_addresses,
                                               TunnelProtocol protocol,
                                               const std::optional<vpn::SplitTunnel>& split) {
    ipc::cmd::ConnectProtection p;
    p.kill_switch = options.kill_switch;
    p.bypass_ips = std::move(api_addresses);
    // The user's address is added only if the API list does not already hold it, so it does not
    // appear a second time.
    if (options.bypass && !contains(p.bypass_ips, *options.bypass))
        p.bypass_ips.push_back(*options.bypass);
    // A request with apps takes one of two routes, never both. A proxy tunnel sets this flag and
    // leaves the app lists alone; a full tunnel leaves it false and fills one list. Excluding apps
    // under WireGuard, for example, gives false here and a filled exclude_apps.
    p.allow_split_tunnel = vpn::split_tunnel_has_apps(split) && !is_full_tunnel(protocol);
    // The daemon follows the named programs itself; the proxies name them in their document.
    if (vpn::split_tunnel_has_apps(split) && is_full_tunnel(protocol)) {
        if (split->mode == vpn::SplitMode::Exclude) p.exclude_apps = vpn::normalized_apps(*split);
        if (split->mode == vpn::SplitMode::Include) p.only_apps = vpn::normalized_apps(*split);
    }
    return p;
}

Result<ipc::ServiceCommand> build_connect_command(const Server& server,
                                                  const VpnConfigResponse& config,
                                                  TunnelProtocol protocol,
                                                  const std::optional<vpn::SplitTunnel>& split,
                                                  ipc::cmd::ConnectProtection protection) {
    // A record without text for this protocol ends the call before any proxy document is built.
    auto item = select_config_item(config, protocol);
    if (!item) return std::unexpected(item.error());
    // The view borrows from server, which outlives its use in this call.
    const std::optional<std::string_view> ip =
        server.ip ? std::optional<std::string_view>(*server.ip) : std::nullopt;
    switch (protocol) {
        case TunnelProtocol::OpenVpn:
            return ipc::cmd::ConnectOpenVpn{*item, std::move(protection)};
        case TunnelProtocol::WireGuard:
            return ipc::cmd::ConnectWireGuard{*item, std::move(protection)};
        case TunnelProtocol::Xray:
        case TunnelProtocol::Shadowsocks: {
            const bool ss = protocol == TunnelProtocol::Shadowsocks;
            auto xray = ss ? vpn::build_xray_shadowsocks_config(*item, ip)
                           : vpn::build_xray_vless_config(*item, ip);
            if (!xray) return std::unexpected(xray.error());
            // A request that names no apps is passed on as no request at all.
            auto singbox = vpn::build_singbox_config(
                vpn::split_tunnel_has_apps(split) ? split : std::optional<vpn::SplitTunnel>());
            return ipc::cmd::ConnectXray{std::move(singbox), std::move(*xray),
                                         std::move(protection)};
        }
    }
    // Reached only by a value outside the four cases above, each of which returns.
    return std::unexpected(CoreError::internal("unknown protocol"));
}

Result<void> TunnelConnector::connect(const std::string& server_id, TunnelProtocol protocol,
                                      const std::optional<vpn::SplitTunnel>& split,
                                      const ConnectOptions& options) const {
    auto material = manager_.prepare_connect(server_id, protocol);
    if (!material) return std::unexpected(material.error());
    const Server& server = material->server;

    // Recorded before the daemon is asked, and not taken back here when a later step fails; status
    // clears the record once it finds the tunnel disconnected.
    manager_.set_current_protocol(protocol);
    manager_.set_current_server(server);

    // Within connect the gateway serves only the log line; the addresses to bypass come from the
    // manager.
    const auto gateway = gateway_();
    const auto api_addresses = manager_.api_bypass_addresses();
    logger->info("Default gateway: {}, API IPs to bypass: {}", debug_option(gateway),
                 debug_list(api_addresses));

    // The request as the proxy document will need it; it stays empty for OpenVPN and WireGuard.
    std::optional<vpn::SplitTunnel> kept;
    if (vpn::split_tunnel_has_apps(split)) {
        if (is_full_tunnel(protocol) && split->mode != vpn::SplitMode::Exclude)
            logger->warn(
                "Split tunneling requested with {}; only Xray/Shadowsocks support it, ignoring",
                display_name(protocol));
        logger->info("Split tunneling {} with {} app(s)", vpn::split_mode_name(split->mode),
                     vpn::normalized_apps(*split).size());
        if (!is_full_tunnel(protocol)) kept = split;
    }

    // Gets the full split rather than kept, because for a full tunnel the apps travel in the
    // protection.
    auto protection = connect_protection(options, api_addresses, protocol, split);
    // A catalog entry the daemon would refuse as a label goes unnamed rather than unconnected.
    if (ipc::ServerLabel label{server.id, server.country, server.city}; ipc::server_label_ok(label))
        protection.server = std::move(label);
    auto command =
        build_connect_command(server, material->config, protocol, kept, std::move(protection));
    if (!command) return std::unexpected(command.error());

    // The lambda bounds the life of waiting: whatever the callback returned is released once send
    // has returned and before the reply is examined, so a progress display is gone before errors
    // are logged. Without a callback it is a null pointer.
    auto reply = [&] {
        auto waiting = wait_scope_ ? wait_scope_() : nullptr;
        return service_->send(*command);
    }();
    // No answer leaves open how far the daemon got, so a Disconnect follows to reach a known
    // state. Its own result is ignored, and the caller gets the first error.
    if (!reply) {
        logger->error("Service command failed: {}, sending disconnect to reset state",
                      reply.error().display());
        (void)service_->send(ipc::cmd::Disconnect{});
        return std::unexpected(reply.error());
    }
    // Here the daemon did answer and has undone its work itself, so no Disconnect is sent.
    if (!reply->success) {
        std::string message = reply->error.value_or("Unknown error");
        logger->error("VPN connect failed: {}", message);
        return std::unexpected(CoreError::vpn(std::move(message)));
    }
    return {};
}

// Although const, this can clear the manager's state, which copies of the connector share.
TunnelView TunnelConnector::status() const {
    TunnelView view;
    const auto protocol = manager_.current_protocol();
    auto reply = service_->send(ipc::cmd::GetStatus{});
    if (!reply) {
        logger->warn("Failed to get service status: {}", reply.error().display());
        // With no answer, the record decides: a recorded protocol means a tunnel was wanted, so
        // the state is Error; otherwise Disconnected. A reply without a status keeps the view's
        // default, Disconnected.
        view.state = protocol ? ipc::VpnState::Error : ipc::VpnState::Disconnected;
    } else if (reply->status) {
        view.state = reply->status->state;
    }
    // Error does not clear the record, so the view can still name the server concerned.
    if (view.state == ipc::VpnState::Disconnected) {
        manager_.set_current_server(std::nullopt);
        manager_.set_current_protocol(std::nullopt);
        manager_.set_current_port(std::nullopt);
    }
    // Read after the clearing above, so that a disconnected view does not show the previous
    // tunnel's details.
    view.server = manager_.current_server();
    view.protocol = manager_.current_protocol();
    view.port = manager_.current_port();
    return view;
}

}  // namespace corvale::core
