#include "service/src/protection/ipv6_guard_linux.hpp"

#include "common/log.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::ipv6_guard"};

}  // namespace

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
    if (enabled()) disable();
}

std::expected<void, std::string> Ipv6Guard::enable() {
    disable();
    if (auto r = table_.add(kIpv6GuardRuleset); !r) return r;
    logger->info("IPv6 guard enabled (nftables)");
    return {};
}

std::expected<void, std::string> Ipv6Guard::hold() {
    if (enabled()) return {};
    if (auto r = table_.replace(kIpv6GuardRuleset); !r) return r;
    logger->info("IPv6 guard enabled (nftables)");
    return {};
}

void Ipv6Guard::disable() {
    if (table_.remove()) logger->info("IPv6 guard disabled");
}

}  // namespace corvale::service
