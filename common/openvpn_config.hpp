// OpenVPN configuration reader, one for both programs: reads the text the way openvpn's own option
// parser does and admits only client directives from one table, each with the form of its
// arguments. The client takes the port its connect leaves through from the same reading the
// daemon screens with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::readers {

// A "pull-filter accept|ignore|reject TEXT" line: openvpn logs a push before it filters, so the
// filters are applied again to what the log shows.
struct PullFilter {
    enum class Action { Accept, Ignore, Reject };
    Action action;
    std::string text;  // matched against the start of each pushed option
    bool operator==(const PullFilter&) const = default;
};

enum class OpenVpnDeviceType { Tun, Tap };

// A server openvpn may connect to, with openvpn's own rules for what is not written: the remote's
// port, else the last `port`/`rport` that applies to it, else 1194; its protocol, else `proto`,
// else UDP. Through an HTTP or SOCKS proxy openvpn talks to the proxy only, over TCP.
struct OpenVpnRemote {
    std::string host;  // as written: a name or an address
    std::uint16_t port = 1194;
    bool tcp = false;
    bool operator==(const OpenVpnRemote&) const = default;
};

// What the client and the daemon need from a client configuration, read once.
struct OpenVpnConfig {
    // The refusal text; nothing below is meant to be used when it is set.
    std::optional<std::string> error;
    // The port of the first "remote" line (its third word), if that line has a valid one, and
    // its host (the second word) as written.
    std::optional<std::uint16_t> endpoint_port;
    std::optional<std::string> endpoint_host;
    // Every server openvpn may talk to: the <connection> blocks when there are any (openvpn then
    // ignores the plain remote lines), else the remote lines, in the order of the file.
    std::vector<OpenVpnRemote> remotes;
    // UDP through a SOCKS proxy: openvpn then talks to a relay the proxy names at run time,
    // which nothing here can name beforehand.
    bool udp_through_socks = false;
    // The configuration's tun or tap; the device itself always gets our name.
    OpenVpnDeviceType device_type = OpenVpnDeviceType::Tun;
    // route-nopull: openvpn then takes no pushed routes and no pushed DNS.
    bool route_nopull = false;
    std::vector<PullFilter> pull_filters;
    int verb = 1;  // the last verb line; openvpn's default is 1
    // Admitted directives openvpn on this platform does not know (Windows' own, removed ones),
    // in the order first seen: openvpn is told to skip them.
    std::vector<std::string> unknown_to_openvpn;
};
OpenVpnConfig read_openvpn_config(std::string_view config);

// The verbosity openvpn runs at: the configuration's, raised to the least that logs pushed options
// and lowered to the most that logs no key material or traffic.
inline constexpr int kLeastVerb = 3;
inline constexpr int kMostVerb = 4;

// Arguments after the program path. The management interface is a Unix socket in our own
// root-only directory, where openvpn waits (`--management-hold`) until the daemon has subscribed
// to its records, so no pushed option goes by unseen; the device always our `corvale-tun` (the kill
// switch lets the tunnel out through that name only) with the configuration's tun or tap type. The
// server's pushed DNS options reach us only through the log records of the management interface, at
// verbosity 3 and up: a configuration that asks for less (openvpn's default is 1) is run at 3,
// one that asks for more than 4 at 4.
std::vector<std::string> openvpn_arguments(const std::string& config_path,
                                           const std::string& password_path,
                                           const std::string& management_socket,
                                           const OpenVpnConfig& config);

// `config` with the host of each remote and proxy line replaced by the address `address_of`
// gives for it (a line it gives nothing for stays as written), so openvpn needs no name lookup.
// A plain remote line with several addresses becomes one line per address, tried in turn as
// openvpn would try the addresses of the name. Comments on such lines are dropped.
std::string with_remote_addresses(
    std::string_view config,
    const std::function<std::vector<std::string>(const std::string& host)>& address_of);

// The first "remote" line alone, for callers that need nothing else.
struct OpenVpnEndpoint {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};
OpenVpnEndpoint openvpn_endpoint(std::string_view config);
std::optional<std::uint16_t> openvpn_endpoint_port(std::string_view config);

// The words of one configuration line as openvpn itself splits them: quotes, backslash escapes,
// comments. Empty for blank and comment lines, and for lines openvpn cannot split (an open
// quote, a backslash before an ordinary character) when `malformed` is given it is set.
std::vector<std::string> openvpn_line_words(std::string_view line, bool* malformed = nullptr);

}  // namespace corvale::readers
