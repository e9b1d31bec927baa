// DNS lines taken out of a WireGuard configuration: what comes out is valid for resolv.conf (no
// line of its own smuggled in), and the configuration handed on has no DNS line left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/wireguard_config.hpp"
#include "fuzz/check.hpp"
#include "service/src/screens/dns_options.hpp"

namespace svc = corvale::service;
namespace readers = corvale::readers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto split = readers::read_wireguard_config(corvale::fuzz::as_text(data, size));
    FUZZ_CHECK(split.tunnel_text.size() <= size);
    for (const auto& server : split.dns.servers) FUZZ_CHECK(svc::valid_dns_server(server));
    for (const auto& domain : split.dns.search) FUZZ_CHECK(svc::valid_search_domain(domain));

    const std::string text = svc::resolv_conf_text(split.dns);
    FUZZ_CHECK(svc::resolv_conf_is_ours(text));
    const std::size_t lines = 1 + split.dns.servers.size() + (split.dns.search.empty() ? 0 : 1);
    FUZZ_CHECK(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == lines);

    const auto again = readers::read_wireguard_config(split.tunnel_text);
    FUZZ_CHECK(again.tunnel_text == split.tunnel_text);
    FUZZ_CHECK(again.dns.servers.empty() && again.dns.search.empty() && again.ignored_dns.empty());
    return 0;
}
