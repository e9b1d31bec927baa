// The DNS servers a tunnel brings along, read from its configuration or from what its server
// pushed, and the resolv.conf text that points the system at them. Pure: no files, no programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/src/openvpn_screen.hpp"

namespace corvale::service {

struct DnsSettings {
    std::vector<std::string> servers;  // IP addresses, most preferred first
    std::vector<std::string> search;   // search domains
    bool operator==(const DnsSettings&) const = default;
};

// An IPv4 or IPv6 address as resolv.conf and resolvectl take it.
bool valid_dns_server(std::string_view text);
// A plain ASCII domain name: letters, digits, '-', '_' and dots.
bool valid_search_domain(std::string_view text);

struct WireGuardDns {
    std::string config;  // the text for wg-quick, every DNS line of [Interface] taken out
    DnsSettings dns;
    std::vector<std::string> ignored;  // values neither a usable address nor a domain
};

// Reads DNS lines as wg-quick does (the exact key "DNS" inside [Interface], values split at
// commas and blanks; digits and dots or anything with a colon is a server, the rest search
// domains) and takes them out, so wg-quick never hands them to resolvconf.
WireGuardDns split_wireguard_dns(std::string_view config);

struct OpenVpnPushed {
    DnsSettings dns;
    std::vector<std::string> ignored;
};

// glibc reads this many nameserver lines and search domains; more would only mislead.
inline constexpr std::size_t kMaxDnsServers = 3;
inline constexpr std::size_t kMaxSearchDomains = 6;

// What the server pushed, from the answer to the management command "log all": the last
// complete PUSH_REPLY (continuations joined) as openvpn itself logged it, less what the first
// matching filter drops, and nothing at all with route-nopull (openvpn then applies no pushed
// DNS). "dns server N address" options win over "dhcp-option DNS"/"DOMAIN"/"DOMAIN-SEARCH", as
// in openvpn itself. Loopback, unspecified, multicast and broadcast servers are ignored.
OpenVpnPushed openvpn_pushed_dns(std::string_view management_log,
                                 const std::vector<PullFilter>& filters = {},
                                 bool route_nopull = false);

// The first line of every resolv.conf this daemon writes; restoring looks for it.
inline constexpr std::string_view kResolvConfHeader =
    "# Written by corvale-service while the VPN tunnel is up; the previous file comes back when "
    "it goes down.\n";

std::string resolv_conf_text(const DnsSettings& dns);
bool resolv_conf_is_ours(std::string_view text);
// Whether the file sends lookups to systemd-resolved's local stub.
bool resolv_conf_uses_resolved_stub(std::string_view text);

}  // namespace corvale::service
