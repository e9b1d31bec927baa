#include "common/openvpn_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/names.hpp"
#include "common/text.hpp"

namespace corvale::readers {

namespace {

// openvpn's notion of white space: isspace, plus NUL, which ends a string in openvpn.
constexpr std::string_view kOpenVpnSpace{" \t\n\r\f\v\0", 7};

bool is_space(char c) {
    return kOpenVpnSpace.find(c) != std::string_view::npos;
}

std::string_view trim_view(std::string_view s) {
    return text::trim(s, kOpenVpnSpace);
}

// ---- Argument forms ----------------------------------------------------------------------

using Form = bool (*)(std::string_view);

bool any_text(std::string_view s) {
    return !s.empty();
}

bool number(std::string_view s) {
    return !s.empty() && s.size() <= 9 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool port(std::string_view s) {
    auto p = text::parse_port(s);
    return p && *p != 0;
}

// A host name or an address literal; never a path, a flag or a Unix socket.
bool host(std::string_view s) {
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == ':';
    });
}

bool ipv4(std::string_view s) {
    if (s.empty() || s.size() > 15) return false;
    std::string z(s);
    in_addr a{};
    return ::inet_pton(AF_INET, z.c_str(), &a) == 1;
}

bool ipv6_prefix(std::string_view s) {
    auto slash = s.find('/');
    std::string_view address = s.substr(0, slash);
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
    std::string z(address);
    in6_addr a{};
    if (::inet_pton(AF_INET6, z.c_str(), &a) != 1) return false;
    if (slash == std::string_view::npos) return true;
    auto bits = text::parse_unsigned<std::uint16_t>(s.substr(slash + 1));
    return bits && *bits <= 128 && !s.substr(slash + 1).starts_with('+');
}

// Cipher, digest, group and OpenSSL cipher-string names.
bool crypto_names(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == ':' || c == '+' || c == '!' || c == '@' || c == '=' ||
               c == '.';
    });
}

bool hex_number(std::string_view s) {
    if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
    return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

template <std::size_t N>
constexpr bool in(std::string_view s, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Word sets, one function each so that a table entry can name them.
#define CORVALE_WORDS(fn, ...)                                    \
    bool fn(std::string_view s) {                                 \
        static constexpr std::string_view kSet[] = {__VA_ARGS__}; \
        return in(s, kSet);                                       \
    }
CORVALE_WORDS(proto_word, "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client",
              "tcp6-client")
CORVALE_WORDS(dev_type_word, "tun", "tap")
CORVALE_WORDS(comp_lzo_word, "yes", "no", "adaptive")
CORVALE_WORDS(compress_word, "lzo", "lz4", "lz4-v2", "stub", "stub-v2", "migrate")
CORVALE_WORDS(allow_compression_word, "yes", "no", "asym")
CORVALE_WORDS(x509_name_type, "subject", "name", "name-prefix")
CORVALE_WORDS(server_word, "server")
CORVALE_WORDS(key_direction_word, "0", "1")
CORVALE_WORDS(auth_retry_word, "none", "nointeract", "interact")
CORVALE_WORDS(echo_word, "0", "1")
CORVALE_WORDS(redirect_flag, "local", "autolocal", "def1", "bypass-dhcp", "bypass-dns",
              "block-local", "ipv6", "!ipv4")
CORVALE_WORDS(pull_filter_word, "accept", "ignore", "reject")
CORVALE_WORDS(dhcp_option_word, "DNS", "DNS6", "DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX",
              "WINS", "NBDD", "NTP", "NBT", "NBS", "DISABLE-NBT")
CORVALE_WORDS(vpn_gateway_word, "vpn_gateway")
CORVALE_WORDS(netmask_default_word, "default")
CORVALE_WORDS(mssfix_word, "mtu", "fixed")
CORVALE_WORDS(fragment_word, "mtu")
CORVALE_WORDS(mtu_disc_word, "no", "maybe", "yes")
CORVALE_WORDS(tls_version_word, "1.0", "1.1", "1.2", "1.3")
CORVALE_WORDS(or_highest_word, "or-highest")
CORVALE_WORDS(cert_profile_word, "insecure", "legacy", "preferred", "suiteb")
CORVALE_WORDS(proxy_auto_word, "auto", "auto-nct")
CORVALE_WORDS(proxy_auth_method, "none", "basic", "ntlm", "ntlm2", "digest")
CORVALE_WORDS(proxy_option_word, "VERSION", "AGENT", "CUSTOM-HEADER")
CORVALE_WORDS(providers_word, "default", "legacy", "base", "fips")
CORVALE_WORDS(route_method_word, "adaptive", "ipapi", "exe")
CORVALE_WORDS(ip_win32_word, "manual", "netsh", "ipapi", "dynamic", "adaptive")
CORVALE_WORDS(key_method_word, "2")
// Levels that allow no program or only openvpn's own helpers; the daemon's later
// "--script-security 0" overrides the file's level anyway.
CORVALE_WORDS(script_level, "0", "1", "2")
#undef CORVALE_WORDS

// The name of an environment variable.
bool env_name(std::string_view s) {
    return !s.empty() && s.size() <= 64 && !(s.front() >= '0' && s.front() <= '9') &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
           });
}

bool resolv_retry(std::string_view s) {
    return s == "infinite" || number(s);
}
bool mtu_number_or_word(std::string_view s) {
    return number(s);
}
bool netmask(std::string_view s) {
    return ipv4(s) || netmask_default_word(s);
}
bool tun_or_tap_name(std::string_view s) {
    // "tun", "tap", "tun0", ours: the type is all we keep, the name is always ours
    if (s == names::kTunInterface) return true;
    if (!s.starts_with("tun") && !s.starts_with("tap")) return false;
    std::string_view rest = s.substr(3);
    return rest.size() <= 3 &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- The table -------------------------------------------------------------------------

enum Where : std::uint8_t {
    kTop = 1,          // a line of the file
    kConnection = 2,   // a line inside <connection>
    kInline = 4,       // may be given as an inline <name> block (then without arguments)
    kNoArguments = 8,  // with kInline: the plain line without arguments is admitted too
    // Unknown to openvpn 2.6 on Linux (removed, or Windows only): openvpn is told to skip these
    // with --ignore-unknown-option, so the line does nothing; its form is still checked.
    kNotHere = 16
};

// One admitted directive: how many arguments and the form of each. Past the listed forms the
// last one repeats.
struct Directive {
    std::string_view name;
    std::uint8_t min;
    std::uint8_t max;
    std::array<Form, 4> forms;
    std::uint8_t where = kTop;
};

// What a client needs and nothing that listens, serves, runs a program, loads a plugin, names a
// file, forks away from us or takes other users' interfaces.
constexpr Directive kDirectives[] = {
    // role and device
    {"client", 0, 0, {}},
    {"pull", 0, 0, {}},
    {"tls-client", 0, 0, {}},
    {"dev", 1, 1, {tun_or_tap_name}},
    {"dev-type", 1, 1, {dev_type_word}},
    {"block-ipv6", 0, 0, {}},
    // where to connect
    {"remote", 1, 3, {host, port, proto_word}, kTop | kConnection},
    {"proto", 1, 1, {proto_word}, kTop | kConnection},
    {"port", 1, 1, {port}, kTop | kConnection},
    {"rport", 1, 1, {port}, kTop | kConnection},
    {"nobind", 0, 0, {}, kTop | kConnection},
    {"remote-random", 0, 0, {}},
    {"remote-random-hostname", 0, 0, {}},
    {"resolv-retry", 1, 1, {resolv_retry}},
    {"connect-retry", 1, 2, {number}, kTop | kConnection},
    {"connect-retry-max", 1, 1, {number}, kTop | kConnection},
    {"connect-timeout", 1, 1, {number}, kTop | kConnection},
    {"server-poll-timeout", 1, 1, {number}, kTop | kConnection},
    {"http-proxy", 2, 4, {host, port, proxy_auto_word, proxy_auth_method}, kTop | kConnection},
    {"http-proxy-option", 2, 3, {proxy_option_word, any_text}, kTop | kConnection},
    {"socks-proxy", 1, 2, {host, port}, kTop | kConnection},
    {"explicit-exit-notify", 0, 1, {number}, kTop | kConnection},
    {"persist-key", 0, 0, {}},
    {"persist-tun", 0, 0, {}},
    {"persist-remote-ip", 0, 0, {}},
    {"persist-local-ip", 0, 0, {}},
    // liveness and renegotiation
    {"ping", 1, 1, {number}},
    {"ping-restart", 1, 1, {number}},
    {"ping-exit", 1, 1, {number}},
    {"ping-timer-rem", 0, 0, {}},
    {"keepalive", 2, 2, {number}},
    {"reneg-sec", 1, 2, {number}},
    {"reneg-bytes", 1, 1, {number}},
    {"reneg-pkts", 1, 1, {number}},
    {"hand-window", 1, 1, {number}},
    {"tran-window", 1, 1, {number}},
    {"tls-timeout", 1, 1, {number}},
    // crypto negotiation
    {"cipher", 1, 1, {crypto_names}},
    {"data-ciphers", 1, 1, {crypto_names}},
    {"data-ciphers-fallback", 1, 1, {crypto_names}},
    {"ncp-ciphers", 1, 1, {crypto_names}},
    {"ncp-disable", 0, 0, {}},
    {"auth", 1, 1, {crypto_names}},
    {"tls-cipher", 1, 1, {crypto_names}},
    {"tls-ciphersuites", 1, 1, {crypto_names}},
    {"tls-groups", 1, 1, {crypto_names}},
    {"ecdh-curve", 1, 1, {crypto_names}},
    {"tls-version-min", 1, 2, {tls_version_word, or_highest_word}},
    {"tls-version-max", 1, 1, {tls_version_word}},
    {"tls-cert-profile", 1, 1, {cert_profile_word}},
    {"providers", 1, 4, {providers_word}},
    {"comp-lzo", 0, 1, {comp_lzo_word}},
    {"compress", 0, 1, {compress_word}},
    {"allow-compression", 1, 1, {allow_compression_word}},
    // checking the server
    {"verify-x509-name", 1, 2, {any_text, x509_name_type}},
    {"remote-cert-tls", 1, 1, {server_word}},
    {"remote-cert-ku", 1, 4, {hex_number}},
    {"remote-cert-eku", 1, 1, {any_text}},
    {"ns-cert-type", 1, 1, {server_word}},
    {"key-direction", 1, 1, {key_direction_word}},
    // keys and certificates: inline blocks only, never a file
    {"ca", 0, 0, {}, kTop | kInline},
    {"cert", 0, 0, {}, kTop | kInline},
    {"key", 0, 0, {}, kTop | kInline},
    {"extra-certs", 0, 0, {}, kTop | kInline},
    {"pkcs12", 0, 0, {}, kTop | kInline},
    {"tls-auth", 0, 0, {}, kTop | kInline},
    {"tls-crypt", 0, 0, {}, kTop | kInline},
    {"tls-crypt-v2", 0, 0, {}, kTop | kInline},
    // credentials: asked for, or inline; never a file
    {"auth-user-pass", 0, 0, {}, kTop | kInline | kNoArguments},
    {"auth-nocache", 0, 0, {}},
    {"auth-retry", 1, 1, {auth_retry_word}},
    {"static-challenge", 2, 2, {any_text, echo_word}},
    {"push-peer-info", 0, 0, {}},
    // routes and DNS, inside the tunnel
    {"redirect-gateway", 0, 8, {redirect_flag}},
    {"route-nopull", 0, 0, {}},
    {"pull-filter", 2, 2, {pull_filter_word, any_text}},
    {"dhcp-option", 1, 2, {dhcp_option_word, any_text}},
    {"route", 1, 4, {ipv4, netmask, vpn_gateway_word, number}},
    {"route-ipv6", 1, 1, {ipv6_prefix}},
    {"route-metric", 1, 1, {number}},
    {"route-delay", 0, 2, {number}},
    // sizes and buffers
    {"tun-mtu", 1, 1, {number}, kTop | kConnection},
    {"tun-mtu-extra", 1, 1, {number}, kTop | kConnection},
    {"link-mtu", 1, 1, {number}, kTop | kConnection},
    {"mssfix", 0, 2, {mtu_number_or_word, mssfix_word}, kTop | kConnection},
    {"fragment", 1, 2, {number, fragment_word}, kTop | kConnection},
    {"mtu-disc", 1, 1, {mtu_disc_word}, kTop | kConnection},
    {"sndbuf", 1, 1, {number}},
    {"rcvbuf", 1, 1, {number}},
    {"txqueuelen", 1, 1, {number}},
    // logging (to the daemon's own streams)
    {"verb", 1, 1, {number}},
    {"mute", 1, 1, {number}},
    {"mute-replay-warnings", 0, 0, {}},
    // alternatives, each read with the connection lines above
    {"connection", 0, 0, {}, kTop | kInline},
    // Tuning providers' files commonly carry; none runs, opens, names or listens on anything.
    {"fast-io", 0, 0, {}},                        // how the UDP socket is polled
    {"passtos", 0, 0, {}},                        // copies the TOS byte onto the outer packets
    {"comp-noadapt", 0, 0, {}},                   // a flag of the compression already admitted
    {"replay-window", 1, 2, {number}},            // openvpn checks the bounds itself
    {"tls-exit", 0, 0, {}},                       // exits on a TLS failure: a death the daemon sees
    {"down-pre", 0, 0, {}},                       // orders the down script, and no script runs
    {"route-method", 1, 1, {route_method_word}},  // Windows' route tool; openvpn here ignores it
    {"script-security", 1, 1, {script_level}},    // nothing admitted runs a program at any level
    // Only scripts read the environment, and none run. "setenv opt X ..." is read as X itself:
    // openvpn applies X when it knows it and merely warns when it does not.
    {"setenv", 1, 2, {env_name, any_text}},
    // openvpn 2.6 on Linux knows none of these; they come in files made for every platform.
    {"keysize", 1, 1, {number}, kTop | kNotHere},
    {"block-outside-dns", 0, 0, {}, kTop | kNotHere},
    {"register-dns", 0, 0, {}, kTop | kNotHere},
    {"dhcp-renew", 0, 0, {}, kTop | kNotHere},
    {"dhcp-release", 0, 0, {}, kTop | kNotHere},
    {"ip-win32", 1, 3, {ip_win32_word, number}, kTop | kNotHere},
    {"key-method", 1, 1, {key_method_word}, kTop | kNotHere},  // 2 is the only method left
};

void add_unique(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

const Directive* find_directive(std::string_view name) {
    for (const auto& d : kDirectives) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

bool arguments_fit(const Directive& d, std::span<const std::string> args) {
    if (args.size() < d.min || args.size() > d.max) return false;
    std::size_t listed = 0;
    while (listed < d.forms.size() && d.forms[listed]) ++listed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        Form form = d.forms[std::min(i, listed - 1)];
        if (!form(args[i])) return false;
    }
    return true;
}

// Names refused with the message they have always had: directives that run programs, load
// code, name files, reconfigure the management interface or fork away. The table above is what
// decides; this list only picks the message.
constexpr std::string_view kRunsOrNamesFiles[] = {"up",
                                                  "down",
                                                  "plugin",
                                                  "config",
                                                  "iproute",
                                                  "ipchange",
                                                  "route-up",
                                                  "tls-verify",
                                                  "management",
                                                  "setenv-safe",
                                                  "learn-address",
                                                  "client-connect",
                                                  "route-pre-down",
                                                  "client-disconnect",
                                                  "auth-user-pass-verify",
                                                  "tls-crypt-v2-verify",
                                                  "client-crresponse",
                                                  "pkcs11-providers",
                                                  "log",
                                                  "log-append",
                                                  "writepid",
                                                  "status",
                                                  "cd",
                                                  "chroot",
                                                  "tmp-dir",
                                                  "askpass",
                                                  "replay-persist",
                                                  "ifconfig-pool-persist",
                                                  "client-config-dir",
                                                  "tls-export-cert",
                                                  "dev-node",
                                                  "genkey",
                                                  "daemon",
                                                  "inetd"};
constexpr std::string_view kFileArgument[] = {"secret",
                                              "ca",
                                              "cert",
                                              "key",
                                              "tls-auth",
                                              "tls-crypt",
                                              "tls-crypt-v2",
                                              "pkcs12",
                                              "dh",
                                              "crl-verify",
                                              "extra-certs",
                                              "capath",
                                              "auth-user-pass",
                                              "http-proxy-user-pass"};

bool refused_with_its_old_message(const std::vector<std::string>& words) {
    std::string name = text::to_lower_ascii(words[0]);
    if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
    if (in(name, kRunsOrNamesFiles)) return true;
    if (in(name, kFileArgument)) return words.size() >= 2 && !(name == "dh" && words[1] == "none");
    if (name == "http-proxy" || name == "socks-proxy") {
        return words.size() >= 4 && words[3] != "auto" && words[3] != "auto-nct" &&
               words[3] != "stdin";
    }
    if (name == "engine" || name == "providers") {
        return std::any_of(words.begin() + 1, words.end(),
                           [](const std::string& w) { return w.find('/') != std::string::npos; });
    }
    return false;
}

// Every option name openvpn 2.6 knows (its option parser's list, platform-specific ones too). A
// refusal quotes a first word only when it is one of these or in the table above: anything else
// may be a password or key line that lost its block, and is named by its line alone.
// clang-format off
constexpr std::string_view kOpenVpnOptionNames[] = {
    "allow-compression", "allow-nonadmin", "allow-pull-fqdn", "allow-recursive-routing", "askpass",
    "auth", "auth-gen-token", "auth-gen-token-secret", "auth-nocache", "auth-retry", "auth-token",
    "auth-token-user", "auth-user-pass", "auth-user-pass-optional", "auth-user-pass-verify",
    "bcast-buffers", "bind", "bind-dev", "block-ipv6", "block-outside-dns", "ca", "capath",
    "ccd-exclusive", "cd", "cert", "chroot", "cipher", "client", "client-cert-not-required",
    "client-config-dir", "client-connect", "client-crresponse", "client-disconnect", "client-nat",
    "client-to-client", "comp-lzo", "comp-noadapt", "compat-mode", "compat-names", "compress",
    "config", "connect-freq", "connect-freq-initial", "connect-retry", "connect-retry-max",
    "connect-timeout", "connection", "crl-verify", "cryptoapicert", "daemon", "data-ciphers",
    "data-ciphers-fallback", "dev", "dev-node", "dev-type", "dh", "dhcp-internal", "dhcp-option",
    "dhcp-pre-release", "dhcp-release", "dhcp-renew", "disable", "disable-dco", "disable-occ",
    "dns", "down", "down-pre", "duplicate-cn", "ecdh-curve", "echo", "engine", "errors-to-stderr",
    "explicit-exit-notify", "extra-certs", "fast-io", "float", "force-tls-key-material-export",
    "fragment", "genkey", "gremlin", "group", "hand-window", "hash-size", "help", "http-proxy",
    "http-proxy-option", "http-proxy-override", "http-proxy-retry", "http-proxy-timeout",
    "http-proxy-user-pass", "ifconfig", "ifconfig-ipv6", "ifconfig-ipv6-pool", "ifconfig-ipv6-push",
    "ifconfig-noexec", "ifconfig-nowarn", "ifconfig-pool", "ifconfig-pool-persist", "ifconfig-push",
    "ifconfig-push-constraint", "ignore-unknown-option", "inactive", "ip-remote-hint", "ip-win32",
    "ipchange", "iproute", "iroute", "iroute-ipv6", "keepalive", "key", "key-derivation",
    "key-direction", "keying-material-exporter", "learn-address", "link-mtu", "lladdr", "local",
    "log", "log-append", "lport", "machine-readable-output", "management", "management-client",
    "management-client-auth", "management-client-group", "management-client-user",
    "management-external-cert", "management-external-key", "management-forget-disconnect",
    "management-hold", "management-log-cache", "management-query-passwords",
    "management-query-proxy", "management-query-remote", "management-signal", "management-up-down",
    "mark", "max-clients", "max-packet-size", "max-routes", "max-routes-per-client", "memstats",
    "mktun", "mlock", "mode", "msg-channel", "mssfix", "mtu-disc", "mtu-dynamic", "mtu-test",
    "multihome", "mute", "mute-replay-warnings", "ncp-ciphers", "nice", "no-name-remapping",
    "no-replay", "nobind", "ns-cert-type", "opt-verify", "parameter", "passtos", "pause-exit",
    "peer-fingerprint", "peer-id", "persist-key", "persist-local-ip", "persist-remote-ip",
    "persist-tun", "ping", "ping-exit", "ping-restart", "ping-timer-rem", "pkcs11-cert-private",
    "pkcs11-id", "pkcs11-id-management", "pkcs11-pin-cache", "pkcs11-private-mode",
    "pkcs11-protected-authentication", "pkcs11-providers", "pkcs12", "plugin", "port", "port-share",
    "preresolve", "prng", "proto", "proto-force", "protocol-flags", "providers", "pull",
    "pull-filter", "push", "push-continuation", "push-peer-info", "push-remove", "push-reset",
    "rcvbuf", "rdns-internal", "redirect-gateway", "redirect-private", "register-dns", "remap-usr1",
    "remote", "remote-cert-eku", "remote-cert-ku", "remote-cert-tls", "remote-random",
    "remote-random-hostname", "reneg-bytes", "reneg-pkts", "reneg-sec", "replay-persist",
    "replay-window", "resolv-retry", "rmtun", "route", "route-delay", "route-gateway", "route-ipv6",
    "route-ipv6-gateway", "route-method", "route-metric", "route-noexec", "route-nopull",
    "route-pre-down", "route-up", "rport", "script-security", "secret", "server", "server-bridge",
    "server-ipv6", "server-poll-timeout", "service", "session-timeout", "setcon", "setenv",
    "setenv-safe", "shaper", "show-adapters", "show-ciphers", "show-curves", "show-digests",
    "show-engines", "show-gateway", "show-groups", "show-net", "show-net-up", "show-pkcs11-ids",
    "show-tls", "show-valid-subnets", "single-session", "sndbuf", "socket-flags", "socks-proxy",
    "socks-proxy-retry", "stale-routes-check", "static-challenge", "status", "status-version",
    "suppress-timestamps", "syslog", "tap-sleep", "tcp-nodelay", "tcp-queue-limit", "test-crypto",
    "tls-auth", "tls-cert-profile", "tls-cipher", "tls-ciphersuites", "tls-client", "tls-crypt",
    "tls-crypt-v2", "tls-crypt-v2-verify", "tls-exit", "tls-export-cert", "tls-groups",
    "tls-server", "tls-timeout", "tls-verify", "tls-version-max", "tls-version-min", "tmp-dir",
    "topology", "tran-window", "tun-ipv6", "tun-mtu", "tun-mtu-extra", "tun-mtu-max", "txqueuelen",
    "udp-mtu", "up", "up-delay", "up-restart", "use-prediction-resistance", "user",
    "username-as-common-name", "verb", "verify-client-cert", "verify-hash", "verify-x509-name",
    "version", "vlan-accept", "vlan-pvid", "vlan-tagging", "win-sys", "windows-driver", "writepid",
    "x509-track", "x509-username-field",
};
// clang-format on

bool printable_name(std::string_view name) {
    return find_directive(name) || in(name, kOpenVpnOptionNames);
}

// openvpn splits a line longer than this into pieces and parses each as a line of its own inside
// <connection> blocks, so a directive could hide behind a long comment.
constexpr std::size_t kMaxLine = 254;

// The file as openvpn reads it: lines, with the line number of each.
struct Lines {
    std::vector<std::string_view> lines;
    explicit Lines(std::string_view config) {
        text::for_each_line(config, [&](std::string_view line) {
            lines.push_back(line);
            return true;
        });
        // openvpn skips a byte order mark at the start of the file
        if (!lines.empty() && lines[0].starts_with("\xEF\xBB\xBF")) lines[0].remove_prefix(3);
    }
};

std::optional<std::string> byte_error(const Lines& file) {
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        std::string_view line = file.lines[i];
        // A NUL ends a line early for openvpn's C strings; other control bytes have no place in
        // a configuration either.
        bool control = std::any_of(line.begin(), line.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7F;
        });
        if (control)
            return "OpenVPN config contains a control character on line " + std::to_string(i + 1);
        if (line.size() > kMaxLine) {
            return "OpenVPN config line " + std::to_string(i + 1) + " is longer than " +
                   std::to_string(kMaxLine) + " characters";
        }
    }
    return std::nullopt;
}

bool tcp_word(std::string_view proto) {
    return proto.starts_with("tcp");
}

// What openvpn keeps per connection: its server and the settings that apply to it.
struct ConnectionEntry {
    std::optional<std::string> host;
    std::uint16_t port = 1194;
    bool tcp = false;
    std::optional<std::pair<std::string, std::uint16_t>> proxy;
    bool socks = false;  // the proxy is SOCKS: UDP then goes to a relay the proxy names later
};

// A plain remote line: what it does not say comes from the last settings of the file.
struct RemoteLine {
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<bool> tcp;
};

struct Reader {
    Reader(const Lines& f, OpenVpnConfig& o) : file(f), out(o) {}
    Reader(const Reader&) = delete;
    const Lines& file;
    OpenVpnConfig& out;
    bool client = false, pull = false, tls_client = false, remote = false;
    bool explicit_type = false, tap_name = false;
    ConnectionEntry top;
    std::vector<RemoteLine> remote_lines;
    std::vector<ConnectionEntry> blocks;
    ConnectionEntry* entry = &top;  // where connection settings go: the file or a block

    void connection_setting(std::string_view name, std::span<const std::string> args) {
        const bool in_block = entry != &top;
        if (name == "remote") {
            std::optional<std::uint16_t> port;
            std::optional<bool> tcp;
            if (args.size() >= 2) port = text::parse_port(args[1]);
            if (args.size() >= 3) tcp = tcp_word(args[2]);
            if (!in_block) {
                remote_lines.push_back({args[0], port, tcp});
                return;
            }
            entry->host = args[0];
            if (port) entry->port = *port;
            if (tcp) entry->tcp = *tcp;
        } else if (name == "port" || name == "rport") {
            entry->port = *text::parse_port(args[0]);
        } else if (name == "proto") {
            entry->tcp = tcp_word(args[0]);
        } else if (name == "http-proxy") {
            entry->proxy = std::pair{args[0], *text::parse_port(args[1])};
            entry->socks = false;
        } else if (name == "socks-proxy") {
            std::uint16_t port = args.size() >= 2 ? *text::parse_port(args[1]) : 1080;
            entry->proxy = std::pair{args[0], port};
            entry->socks = true;
        }
    }

    // What openvpn ends up connecting to once the whole file is read.
    void collect_remotes() {
        auto add = [&](const ConnectionEntry& e) {
            if (e.proxy && e.socks && !e.tcp) out.udp_through_socks = true;
            if (e.proxy) {
                out.remotes.push_back({e.proxy->first, e.proxy->second, true});
            } else if (e.host) {
                out.remotes.push_back({*e.host, e.port, e.tcp});
            }
        };
        if (!blocks.empty()) {
            for (const auto& b : blocks) add(b);
            return;
        }
        for (const auto& r : remote_lines) {
            ConnectionEntry e = top;
            e.host = r.host;
            if (r.port) e.port = *r.port;
            if (r.tcp) e.tcp = *r.tcp;
            add(e);
        }
    }

    std::string line_ref(std::size_t index) const {
        return " (line " + std::to_string(index + 1) + ")";
    }

    // Reads lines [first, last) with the directives admitted at `where`; returns false with
    // `out.error` set on the first refusal.
    bool read(std::size_t first, std::size_t last, Where where) {
        for (std::size_t i = first; i < last; ++i) {
            bool malformed = false;
            auto words = openvpn_line_words(file.lines[i], &malformed);
            if (malformed) {
                out.error = "OpenVPN config line " + std::to_string(i + 1) +
                            " has an unclosed quote or a stray backslash";
                return false;
            }
            if (words.empty()) continue;
            // To openvpn "setenv opt X ..." is the line "X ...", only warned about when it does
            // not know X: read as X here, so an X outside the table is refused.
            bool opt = words.size() >= 2 && (words[0] == "setenv" || words[0] == "--setenv") &&
                       words[1] == "opt";
            if (opt) {
                if (words.size() == 2) {
                    out.error =
                        "OpenVPN config directive 'setenv' has arguments that are not "
                        "allowed" +
                        line_ref(i);
                    return false;
                }
                words.erase(words.begin(), words.begin() + 2);
            }
            if (refused_with_its_old_message(words)) {
                std::string_view written = trim_view(file.lines[i]);
                out.error =
                    "OpenVPN config contains forbidden directive: '" +
                    (opt ? words[0]
                         : std::string(written.substr(
                               0, std::min(written.find_first_of(" \t\f\v"), written.size())))) +
                    "'";
                return false;
            }
            std::string name = words[0];
            if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
            // "<name>" alone on its line opens an inline block that ends at "</name>"; openvpn
            // looks for one only in a line's first word
            bool block = !opt && words.size() == 1 && name.size() >= 2 && name.front() == '<' &&
                         name.back() == '>';
            if (block) name = name.substr(1, name.size() - 2);
            const Directive* d = find_directive(name);
            if (!d || !(d->where & where) || (block && !(d->where & kInline))) {
                out.error = printable_name(name) ? "OpenVPN config contains unknown directive: '" +
                                                       name + "'" + line_ref(i)
                                                 : "OpenVPN config contains an unknown directive "
                                                   "on line " +
                                                       std::to_string(i + 1);
                return false;
            }
            std::span<const std::string> args(words.begin() + 1, words.end());
            bool fits = block                  ? true
                        : (d->where & kInline) ? (d->where & kNoArguments) && args.empty()
                                               : arguments_fit(*d, args);
            if (!fits) {
                out.error = "OpenVPN config directive '" + name +
                            "' has arguments that are not allowed" + line_ref(i);
                return false;
            }
            if (block) {
                std::size_t end = close_tag(i + 1, last, name);
                if (end == last) {
                    out.error = "OpenVPN config block <" + name + "> is not closed" + line_ref(i);
                    return false;
                }
                if (name == "connection") {
                    // A block starts from the settings the file has made so far.
                    ConnectionEntry block = top;
                    block.host.reset();
                    entry = &block;
                    const bool ok = read(i + 1, end, kConnection);
                    entry = &top;
                    if (!ok) return false;
                    blocks.push_back(std::move(block));
                }
                i = end;
                continue;
            }
            if (d->where & kNotHere) add_unique(out.unknown_to_openvpn, name);
            note(name, args);
        }
        return true;
    }

    // The first line in [first, last) that starts, after white space, with "</name>".
    std::size_t close_tag(std::size_t first, std::size_t last, std::string_view name) const {
        const std::string tag = "</" + std::string(name) + ">";
        for (std::size_t i = first; i < last; ++i) {
            std::string_view line = file.lines[i];
            while (!line.empty() && text::is_ascii_space(line.front())) line.remove_prefix(1);
            if (line.starts_with(tag)) return i;
        }
        return last;
    }

    void note(std::string_view name, std::span<const std::string> args) {
        connection_setting(name, args);
        if (name == "client") client = true;
        if (name == "pull") pull = true;
        if (name == "tls-client") tls_client = true;
        if (name == "remote") remote = true;
        if (name == "route-nopull") out.route_nopull = true;
        if (name == "verb") out.verb = std::stoi(args[0]);
        if (name == "dev") tap_name = args[0].starts_with("tap");
        if (name == "dev-type") {
            explicit_type = true;
            out.device_type = args[0] == "tap" ? OpenVpnDeviceType::Tap : OpenVpnDeviceType::Tun;
        }
        if (name == "pull-filter") {
            auto action = args[0] == "accept"   ? PullFilter::Action::Accept
                          : args[0] == "ignore" ? PullFilter::Action::Ignore
                                                : PullFilter::Action::Reject;
            out.pull_filters.push_back({action, args[1]});
        }
    }
};

}  // namespace

OpenVpnConfig read_openvpn_config(std::string_view config) {
    OpenVpnConfig out;
    auto endpoint = openvpn_endpoint(config);
    out.endpoint_port = endpoint.port;
    out.endpoint_host = std::move(endpoint.host);
    Lines file(config);
    if (auto e = byte_error(file)) {
        out.error = std::move(e);
        return out;
    }
    Reader reader(file, out);
    if (!reader.read(0, file.lines.size(), kTop)) return out;
    reader.collect_remotes();
    // dev-type wins over the name, as in openvpn
    if (!reader.explicit_type && reader.tap_name) out.device_type = OpenVpnDeviceType::Tap;
    if (!reader.client && !(reader.pull && reader.tls_client)) {
        out.error = std::string(
            "OpenVPN config is not a client configuration (it needs 'client', or 'pull' with "
            "'tls-client')");
    } else if (!reader.remote) {
        out.error = std::string("OpenVPN config names no remote server");
    }
    return out;
}

std::vector<std::string> openvpn_arguments(const std::string& config_path,
                                           const std::string& password_path,
                                           const std::string& management_socket,
                                           const OpenVpnConfig& config) {
    // Arguments before --config apply while the file is read, later ones override it.
    std::vector<std::string> args;
    if (!config.unknown_to_openvpn.empty()) {
        args.push_back("--ignore-unknown-option");
        args.insert(args.end(), config.unknown_to_openvpn.begin(), config.unknown_to_openvpn.end());
    }
    args.insert(args.end(), {"--config", config_path, "--management", management_socket, "unix",
                             password_path, "--management-hold", "--script-security", "0", "--dev",
                             std::string(names::kTunInterface), "--dev-type",
                             config.device_type == OpenVpnDeviceType::Tap ? "tap" : "tun"});
    // Never below what logs the pushed options, never above 4: from 5 on openvpn logs packet
    // traffic, from 7 the data channel's keys, all into the daemon's journal.
    if (config.verb < kLeastVerb) {
        args.push_back("--verb");
        args.push_back(std::to_string(kLeastVerb));
    } else if (config.verb > kMostVerb) {
        args.push_back("--verb");
        args.push_back(std::to_string(kMostVerb));
    }
    return args;
}

std::string with_remote_addresses(
    std::string_view config,
    const std::function<std::vector<std::string>(const std::string& host)>& address_of) {
    std::string out;
    out.reserve(config.size());
    int depth = 0;  // inside an inline block other than <connection>: certificates, keys
    std::string open_tag;
    bool in_connection = false;
    std::size_t start = 0;
    while (start < config.size()) {
        std::size_t end = config.find('\n', start);
        std::size_t next = end == std::string_view::npos ? config.size() : end + 1;
        std::string_view whole = config.substr(start, next - start);
        start = next;
        std::string_view line = whole;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto words = openvpn_line_words(line);
        if (depth > 0) {
            std::string_view t = line;
            while (!t.empty() && text::is_ascii_space(t.front())) t.remove_prefix(1);
            if (t.starts_with("</" + open_tag + ">")) depth = 0;
            out.append(whole);
            continue;
        }
        if (words.size() == 1 && words[0].size() >= 2 && words[0].front() == '<' &&
            words[0].back() == '>' && words[0][1] != '/' && words[0] != "<connection>") {
            open_tag = words[0].substr(1, words[0].size() - 2);
            depth = 1;
            out.append(whole);
            continue;
        }
        if (words.size() == 1 && (words[0] == "<connection>" || words[0] == "</connection>"))
            in_connection = words[0] == "<connection>";
        std::string name = words.empty() ? std::string() : words[0];
        if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
        const bool server_line = words.size() >= 2 && (name == "remote" || name == "http-proxy" ||
                                                       name == "socks-proxy");
        std::vector<std::string> addresses;
        if (server_line) addresses = address_of(words[1]);
        if (addresses.empty()) {
            out.append(whole);
            continue;
        }
        // Inside a <connection> block, or for a proxy, one server only.
        if (name != "remote" || in_connection) addresses.resize(1);
        for (const auto& address : addresses) {
            out += name + " " + address;
            for (std::size_t w = 2; w < words.size(); ++w) out += " " + words[w];
            out += "\n";
        }
    }
    return out;
}

OpenVpnEndpoint openvpn_endpoint(std::string_view config) {
    OpenVpnEndpoint endpoint;
    text::for_each_line(config, [&](std::string_view raw) {
        std::string_view line = trim_view(raw);
        if (!line.starts_with("remote ") && !line.starts_with("remote\t")) return true;
        auto words = text::words(line, kOpenVpnSpace);
        if (words.size() >= 2) endpoint.host = std::string(words[1]);
        if (words.size() >= 3) endpoint.port = text::parse_port(words[2]);
        return false;  // only the first remote line counts
    });
    return endpoint;
}

std::optional<std::uint16_t> openvpn_endpoint_port(std::string_view config) {
    return openvpn_endpoint(config).port;
}

std::vector<std::string> openvpn_line_words(std::string_view line, bool* malformed) {
    // Mirrors openvpn's own line splitter, so a quoted or escaped directive is seen as openvpn sees
    // it.
    if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    std::vector<std::string> words;
    std::string word;
    enum { Between, Plain, Double, Single } state = Between;
    bool escaped = false;
    bool bad = false;
    for (char c : line) {
        if (!escaped && c == '\\' && state != Single) {
            escaped = true;
            continue;
        }
        bool was_escaped = std::exchange(escaped, false);
        // openvpn takes a backslash only before a backslash, a quote or white space it keeps
        auto store = [&] {
            if (was_escaped && !(c == '\\' || c == '"' || is_space(c))) bad = true;
            word.push_back(c);
        };
        switch (state) {
            case Between:
                if (is_space(c)) break;
                if (c == '#' || c == ';') {
                    if (malformed) *malformed = bad;
                    if (bad && malformed) return {};
                    return words;
                }
                if (!was_escaped && c == '"') {
                    state = Double;
                } else if (!was_escaped && c == '\'') {
                    state = Single;
                } else {
                    store();
                    state = Plain;
                }
                break;
            case Plain:
                if (!was_escaped && is_space(c)) {
                    words.push_back(std::exchange(word, {}));
                    state = Between;
                } else {
                    store();
                }
                break;
            case Double:
                if (!was_escaped && c == '"') {
                    words.push_back(std::exchange(word, {}));
                    state = Between;
                } else {
                    store();
                }
                break;
            case Single:
                if (c == '\'') {
                    words.push_back(std::exchange(word, {}));
                    state = Between;
                } else {
                    word.push_back(c);
                }
                break;
        }
    }
    // An open quote, or a backslash before the line's end, is an error to openvpn.
    if (escaped || state == Double || state == Single) bad = true;
    if (state == Plain) words.push_back(std::move(word));
    if (malformed) *malformed = bad;
    if (bad && malformed) return {};
    return words;
}

}  // namespace corvale::readers
