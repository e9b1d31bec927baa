// The Xray-core document screen. Inputs that are share links are turned into the client's own
// document first: the daemon must read back the server the link names, since the kill switch
// opens exactly that port, and may refuse only a value the link put there, never the shape.
// Anything else is screened as a document as it stands.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/names.hpp"
#include "common/text.hpp"
#include "core/src/proxy/xray.hpp"
#include "fuzz/check.hpp"
#include "service/src/screens/proxy_screen.hpp"

namespace svc = corvale::service;
namespace vpn = corvale::core::vpn;

namespace {

void check_link(std::string_view link) {
    const std::optional<std::string_view> server_ip{"198.51.100.7"};
    std::uint16_t port = 0;
    std::string address;
    corvale::core::Result<std::string> doc = std::unexpected(corvale::core::CoreError{});
    if (auto v = vpn::parse_vless_link(link, server_ip)) {
        port = v->port;
        address = v->address;
        doc = vpn::build_xray_vless_config(link, server_ip);
    } else if (auto s = vpn::parse_shadowsocks_link(link, server_ip)) {
        port = s->port;
        address = s->address;
        doc = vpn::build_xray_shadowsocks_config(link, server_ip);
    } else {
        return;
    }
    FUZZ_CHECK(doc.has_value());
    const auto read = svc::read_xray_document(*doc);
    FUZZ_CHECK(read.endpoint_port == port);
    FUZZ_CHECK(read.socks_port == corvale::names::kSocksPort);
    if (corvale::text::valid_utf8(address)) FUZZ_CHECK(read.endpoint_host == address);
    if (read.error)
        FUZZ_CHECK(read.error->starts_with("Xray config value not allowed: outbounds[0]."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvale::fuzz::as_text(data, size);
    if (input.starts_with("vless://") || input.starts_with("ss://")) {
        check_link(input);
        return 0;
    }
    const auto read = svc::read_xray_document(input);
    if (!read.error) {
        // An admitted document names its server and Xray-core's SOCKS port.
        FUZZ_CHECK(nlohmann::json::accept(input));
        FUZZ_CHECK(read.endpoint_port && read.endpoint_host);
        FUZZ_CHECK(read.socks_port == corvale::names::kSocksPort);
    }
    if (read.endpoint_port || read.endpoint_host) FUZZ_CHECK(nlohmann::json::accept(input));
    return 0;
}
