// OpenVPN's management records read field by field, as openvpn 2.6 writes them. Pure: the
// fuzz targets and the management client share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::service {

// One state record, the answer to "state" or a ">STATE:" notification without its prefix:
// time, state name, description, local tunnel IPv4, remote address, remote port, local address,
// local port, local tunnel IPv6. Fields openvpn leaves out are empty.
struct OpenVpnState {
    std::uint64_t time = 0;
    std::string name;  // CONNECTING, WAIT, ..., CONNECTED, RECONNECTING, EXITING
    std::string description;
    std::string local_ip;
    std::string remote_ip;
    std::optional<std::uint16_t> remote_port;
    std::string local_address;
    std::optional<std::uint16_t> local_port;
    std::string local_ipv6;

    // What openvpn says after "Initialization Sequence Completed" without errors; a hint where to
    // look, the kernel decides.
    bool connected() const { return name == "CONNECTED" && description == "SUCCESS"; }
};
std::optional<OpenVpnState> parse_state_record(std::string_view fields);

// One log record, a line of "log all" or a ">LOG:" notification without its prefix.
struct OpenVpnLogRecord {
    std::uint64_t time = 0;
    std::string flags;  // of I, F, N, W, D
    std::string message;
};
std::optional<OpenVpnLogRecord> parse_log_record(std::string_view fields);

// A line the management interface sends, by its prefix; `Reply` is the answer to a command (or
// a line of one), `Unknown` a notification we do not use.
struct ManagementLine {
    enum class Kind { State, Log, Hold, Fatal, Reply, Unknown };
    Kind kind = Kind::Unknown;
    std::optional<OpenVpnState> state;
    std::optional<OpenVpnLogRecord> log;
    // Hold: how long openvpn would have waited by itself before its next try (its retry pause).
    std::uint32_t hold_seconds = 0;
    std::string text;  // after the prefix
};
ManagementLine parse_management_line(std::string_view line);

// Cuts a byte stream into lines at "\n" (a "\r" before it dropped); `rest` keeps an unfinished
// line for the next chunk. A line longer than `kMaxManagementLine` is cut there.
inline constexpr std::size_t kMaxManagementLine = 64 * 1024;
std::vector<std::string> split_management_lines(std::string& rest, std::string_view chunk);

}  // namespace corvale::service
