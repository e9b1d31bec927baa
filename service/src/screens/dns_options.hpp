// The DNS servers a tunnel brings along, read from its configuration or from what its server
// pushed, and the resolv.conf text that points the system at them. Pure: no files, no programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/openvpn_config.hpp"
#include "common/wireguard_config.hpp"

namespace corvale::service {

// The configuration readers are shared with the client.
using readers::DnsSettings;
using readers::PullFilter;
using readers::valid_dns_server;
using readers::valid_search_domain;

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
// The addresses of its nameserver lines, in order.
std::vector<std::string> resolv_conf_nameservers(std::string_view text);
// Whether the file sends lookups to systemd-resolved's local stub.
bool resolv_conf_uses_resolved_stub(std::string_view text);

}  // namespace corvale::service
