// The lines and the document of `corvale status`: apart from the rest of the output, so the small
// corvale program carries them without the catalog and the backend.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli/src/output.hpp"

namespace corvale::cli {

namespace {

// Turns a status record into the printed lines of `corvale status` or into a one-line JSON
// document. status_lines and status_json both receive an optional record and the current time, so
// nothing here reads the clock. Both take the uptime from uptime_seconds, which needs a connected
// tunnel and a start time that parse_rfc3339 accepts; the text form then goes through uptime_line
// and format_duration. No state is kept between calls, so they can run in any order.
std::string fixed(double value, int decimals) {
    // The longest text format_bytes asks for, 2^64 bytes in GB, is 17179869184.00, far below 64
    // characters; snprintf would cut a longer one instead of overrunning.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace

std::string format_bytes(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return std::to_string(n) + " B";
    // The unit is picked from the raw count before rounding, so 1048575 stays in KB and prints as
    // "1024.0 KB", not "1.0 MB".
    if (n < 1048576) return fixed(v / 1024.0, 1) + " KB";
    if (n < 1073741824) return fixed(v / 1048576.0, 1) + " MB";
    return fixed(v / 1073741824.0, 2) + " GB";
}

std::string_view state_name(ipc::VpnState state) {
    // Without a default label, a compiler that warns about unhandled enumerators can point here
    // when a state is added.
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
    // Reached only by a value that is none of the enumerators above.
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

// Gives seconds since the Unix epoch, or nullopt unless the whole text has this form. Fractions of
// a second are dropped.
std::optional<std::time_t> parse_rfc3339(std::string_view t) {
    // 2026-12-14T10:37:22[.fraction](Z|+hh:mm|-hh:mm)
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        // Tested before indexing, so a text that ends early is refused instead of read past its
        // end.
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto at = [&](std::size_t i, char c) { return i < t.size() && t[i] == c; };
    // Every field sits at a fixed offset, so the separators between them are checked by position
    // as well; "2026-12-14" alone already fails at the hour.
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
         minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
        !(at(10, 'T') || at(10, 't') || at(10, ' ')) || !at(13, ':') || !at(16, ':'))
        return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    std::size_t i = 19;
    if (at(i, '.')) {
        ++i;
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        // A point must be followed by at least one digit: "10:37:22.Z" is refused.
        if (i == start) return std::nullopt;
    }
    long offset = 0;
    if (at(i, 'Z') || at(i, 'z')) {
        ++i;
    } else if (at(i, '+') || at(i, '-')) {
        // i is at the sign: hours at i+1, the colon at i+3, minutes at i+4, six characters in all.
        // "+0100" has no colon and fails.
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || !at(i + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // 11:37:22+01:00 gives 3600 and becomes 10:37:22 UTC.
        offset = (t[i] == '-' ? -1 : 1) * (*oh * 3600L + *om * 60L);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC; mktime would apply the machine's own time zone on top of the
    // offset.
    return ::timegm(&tm) - offset;
}

// Shows the two largest units and cuts off the rest: 11099 s is 3 h 4 min 59 s and prints as "3 h
// 04 min".
std::string format_duration(std::int64_t s) {
    if (s < 0) s = 0;
    char buf[64];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    else if (s < 86400)
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    else
        std::snprintf(buf, sizeof buf, "%lld d %02lld h", static_cast<long long>(s / 86400),
                      static_cast<long long>(s % 86400 / 3600));
    return buf;
}

namespace {

std::optional<std::int64_t> uptime_seconds(const ipc::VpnServiceStatus& status, std::time_t now) {
    if (status.state != ipc::VpnState::Connected || !status.connected_since) return std::nullopt;
    auto since = parse_rfc3339(*status.connected_since);
    if (!since) return std::nullopt;
    // A start later than now, as after the clock was set back, counts as 0 instead of going
    // negative.
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(now - *since));
}

}  // namespace

std::optional<std::string> uptime_line(const ipc::VpnServiceStatus& status, std::time_t now) {
    auto up = uptime_seconds(status, now);
    if (!up) return std::nullopt;
    // Worked back from the uptime, so the two halves of the line agree even when the uptime was
    // raised to 0.
    const std::time_t since = now - static_cast<std::time_t>(*up);
    std::tm local{};
    if (!::localtime_r(&since, &local)) return std::nullopt;
    char when[64];
    // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified.
    if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return std::nullopt;
    return "Uptime:   " + format_duration(*up) + " (since " + when + ")";
}

std::string not_answering_line(std::int64_t seconds) {
    return "Daemon:   not answering (busy or stuck for " + std::to_string(seconds) + " s)";
}

std::vector<std::string> status_lines(const std::optional<ipc::VpnServiceStatus>& status,
                                      std::time_t now) {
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
    if (status->server) {
        const auto& s = *status->server;
        std::string where = s.country;
        // The comma goes in only when a country came before the city; with neither known, the id
        // stands alone without brackets.
        if (!s.city.empty()) where += (where.empty() ? "" : ", ") + s.city;
        out.push_back("Server:   " + (where.empty() ? s.id : where + " (" + s.id + ")"));
    }
    if (auto up = uptime_line(*status, now)) out.push_back(std::move(*up));
    if (status->kill_switch) out.push_back("Kill switch: on (nothing leaves outside the tunnel)");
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

std::string status_json_not_running() {
    return R"({"daemon":"not running"})";
}

std::string status_json_not_answering(std::int64_t seconds) {
    return R"({"daemon":"not answering","waited_seconds":)" + std::to_string(seconds) + "}";
}

std::string status_json(const std::optional<ipc::VpnServiceStatus>& status, std::time_t now) {
    // The daemon's own encoding, so a field the status record gains shows here unchanged.
    const auto record = status.value_or(ipc::VpnServiceStatus{});
    std::string fields = ipc::encode_status(record);
    if (auto up = uptime_seconds(record, now)) {
        // Reopens the encoded object by removing its closing brace. This relies on encode_status
        // ending its text with "}".
        fields.pop_back();
        // A size above 1 means there is more than the opening brace, so a comma is needed.
        fields += std::string(fields.size() > 1 ? "," : "") + R"("uptime_seconds":)" +
                  std::to_string(*up) + "}";
    }
    if (fields == "{}") return R"({"daemon":"running"})";
    // substr(1) drops the record's own opening brace, which the new prefix replaces.
    return R"({"daemon":"running",)" + fields.substr(1);
}

}  // namespace corvale::cli
