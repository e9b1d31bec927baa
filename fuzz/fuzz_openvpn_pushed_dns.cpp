// What an OpenVPN server pushed, read from the management log: the input is a client
// configuration (its pull-filter and route-nopull lines), a NUL byte, then the log. Whatever the
// server sends, only usable addresses and domains come out, within what glibc reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "service/src/screens/dns_options.hpp"

namespace svc = corvale::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvale::fuzz::as_text(data, size);
    const auto cut = input.find('\0');
    const std::string_view config = cut == std::string_view::npos ? "" : input.substr(0, cut);
    const std::string_view log = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const auto read = corvale::readers::read_openvpn_config(config);
    const auto pushed = svc::openvpn_pushed_dns(log, read.pull_filters, read.route_nopull);
    FUZZ_CHECK(pushed.dns.servers.size() <= svc::kMaxDnsServers);
    FUZZ_CHECK(pushed.dns.search.size() <= svc::kMaxSearchDomains);
    for (const auto& server : pushed.dns.servers) {
        FUZZ_CHECK(svc::valid_dns_server(server));
        FUZZ_CHECK(!server.starts_with("127.") && server != "::1" && server != "0.0.0.0");
    }
    for (const auto& domain : pushed.dns.search) {
        FUZZ_CHECK(svc::valid_search_domain(domain));
        FUZZ_CHECK(!domain.starts_with('-') && !domain.starts_with('~'));
    }
    if (read.route_nopull) FUZZ_CHECK(pushed.dns.servers.empty() && pushed.dns.search.empty());
    return 0;
}
