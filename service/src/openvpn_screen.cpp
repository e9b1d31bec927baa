#include "service/src/openvpn_screen.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace corvale::service {

namespace {

// openvpn's notion of white space: isspace, plus NUL, which ends a string in openvpn.
constexpr std::string_view kOpenVpnSpace{" \t\n\r\f\v\0", 7};

bool is_space(char c) {
    return kOpenVpnSpace.find(c) != std::string_view::npos;
}

std::string_view trim_view(std::string_view s) {
    return text::trim(s, kOpenVpnSpace);
}

// Directives refused in any form: they run programs, load code, name files root would read or
// write, reconfigure the management interface, or take openvpn out of our supervision.
constexpr std::string_view kAlwaysForbidden[] = {
    // programs, plugins and the management interface
    "up", "down", "plugin", "config", "setenv", "iproute", "ipchange", "route-up", "tls-verify",
    "management", "setenv-safe", "learn-address", "client-connect", "route-pre-down",
    "script-security", "client-disconnect", "auth-user-pass-verify", "tls-crypt-v2-verify",
    "client-crresponse", "pkcs11-providers",
    // files and directories the configuration names
    "log", "log-append", "writepid", "status", "cd", "chroot", "tmp-dir", "askpass",
    "replay-persist", "ifconfig-pool-persist", "client-config-dir", "tls-export-cert", "dev-node",
    "genkey",
    // a forked-off openvpn would outlive every stop
    "daemon", "inetd"};

// Directives whose argument is a file; their inline <name> blocks carry no argument and pass.
constexpr std::string_view kFileArgument[] = {
    // keys and certificates
    "secret", "ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "pkcs12", "dh",
    "crl-verify", "extra-certs", "capath",
    // credentials
    "auth-user-pass", "http-proxy-user-pass"};

bool refuses(const std::vector<std::string>& words) {
    std::string name = text::to_lower_ascii(words[0]);
    // openvpn accepts "--name" lines in its files too
    if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
    if (std::ranges::find(kAlwaysForbidden, name) != std::end(kAlwaysForbidden)) return true;
    if (std::ranges::find(kFileArgument, name) != std::end(kFileArgument)) {
        if (words.size() < 2) return false;
        return !(name == "dh" && words[1] == "none");
    }
    if (name == "http-proxy" || name == "socks-proxy") {
        // server, port, then an optional credentials file
        if (words.size() < 4) return false;
        return words[3] != "auto" && words[3] != "auto-nct" && words[3] != "stdin";
    }
    if (name == "engine" || name == "providers") {
        // a bare name loads from the system's module directory; a path loads anything
        return std::any_of(words.begin() + 1, words.end(),
                           [](const std::string& w) { return w.find('/') != std::string::npos; });
    }
    return false;
}

// openvpn splits a line longer than this into pieces and parses each as a line of its own inside
// <connection> blocks, so a directive could hide behind a long comment.
constexpr std::size_t kMaxLine = 254;

}  // namespace

std::optional<std::uint16_t> openvpn_endpoint_port(std::string_view config) {
    std::optional<std::uint16_t> port;
    text::for_each_line(config, [&](std::string_view raw) {
        std::string_view line = trim_view(raw);
        if (!line.starts_with("remote ") && !line.starts_with("remote\t")) return true;
        auto words = text::words(line, kOpenVpnSpace);
        if (words.size() >= 3) port = text::parse_port(words[2]);
        return false;  // only the first remote line counts
    });
    return port;
}

std::vector<std::string> openvpn_line_words(std::string_view line) {
    // Mirrors openvpn's own line splitter, so a quoted or escaped directive is seen as openvpn sees
    // it.
    if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    std::vector<std::string> words;
    std::string word;
    enum { Between, Plain, Double, Single } state = Between;
    bool escaped = false;
    for (char c : line) {
        if (!escaped && c == '\\' && state != Single) {
            escaped = true;
            continue;
        }
        bool was_escaped = std::exchange(escaped, false);
        switch (state) {
            case Between:
                if (is_space(c)) break;
                if (c == '#' || c == ';') return words;
                if (!was_escaped && c == '"') {
                    state = Double;
                } else if (!was_escaped && c == '\'') {
                    state = Single;
                } else {
                    word.push_back(c);
                    state = Plain;
                }
                break;
            case Plain:
                if (!was_escaped && is_space(c)) {
                    words.push_back(std::exchange(word, {}));
                    state = Between;
                } else {
                    word.push_back(c);
                }
                break;
            case Double:
                if (!was_escaped && c == '"') {
                    words.push_back(std::exchange(word, {}));
                    state = Between;
                } else {
                    word.push_back(c);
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
    if (state != Between) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> forbidden_openvpn_directive(std::string_view config) {
    std::optional<std::string> found;
    bool first = true;
    text::for_each_line(config, [&](std::string_view line) {
        // openvpn skips a byte order mark at the start of the file
        if (std::exchange(first, false) && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        auto words = openvpn_line_words(line);
        if (words.empty() || !refuses(words)) return true;
        std::string_view written = trim_view(line);
        found = std::string(
            written.substr(0, std::min(written.find_first_of(" \t\f\v"), written.size())));
        return false;
    });
    return found;
}

std::optional<std::string> openvpn_config_error(std::string_view config) {
    std::optional<std::string> error;
    std::size_t number = 0;
    text::for_each_line(config, [&](std::string_view line) {
        ++number;
        // A NUL ends a line early for openvpn's C strings; other control bytes have no place in
        // a configuration either.
        bool control = std::any_of(line.begin(), line.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7F;
        });
        if (control) {
            error = "OpenVPN config contains a control character on line " + std::to_string(number);
        } else if (line.size() > kMaxLine) {
            error = "OpenVPN config line " + std::to_string(number) + " is longer than " +
                    std::to_string(kMaxLine) + " characters";
        }
        return !error;
    });
    if (error) return error;
    if (auto word = forbidden_openvpn_directive(config)) {
        return "OpenVPN config contains forbidden directive: '" + *word + "'";
    }
    return std::nullopt;
}

}  // namespace corvale::service
