/*
 * Turns counter text, from wg or from the kernel's per-interface statistics files, into numbers.
 * Nothing is kept between calls, and a counter that cannot be read is reported as absent, not as
 * zero.
 */
#include "service/src/tunnels/traffic.hpp"

#include "common/text.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

std::optional<std::uint64_t> parse_counter(std::string_view counter) {
    return text::parse_unsigned<std::uint64_t>(counter);
}

TrafficCounters parse_wg_transfer(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = text::split(line, '\t');
    // The fields are key, received, sent: "KEY\t1200\t300" gives 1200 in and 300 out. Empty output
    // has too few fields and leaves both counters absent.
    if (fields.size() < 3) return {};
    return {parse_counter(fields[1]), parse_counter(fields[2])};
}

namespace {

std::optional<std::uint64_t> read_counter_file(const std::string& path) {
    auto counter = read_file(path);
    if (!counter) return std::nullopt;
    return parse_counter(text::trim_ascii(*counter));
}

}  // namespace

std::optional<PacketCounts> read_packet_counts(const std::string& net_class_dir,
                                               std::string_view ifname) {
    const std::string dir = net_class_dir + "/" + std::string(ifname) + "/statistics/";
    auto rx = read_counter_file(dir + "rx_packets");
    auto tx = read_counter_file(dir + "tx_packets");
    // One missing counter voids the pair, because PacketCounts has no way to mark half of it as
    // unknown.
    if (!rx || !tx) return std::nullopt;
    return PacketCounts{*rx, *tx};
}

TrafficCounters read_byte_counts(const std::string& net_class_dir, std::string_view ifname) {
    const std::string dir = net_class_dir + "/" + std::string(ifname) + "/statistics/";
    return {read_counter_file(dir + "rx_bytes"), read_counter_file(dir + "tx_bytes")};
}

}  // namespace corvale::service
