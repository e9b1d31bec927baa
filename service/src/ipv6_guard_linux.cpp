/*
 * Blocks IPv6 in both directions, loopback excepted, through an nftables table that enabling
 * replaces and disabling or destruction deletes.
 */
#include "service/src/ipv6_guard_linux.hpp"

#include "common/log.hpp"
#include "service/src/kill_switch_linux.hpp"

namespace corvale::service {

namespace {

auto logger() {
    static auto l = log::get("corvale_service::ipv6_guard");
    return l;
}

}  // namespace

// Priority -10 puts these chains ahead of the kill switch's at 0; a drop here is final, whatever
// that table accepts.
const char* const kIpv6GuardRuleset =
    "table inet corvale_v6 {\n"
    "    chain output {\n"
    "        type filter hook output priority -10; policy accept;\n"
    "        oifname \"lo\" accept\n"
    "        meta nfproto ipv6 drop\n"
    "    }\n"
    "    chain input {\n"
    "        type filter hook input priority -10; policy accept;\n"
    "        iifname \"lo\" accept\n"
    "        meta nfproto ipv6 drop\n"
    "    }\n"
    "}\n";

Ipv6Guard::~Ipv6Guard() {
    if (enabled_) disable();
}

std::expected<void, std::string> Ipv6Guard::enable() {
    // Loading adds to an existing table, so a leftover one would end up with its rules twice.
    disable();
    if (auto r = run_nft(kIpv6GuardRuleset); !r) return r;
    enabled_ = true;
    logger()->info("IPv6 guard enabled (nftables)");
    return {};
}

void Ipv6Guard::disable() {
    (void)run_nft(kIpv6GuardDelete);
    if (enabled_) logger()->info("IPv6 guard disabled");
    enabled_ = false;
}

}  // namespace corvale::service
