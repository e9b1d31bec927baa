/*
 * Reads the text of OpenVPN's management interface in two stages. `split_management_lines` cuts
 * the byte stream into lines, keeping the unfinished one in the caller's `rest`, and
 * `parse_management_line` sorts a line by its prefix and hands state and log records to their own
 * parsers. Those are strict: one malformed field rejects the record.
 */
#include "service/src/screens/openvpn_records.hpp"

#include "common/text.hpp"

namespace corvale::service {

namespace {

// Rules out an empty field, a sign or a space before any number is converted.
bool digits_only(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> record_time(std::string_view s) {
    if (!digits_only(s)) return std::nullopt;
    return text::parse_unsigned<std::uint64_t>(s);
}

// An empty field, or a port.
bool read_port(std::string_view s, std::optional<std::uint16_t>& port) {
    // Success with `port` left unset, so the caller can tell an absent port from a malformed one.
    if (s.empty()) return true;
    if (!digits_only(s)) return false;
    port = text::parse_port(s);
    return port.has_value();
}

// The states openvpn 2.6 names; a record with any other name is not one of its records.
bool state_name(std::string_view s) {
    static constexpr std::string_view kStates[] = {
        "CONNECTING", "WAIT",         "AUTH",    "GET_CONFIG", "ASSIGN_IP",   "ADD_ROUTES",
        "CONNECTED",  "RECONNECTING", "EXITING", "RESOLVE",    "TCP_CONNECT", "AUTH_PENDING"};
    for (auto name : kStates) {
        if (s == name) return true;
    }
    return false;
}

}  // namespace

std::optional<OpenVpnState> parse_state_record(std::string_view fields) {
    auto f = text::split(fields, ',');
    // openvpn 2.6 writes eight fields, nine with a tunnel IPv6 address; older ones fewer.
    if (f.size() < 2 || f.size() > 9) return std::nullopt;
    // Pads short records with empty fields, so the indexes up to 8 below are valid and a missing
    // port reads as absent. The size check has to come first, since it needs the real count.
    f.resize(9);
    OpenVpnState s;
    auto time = record_time(f[0]);
    if (!time || !state_name(f[1])) return std::nullopt;
    s.time = *time;
    s.name = std::string(f[1]);
    s.description = std::string(f[2]);
    s.local_ip = std::string(f[3]);
    s.remote_ip = std::string(f[4]);
    if (!read_port(f[5], s.remote_port)) return std::nullopt;
    s.local_address = std::string(f[6]);
    if (!read_port(f[7], s.local_port)) return std::nullopt;
    s.local_ipv6 = std::string(f[8]);
    return s;
}

std::optional<OpenVpnLogRecord> parse_log_record(std::string_view fields) {
    auto first = fields.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = fields.find(',', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto time = record_time(fields.substr(0, first));
    // Only the first two commas separate: "1700000000,I,a,b" has them at 10 and 12, which gives
    // flags "I" and message "a,b". Empty flags pass the check below.
    std::string_view flags = fields.substr(first + 1, second - first - 1);
    if (!time || flags.find_first_not_of("IFNWD") != std::string_view::npos) return std::nullopt;
    return OpenVpnLogRecord{*time, std::string(flags), std::string(fields.substr(second + 1))};
}

ManagementLine parse_management_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    ManagementLine out;
    if (!line.starts_with('>')) {
        out.kind = ManagementLine::Kind::Reply;
        out.text = std::string(line);
        return out;
    }
    auto colon = line.find(':');
    // A notification without a colon stays `Unknown` with empty text.
    if (colon == std::string_view::npos) return out;
    std::string_view prefix = line.substr(1, colon - 1);
    std::string_view rest = line.substr(colon + 1);
    out.text = std::string(rest);
    if (prefix == "STATE") {
        // If the record is refused, `kind` stays `Unknown`, but `text` still holds what followed
        // the prefix.
        out.state = parse_state_record(rest);
        if (out.state) out.kind = ManagementLine::Kind::State;
    } else if (prefix == "LOG") {
        out.log = parse_log_record(rest);
        if (out.log) out.kind = ManagementLine::Kind::Log;
    } else if (prefix == "HOLD") {
        out.kind = ManagementLine::Kind::Hold;
        // ">HOLD:Waiting for hold release:10"
        auto last = rest.rfind(':');
        // The last colon counts: "Waiting for hold release:10" gives 10. Without a numeric tail
        // the line is still a `Hold`, with 0 seconds.
        if (last != std::string_view::npos && digits_only(rest.substr(last + 1)))
            out.hold_seconds =
                text::parse_unsigned<std::uint32_t>(rest.substr(last + 1)).value_or(0);
    } else if (prefix == "FATAL") {
        out.kind = ManagementLine::Kind::Fatal;
    }
    return out;
}

std::vector<std::string> split_management_lines(std::string& rest, std::string_view chunk) {
    std::vector<std::string> lines;
    for (char c : chunk) {
        if (c == '\n') {
            // Tested on `rest` rather than on `chunk`, because the "\r" may have arrived at the
            // end of the previous chunk.
            if (rest.ends_with('\r')) rest.pop_back();
            lines.push_back(std::move(rest));
            // A moved-from string has unspecified content, so it must be cleared before it
            // collects the next line.
            rest.clear();
        } else if (rest.size() < kMaxManagementLine) {
            // Past the limit, bytes are dropped until the next "\n", so the excess does not turn
            // into a line of its own.
            rest.push_back(c);
        }
    }
    return lines;
}

}  // namespace corvale::service
