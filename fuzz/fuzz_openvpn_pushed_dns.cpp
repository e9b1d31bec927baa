// What an OpenVPN server pushed, read from the management log: the input is a client
// configuration (its pull-filter lines), a NUL byte, then the log. Whatever the server sends,
// only valid addresses and domains come out and the device name is one word.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "service/src/dns_options.hpp"

namespace svc = corvale::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvale::fuzz::as_text(data, size);
    const auto cut = input.find('\0');
    const std::string_view config = cut == std::string_view::npos ? "" : input.substr(0, cut);
    const std::string_view log = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const auto filters = svc::openvpn_pull_filters(config);
    const auto pushed = svc::openvpn_pushed_dns(log, filters);
    for (const auto& server : pushed.dns.servers) FUZZ_CHECK(svc::valid_dns_server(server));
    for (const auto& domain : pushed.dns.search) FUZZ_CHECK(svc::valid_search_domain(domain));
    if (pushed.device) {
        FUZZ_CHECK(pushed.device->find_first_of(" \n") == std::string::npos);
        FUZZ_CHECK(log.find(*pushed.device) != std::string_view::npos);
    }
    return 0;
}
