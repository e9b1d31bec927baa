// WireGuard configuration reader, one for both programs: reads the text the way wg-quick's bash
// does, so that the keys checked here are the keys wg-quick and `wg setconf` act on. The client
// takes the port its connect leaves through from the same reading the daemon screens with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::readers {

struct DnsSettings {
    std::vector<std::string> servers;  // IP addresses, most preferred first
    std::vector<std::string> search;   // search domains
    bool operator==(const DnsSettings&) const = default;
};

// An IPv4 or IPv6 address as resolv.conf and resolvectl take it.
bool valid_dns_server(std::string_view text);
// A plain ASCII domain name: letters, digits, '-', '_' and dots.
bool valid_search_domain(std::string_view text);

// A peer's Endpoint as `wg` reads it: comments and every blank taken out, the key without regard
// to case, the host before the last ':' (brackets kept), the port after it when it is a number.
struct WireGuardEndpoint {
    std::string host;
    std::optional<std::uint16_t> port;
    bool operator==(const WireGuardEndpoint&) const = default;
};

// What the client and the daemon need from a configuration, read once.
struct WireGuardConfig {
    // The refusal text for a configuration root must not hand to wg-quick: bytes bash would drop
    // or misread, a key outside what wg-quick and `wg setconf` know (hooks, Table and SaveConfig
    // among them), or a value wg-quick would expand as a file pattern. Nothing below is meant to
    // be used when it is set.
    std::optional<std::string> error;
    // The server port of the first Endpoint line, when that line names a valid one after a ':',
    // and the host before that ':' as written (a name, an IPv4 address or a bracketed IPv6 one).
    std::optional<std::uint16_t> endpoint_port;
    std::optional<std::string> endpoint_host;
    // Every [Peer]'s endpoint, in the order of the file: what wg will talk to.
    std::vector<WireGuardEndpoint> peer_endpoints;
    // DNS lines of [Interface], read as wg-quick does (the exact key "DNS", values split at
    // commas and blanks; digits and dots or anything with a colon is a server, the rest search
    // domains).
    DnsSettings dns;
    std::vector<std::string> ignored_dns;  // values neither a usable address nor a domain
    // The text for wg-quick: every DNS line of [Interface] taken out, so wg-quick never hands
    // them to resolvconf.
    std::string tunnel_text;
    // The private and pre-shared key values: `wg` quotes a key it cannot read in its error.
    std::vector<std::string> secrets;
};
WireGuardConfig read_wireguard_config(std::string_view config);

// `text` with the host of each peer's Endpoint replaced by the address `address_of` gives for it
// (a line it gives nothing for stays as written), so wg-quick needs no name lookup.
std::string with_endpoint_addresses(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string& host)>& address_of);

// A tool's message with every secret of the configuration replaced by the placeholder. Values
// shorter than kLeastSecret are left alone: they are no key, and would only garble the text.
inline constexpr std::string_view kSecretPlaceholder = "[secret]";
inline constexpr std::size_t kLeastSecret = 4;
std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace corvale::readers
