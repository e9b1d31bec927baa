/*
 * Picks a source of byte counters by protocol: the `wg` tool for WireGuard, the kernel's interface
 * statistics for Xray, and none for OpenVPN. Both sources end in parse_counter, and a value that
 * cannot be had stays empty instead of becoming 0.
 */
#include "service/src/traffic.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/process.hpp"

namespace corvale::service {

std::optional<std::uint64_t> parse_counter(std::string_view text) {
    // from_chars takes no plus sign, so one is removed here; `+` alone and `++5` are still
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A value past 64 bits, such as 18446744073709551616, is refused rather than wrapped.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
}

TrafficCounters parse_wg_transfer(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(
            start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // A line is key, received, sent, split at tabs: `key\t100\t200` gives 100 in and 200 out.
    // Empty output yields a single empty field and so no counters.
    if (fields.size() < 3) return {};
    return {parse_counter(fields[1]), parse_counter(fields[2])};
}

namespace {

std::optional<std::uint64_t> read_counter_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // Kernel counter files end in a newline, which parse_counter would reject.
    return parse_counter(process::trim(ss.str()));
}

}  // namespace

TrafficCounters read_traffic(ipc::VpnState state, std::optional<ipc::VpnProtocol> protocol,
                             const std::string& sys_class_net) {
    if (state != ipc::VpnState::Connected || !protocol) return {};
    switch (*protocol) {
        case ipc::VpnProtocol::WireGuard: {
            std::vector<std::string> args{"show", "corvale0", "transfer"};
            auto r = process::run("wg", args, process::RunOptions::stdout_only());
            if (!r) return {};
            return parse_wg_transfer(process::lossy_utf8(r->out));
        }
        case ipc::VpnProtocol::Xray: {
            const std::string dir = sys_class_net + "/corvale-tun/statistics/";
            // The files are read independently, so one failing leaves the other counter set.
            return {read_counter_file(dir + "rx_bytes"), read_counter_file(dir + "tx_bytes")};
        }
        case ipc::VpnProtocol::OpenVpn:
            return {};
    }
    return {};
}

}  // namespace corvale::service
