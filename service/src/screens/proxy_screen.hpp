// Xray-core and sing-box document screens: a document is admitted only in the shape the client
// builds, each field with its type and allowed values. Keys are read the way those Go programs
// read them (without regard to case, with Unicode simple folding), and each document is parsed
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"

namespace corvale::service {

// What the driver needs from an Xray-core document.
struct XrayDocument {
    // The refusal text: not JSON, a repeated key, an inbound beyond loopback, or a field or value
    // the client never writes (named by its JSON path).
    std::optional<std::string> error;
    // The proxy server along the first outbound's first `vnext` (or `servers`) entry. The port
    // is read even from a refused document; the host is its `address`, unresolved.
    std::optional<std::uint16_t> endpoint_port;
    std::optional<std::string> endpoint_host;
    // Where Xray-core offers SOCKS: the first inbound's port, else 10808.
    std::uint16_t socks_port = names::kSocksPort;
};
// `socks_port` is the only port the inbound may take.
XrayDocument read_xray_document(std::string_view xray_json,
                                std::uint16_t socks_port = names::kSocksPort);

// An admitted document with its server's name pinned to `addresses` inside Xray-core: a `hosts`
// entry of its own DNS, and the proxy outbound told to dial through it (sockopt's
// domainStrategy), so Xray-core asks no resolver past the kill switch while TLS, the WebSocket
// host and the rest still see the name. Nothing when the document does not parse.
std::optional<std::string> xray_with_server_addresses(std::string_view xray_json,
                                                      const std::string& host,
                                                      const std::vector<std::string>& addresses);

// sing-box `type` values the daemon runs (compared without regard to ASCII case).
bool singbox_outbound_allowed(std::string_view type);
bool singbox_inbound_allowed(std::string_view type);

// The refusal text for a sing-box document: not JSON, a repeated key, a type outside the lists
// above, or a field or value the client never writes. The SOCKS outbound goes to `socks_port`.
std::optional<std::string> singbox_document_error(std::string_view singbox_json,
                                                  std::uint16_t socks_port = names::kSocksPort);

}  // namespace corvale::service
