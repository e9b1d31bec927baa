/*
 * Builds the nftables table that drops outgoing traffic outside the tunnel, apart from a few
 * exceptions, and loads or deletes it through nft. Enabling checks the interface name, deletes any
 * earlier table, then feeds the generated text to nft. The enabled flag is set once nft has
 * succeeded, and the destructor relies on it.
 */
#include "service/src/kill_switch_linux.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/route_manager.hpp"

namespace corvale::service {

namespace {

auto logger() {
    static auto l = log::get("corvale_service::kill_switch");
    return l;
}

}  // namespace

// nft reads the ruleset from standard input and applies it as one transaction, so a rejected
// script changes nothing.
std::expected<void, std::string> run_nft(const std::string& ruleset) {
    std::vector<std::string> args{"-f", "-"};
    auto r = process::run("nft", args, process::RunOptions::feed(ruleset));
    if (!r) {
        switch (r.error().stage) {
            case process::RunStage::Start:
                return std::unexpected("Failed to run nft (is nftables installed?): " +
                                       r.error().message);
            case process::RunStage::Write:
                return std::unexpected("Failed to write nft script: " + r.error().message);
            case process::RunStage::Wait:
                return std::unexpected("nft did not finish: " + r.error().message);
        }
    }
    if (!r->success())
        return std::unexpected("nft failed: " + process::trim(process::lossy_utf8(r->err)));
    return {};
}

bool valid_interface_name(const std::string& name) {
    // Linux interface names hold at most 15 characters plus the ending NUL. The name is put
    // between quotes in the ruleset, so a quote or line break in it would alter the rules.
    if (name.empty() || name.size() > 15) return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
    }
    return true;
}

std::string kill_switch_ruleset(const KillSwitchRules& r) {
    std::string out;
    out += "table inet corvale_ks {\n";
    out += "    chain output {\n";
    out += "        type filter hook output priority 0; policy drop;\n";
    out += "        oifname \"lo\" accept\n";
    out += fmt::format("        oifname \"{}\" accept\n", r.tunnel_interface);
    const std::string server = format_ipv4(r.server_ip);
    out += fmt::format("        ip daddr {} tcp dport {} accept\n", server, r.server_port);
    out += fmt::format("        ip daddr {} udp dport {} accept\n", server, r.server_port);
    for (auto ip : r.bypass_ips)
        out += fmt::format("        ip daddr {} accept\n", format_ipv4(ip));
    if (r.allow_split_tunnel)
        out += fmt::format("        meta mark {:#x} accept\n", kSplitTunnelMark);
    // Name lookups leave only through the tunnel, also to a resolver on the local network: the
    // tunnel's own servers are reached through it, which the interface rule above accepts.
    out += "        udp dport { 53, 853 } drop\n";
    out += "        tcp dport { 53, 853 } drop\n";
    out +=
        "        ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n";
    out += "        ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n";
    out += "        udp dport { 67, 68 } accept\n";
    // Comes after the lookup drop, so established flows to ports 53 and 853 are cut too.
    out += "        ct state established,related accept\n";
    out += "    }\n";
    out += "}\n";
    return out;
}

KillSwitch::~KillSwitch() {
    if (enabled_) disable();
}

std::expected<void, std::string> KillSwitch::enable(const KillSwitchRules& rules) {
    if (!valid_interface_name(rules.tunnel_interface)) {
        return std::unexpected("Invalid tunnel interface name: " + rules.tunnel_interface);
    }
    // Done after the name check, so a refused name leaves the current table in place.
    disable();
    if (auto r = run_nft(kill_switch_ruleset(rules)); !r) return r;
    enabled_ = true;
    logger()->info(
        "Kill switch enabled (nftables): server {}:{}, tunnel {}, {} bypass IPs, split mark {}",
        format_ipv4(rules.server_ip), rules.server_port, rules.tunnel_interface,
        rules.bypass_ips.size(), rules.allow_split_tunnel ? "true" : "false");
    return {};
}

void KillSwitch::disable() {
    (void)run_nft(kKillSwitchDelete);
    if (enabled_) logger()->info("Kill switch disabled");
    enabled_ = false;
}

}  // namespace corvale::service
