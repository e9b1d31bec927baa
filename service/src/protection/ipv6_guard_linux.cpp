#include "service/src/protection/ipv6_guard_linux.hpp"

#include "common/log.hpp"
#include "service/src/base/tools.hpp"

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
    if (enabled()) run_to_end(disable());
}

boost::asio::awaitable<NftResult> Ipv6Guard::enable() {
    co_await disable();
    if (auto r = co_await table_.add(kIpv6GuardRuleset); !r) co_return r;
    logger->info("IPv6 guard enabled (nftables)");
    co_return NftResult{};
}

boost::asio::awaitable<NftResult> Ipv6Guard::hold() {
    if (enabled()) co_return NftResult{};
    if (auto r = co_await table_.replace(kIpv6GuardRuleset); !r) co_return r;
    logger->info("IPv6 guard enabled (nftables)");
    co_return NftResult{};
}

boost::asio::awaitable<void> Ipv6Guard::disable() {
    // Awaited apart from the test: g++ 12 ends the awaited frame early inside a condition.
    const bool removed = co_await table_.remove();
    if (removed) logger->info("IPv6 guard disabled");
}

}  // namespace corvale::service
