#include "service/src/protection/ipv6_guard_linux.hpp"

#include <fmt/format.h>

#include <array>

#include "common/files.hpp"
#include "common/log.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/ruleset_frame.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::ipv6_guard"};

}  // namespace

// In each chain the exceptions come first and the refusals last. An accept ends only this table's
// chain: the kill switch, at a later priority, still judges the packet.
std::string ipv6_guard_ruleset(const Ipv6GuardRules& r) {
    Frame f(kIpv6GuardTable);
    // Ahead of the kill switch (priority 0); IPv4 passes untouched (policy accept).
    f.chain("output", "output", -10, "accept");
    f.rule("oifname \"lo\" accept");
    f.rules(kOurRefusals);
    // With no tunnel name there is no such rule, so IPv6 routed into a tunnel that does not carry
    // it is refused below.
    if (!r.tunnel.empty()) f.rule(fmt::format("oifname \"{}\" accept", r.tunnel));
    if (r.allow_lan) f.rules(kLocal6);
    f.rules(kNeighbourDiscovery);
    f.rules(kDhcp6);
    // A reset ends a connect at once; an ICMP error reaches a socket that is still connecting
    // only at its first retransmission, a second later.
    f.rule("meta nfproto ipv6 meta l4proto tcp reject with tcp reset");
    f.rule("meta nfproto ipv6 reject with icmpv6 type admin-prohibited");
    f.chain("input", "input", -10, "accept");
    f.rule("iifname \"lo\" accept");
    if (!r.tunnel.empty()) f.rule(fmt::format("iifname \"{}\" accept", r.tunnel));
    // Incoming packets are matched by source: link-local and unique local peers.
    if (r.allow_lan) f.rule("ip6 saddr { fe80::/10, fc00::/7 } accept");
    f.rules(kNeighbourDiscovery);
    f.rules(kDhcp6);
    // Dropped silently, while the output chain rejects so that local programs learn of it at once.
    f.rule("meta nfproto ipv6 drop");
    f.chain("forward", "forward", -10, "accept");
    if (!r.tunnel.empty()) {
        f.rule(fmt::format("oifname \"{}\" accept", r.tunnel));
        // Only replies come back in from the tunnel; its far side cannot open new connections to
        // forwarded hosts.
        f.rule(fmt::format("iifname \"{}\" ct state established,related accept", r.tunnel));
    }
    if (r.allow_lan) f.rules(kLocal6);
    // Setting a mark is no verdict, so the packet goes on to the rejects; placed after them, this
    // rule would not be reached.
    f.rule("meta nfproto ipv6 ct mark set 0x5a4d5346");
    f.rule("meta nfproto ipv6 meta l4proto tcp reject with tcp reset");
    f.rule("meta nfproto ipv6 reject with icmpv6 type admin-prohibited");
    return std::move(f).done();
}

bool has_routable_ipv6(std::string_view text, std::string_view interface) {
    // Each line: address, interface index, prefix length, scope, flags, name.
    while (!text.empty()) {
        // A last line without a newline is handled too: the rest of the text is taken and the loop
        // ends.
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::array<std::string_view, 6> fields;
        std::size_t n = 0;
        // Runs of spaces count as one separator, as the columns are padded. A line with fewer than
        // six fields is skipped.
        while (n < fields.size()) {
            auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            auto stop = line.find(' ');
            fields[n++] = line.substr(0, stop);
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        // Scope 00 is global (unique local addresses too); link-local is 20, host 10.
        if (n == fields.size() && fields[5] == interface && fields[3] == "00") return true;
    }
    return false;
}

bool interface_has_routable_ipv6(std::string_view interface, const std::string& if_inet6_path) {
    auto text = files::read_file(if_inet6_path);
    return text && has_routable_ipv6(*text, interface);
}

// A destructor cannot await, so run_to_end drives the removal to its end.
Ipv6Guard::~Ipv6Guard() {
    if (enabled()) run_to_end(disable());
}

boost::asio::awaitable<NftResult> Ipv6Guard::enable(Ipv6GuardRules rules) {
    // Whatever table is there goes in the same transaction: one nft run, and no gap.
    const std::string ruleset = ipv6_guard_ruleset(rules);
    if (auto r = co_await table_.replace(ruleset); !r) co_return r;
    rules_ = std::move(rules);
    logger->info("IPv6 guard enabled (nftables)");
    co_return NftResult{};
}

boost::asio::awaitable<NftResult> Ipv6Guard::hold(Ipv6GuardRules rules) {
    const bool was_enabled = enabled();
    // Unchanged rules need no nft run. When the swap below fails, the old table and `rules_` both
    // stay.
    if (was_enabled && rules_ == rules) co_return NftResult{};
    const std::string ruleset = ipv6_guard_ruleset(rules);
    if (auto r = co_await table_.replace(ruleset); !r) co_return r;
    rules_ = std::move(rules);
    if (!was_enabled) logger->info("IPv6 guard enabled (nftables)");
    co_return NftResult{};
}

boost::asio::awaitable<void> Ipv6Guard::disable() {
    // Awaited apart from the test: g++ 12 ends the awaited frame early inside a condition.
    const bool removed = co_await table_.remove();
    if (removed) logger->info("IPv6 guard disabled");
}

}  // namespace corvale::service
