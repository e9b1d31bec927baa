#include "cli/src/output.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace corvale::cli {

namespace {

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string table_line(std::string_view a, std::string_view b, std::string_view c,
                       std::string_view d, std::string_view e) {
    std::string line;
    line.reserve(64 + a.size() + b.size() + c.size() + e.size());
    for (auto [text, width] :
         {std::pair{a, 16}, std::pair{b, 16}, std::pair{c, 13}, std::pair{d, 8}}) {
        line += text;
        const std::size_t n = char_count(text);
        if (n < static_cast<std::size_t>(width)) line.append(width - n, ' ');
        line += ' ';
    }
    line += e;
    return line;
}

// Country, then city, by bytes: upper case before lower case.
bool table_order(const core::Server& a, const core::Server& b) {
    if (int c = a.country.compare(b.country); c != 0) return c < 0;
    return a.city < b.city;
}

}  // namespace

std::string format_bytes(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return std::to_string(n) + " B";
    if (n < 1048576) return fixed(v / 1024.0, 1) + " KB";
    if (n < 1073741824) return fixed(v / 1048576.0, 1) + " MB";
    return fixed(v / 1073741824.0, 2) + " GB";
}

std::string_view state_name(ipc::VpnState state) {
    switch (state) {
        case ipc::VpnState::Disconnected:
            return "Disconnected";
        case ipc::VpnState::Connecting:
            return "Connecting";
        case ipc::VpnState::Connected:
            return "Connected";
        case ipc::VpnState::Disconnecting:
            return "Disconnecting";
        case ipc::VpnState::Error:
            return "Error";
        case ipc::VpnState::Reconnecting:
            return "Reconnecting";
    }
    return "";
}

std::string_view protocol_name(ipc::VpnProtocol protocol) {
    switch (protocol) {
        case ipc::VpnProtocol::WireGuard:
            return "WireGuard";
        case ipc::VpnProtocol::OpenVpn:
            return "OpenVpn";
        case ipc::VpnProtocol::Xray:
            return "Xray";
    }
    return "";
}

std::vector<std::string> status_lines(const std::optional<ipc::VpnServiceStatus>& status) {
    if (!status) return {"Tunnel:   disconnected"};
    std::string tunnel = "Tunnel:   " + std::string(state_name(status->state));
    if (status->state == ipc::VpnState::Reconnecting && status->reconnect_attempt)
        tunnel += " (attempt " + std::to_string(*status->reconnect_attempt) + ")";
    std::vector<std::string> out{std::move(tunnel)};
    if (status->protocol)
        out.push_back("Protocol: " + std::string(protocol_name(*status->protocol)));
    if (status->connected_since) out.push_back("Since:    " + *status->connected_since);
    if (status->bytes_in && status->bytes_out)
        out.push_back("Traffic:  ↓ " + format_bytes(*status->bytes_in) + "  ↑ " +
                      format_bytes(*status->bytes_out));
    if (status->error_message) out.push_back("Error:    " + *status->error_message);
    if (status->lockdown_blocking)
        out.push_back(
            "Blocked: lockdown is on (corvale lockdown off to allow traffic without the "
            "VPN)");
    if (status->settings_error) out.push_back("Settings: " + *status->settings_error);
    if (status->lan_blocked)
        out.push_back("Local network: blocked (corvale lan allow to reach it outside the tunnel)");
    if (status->state == ipc::VpnState::Connected && !status->dns_servers.empty()) {
        std::string servers;
        for (const auto& s : status->dns_servers) servers += (servers.empty() ? "" : ", ") + s;
        out.push_back("DNS:      " + servers);
    }
    if (status->dns_overridden) out.push_back("DNS: changed by another program");
    return out;
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string protocol_labels(const core::Server& server) {
    std::string out;
    auto add = [&out](bool on, const char* label) {
        if (!on) return;
        if (!out.empty()) out += ',';
        out += label;
    };
    add(server.wg, "wg");
    add(server.xray, "xray");
    add(server.shadowsocks, "ss");
    add(server.ovpn, "ovpn");
    return out;
}

std::vector<std::string> server_table(std::vector<core::Server> servers,
                                      std::optional<core::TunnelProtocol> filter) {
    // Sorting pointers keeps a 10,000-entry catalog cheap to order.
    std::vector<const core::Server*> order;
    order.reserve(servers.size());
    for (const auto& s : servers) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const core::Server* a, const core::Server* b) {
        return table_order(*a, *b);
    });
    std::vector<std::string> out{table_line("COUNTRY", "CITY", "PROTOCOLS", "TIER", "ID")};
    out.reserve(order.size() + 1);
    for (const auto* s : order) {
        if (filter && !s->supports(*filter)) continue;
        out.push_back(table_line(s->country, s->city, protocol_labels(*s),
                                 s->premium ? "premium" : "free", s->id));
    }
    return out;
}

std::string connecting_line(const core::Server& server, core::TunnelProtocol protocol) {
    return "Connecting to " + server.country + " (" + server.city + ") [id " + server.id + ", " +
           (server.premium ? "premium" : "free") + "] via " +
           std::string(core::display_name(protocol)) + "...";
}

namespace {

std::string refusal(const core::FollowUp& outcome) {
    return outcome.error.value_or("unknown error");
}

}  // namespace

std::string bypass_line(const core::FollowUp& outcome, std::string_view address) {
    switch (outcome.outcome) {
        case core::FollowUp::Outcome::Done:
            return "Bypass route kept outside the tunnel: " + std::string(address);
        case core::FollowUp::Outcome::Refused:
            return "Bypass route failed: " + refusal(outcome);
        case core::FollowUp::Outcome::NoGateway:
            return "Bypass route skipped: default gateway not found";
    }
    return {};
}

std::string kill_switch_line(const core::FollowUp& outcome) {
    if (outcome.outcome == core::FollowUp::Outcome::Done) return "Kill switch enabled ✔";
    return "Kill switch failed: " + refusal(outcome);
}

std::vector<std::string> account_lines(const core::AccountInfo& account,
                                       const core::SubscriptionInfo& subscription) {
    std::vector<std::string> out{"Email:    " + account.email.value_or("?")};
    const bool premium = subscription.premium.value_or(false);
    out.push_back(std::string("Plan:     ") + (premium ? "Premium" : "Free"));
    if (premium) {
        if (subscription.expiration) out.push_back("Expires:  " + *subscription.expiration);
        if (subscription.subscription_period)
            out.push_back("Period:   " + *subscription.subscription_period);
        else if (subscription.type)
            out.push_back("Period:   " + *subscription.type);
    }
    return out;
}

std::string status_json_not_running() {
    return R"({"daemon":"not running"})";
}

std::string status_json(const std::optional<ipc::VpnServiceStatus>& status) {
    // The daemon's own encoding, so a field the status record gains shows here unchanged.
    const std::string fields = ipc::encode_status(status.value_or(ipc::VpnServiceStatus{}));
    if (fields == "{}") return R"({"daemon":"running"})";
    return R"({"daemon":"running",)" + fields.substr(1);
}

std::string servers_json(std::vector<core::Server> servers,
                         std::optional<core::TunnelProtocol> filter) {
    if (filter) std::erase_if(servers, [&](const core::Server& s) { return !s.supports(*filter); });
    std::stable_sort(servers.begin(), servers.end(), table_order);
    return core::serialize_servers(servers);
}

std::string account_json(const core::AccountInfo& account,
                         const core::SubscriptionInfo& subscription) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = account.email ? nlohmann::ordered_json(*account.email) : nullptr;
    const bool premium = subscription.premium.value_or(false);
    j["premium"] = premium;
    // The same rule as the text: a free plan has no expiry or period to show.
    if (premium) {
        if (subscription.expiration) j["expires"] = *subscription.expiration;
        if (subscription.subscription_period)
            j["period"] = *subscription.subscription_period;
        else if (subscription.type)
            j["period"] = *subscription.type;
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvale::cli
