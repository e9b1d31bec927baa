#include "service/src/screens/dns_options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "common/text.hpp"

namespace corvale::service {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void add_unique(std::vector<std::string>& list, std::string_view value) {
    // Keeps the order of first appearance, which later becomes the order of the nameserver lines.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

// "10.8.0.1", "fd00::1", "10.8.0.1:53", "[fd00::1]:53": resolv.conf only knows port 53.
std::optional<std::string> server_without_port(std::string_view text) {
    // The whole text is tried first, so the colons of a bare "fd00::1" are not taken for a port
    // separator.
    if (valid_dns_server(text)) return std::string(text);
    std::string_view host, port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        // "[fd00::1]" without a port counts as port 53.
        port = rest.empty() ? "53" : rest.substr(1);
    } else {
        auto colon = text.find(':');
        // Exactly one colon is needed here: none means a malformed address, two or more an IPv6
        // text without brackets.
        if (colon == std::string_view::npos ||
            text.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // The port is compared as text, so "053" is refused as well as "5353".
    if (port != "53" || !valid_dns_server(host)) return std::nullopt;
    return std::string(host);
}

constexpr std::string_view kPushPrefix = "PUSH: Received control message: '";

// Where the pushed options start in a "log all" record "TIME,FLAGS,PUSH: Received ...".
std::optional<std::size_t> pushed_message_start(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i == 0 || i >= line.size() || line[i] != ',') return std::nullopt;
    ++i;
    while (i < line.size() && line[i] >= 'A' && line[i] <= 'Z') ++i;
    if (i >= line.size() || line[i] != ',') return std::nullopt;
    ++i;
    // For "1700000000,I,PUSH: ..." i now stands at the "P"; the offset returned is the first
    // character after the opening quote. The flags may be empty, the time may not.
    if (line.substr(i).starts_with(kPushPrefix)) return i + kPushPrefix.size();
    return std::nullopt;
}

// A server a resolver can use: not this host, not "any", not a group or broadcast address.
bool usable_pushed_server(const std::string& text) {
    // Sized for IPv6; an IPv4 address fills only the first four bytes.
    unsigned char b[sizeof(in6_addr)] = {};
    if (::inet_pton(AF_INET, text.c_str(), b) == 1) {
        // The mask catches 224 to 239: 239 is 0xEF, and 0xEF & 0xF0 is 0xE0.
        return b[0] != 127 && b[0] != 0 && (b[0] & 0xF0) != 0xE0 &&
               !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
    }
    if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
    in6_addr a{};
    std::memcpy(&a, b, sizeof a);
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a))
        return false;
    // IPv4-mapped addresses are judged as IPv4
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        // The IPv4 part of a mapped address starts at byte 12, after ten zero bytes and two of
        // 0xFF.
        return b[12] != 127 && b[12] != 0 && (b[12] & 0xF0) != 0xE0 && b[12] != 255;
    }
    return true;
}

}  // namespace

OpenVpnPushed openvpn_pushed_dns(std::string_view log, const std::vector<PullFilter>& filters,
                                 bool route_nopull) {
    struct Options {
        std::map<int, std::vector<std::string>> dns_servers;  // by priority, lowest first
        std::vector<std::string> dns_search;
        std::vector<std::string> dhcp_servers;
        std::vector<std::string> dhcp_search;
        std::vector<std::string> ignored;
    };
    Options current, complete;
    bool have_complete = false;
    bool fresh = true;  // the next PUSH_REPLY starts a new set

    text::for_each_line(log, [&](std::string_view line) {
        // Only openvpn's own record counts ("time,flags,PUSH: ..."), never the same words
        // inside another message a server can have logged.
        auto at = pushed_message_start(line);
        if (!at) return true;
        std::string_view message = line.substr(*at);
        // The last quote closes the message, so a quote inside an option does not cut it short.
        auto quote = message.rfind('\'');
        if (quote == std::string_view::npos) return true;
        message = message.substr(0, quote);
        if (!message.starts_with("PUSH_REPLY")) return true;
        if (fresh) current = Options{};
        bool more = false;
        std::size_t i = 0;
        // At the last option comma equals the size, so i becomes size + 1 and the loop ends. The
        // leading "PUSH_REPLY" passes through as an option that matches no branch.
        while (i <= message.size()) {
            std::size_t comma = message.find(',', i);
            if (comma == std::string_view::npos) comma = message.size();
            std::string_view option = text::trim_ascii(message.substr(i, comma - i));
            i = comma + 1;
            // The first filter whose text begins the option decides: an accept for "dhcp-option
            // DNS" placed before an ignore for "dhcp-option" keeps the servers and drops the
            // domains. An option no filter matches is kept.
            auto filter = std::find_if(filters.begin(), filters.end(), [&](const PullFilter& f) {
                return option.starts_with(f.text);
            });
            if (filter != filters.end() && filter->action != PullFilter::Action::Accept) continue;
            std::vector<std::string> w = readers::openvpn_line_words(option);
            if (w.empty()) continue;
            // "push-continuation 2" says another part follows; the last part carries 1.
            if (w[0] == "push-continuation" && w.size() >= 2 && w[1] == "2") more = true;
            if (w[0] == "dhcp-option" && w.size() >= 3) {
                if (w[1] == "DNS" || w[1] == "DNS6") {
                    if (valid_dns_server(w[2]))
                        add_unique(current.dhcp_servers, w[2]);
                    else
                        current.ignored.push_back(w[2]);
                } else if (w[1] == "DOMAIN" || w[1] == "DOMAIN-SEARCH" ||
                           w[1] == "ADAPTER_DOMAIN_SUFFIX") {
                    if (valid_search_domain(w[2]))
                        add_unique(current.dhcp_search, w[2]);
                    else
                        current.ignored.push_back(w[2]);
                }
            } else if (w[0] == "dns" && w.size() >= 5 && w[1] == "server" && w[3] == "address") {
                int priority = 0;
                auto [p, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), priority);
                // The whole word must be a number that fits an int; for "1x" the entire option is
                // skipped and not listed as ignored.
                if (ec != std::errc() || p != w[2].data() + w[2].size()) continue;
                auto& list = current.dns_servers[priority];
                // One option may name several addresses, and a repeated priority adds to the same
                // list.
                for (std::size_t k = 4; k < w.size(); ++k) {
                    if (auto s = server_without_port(w[k]))
                        add_unique(list, *s);
                    else
                        current.ignored.push_back(w[k]);
                }
            } else if (w[0] == "dns" && w.size() >= 3 && w[1] == "search-domains") {
                for (std::size_t k = 2; k < w.size(); ++k) {
                    if (valid_search_domain(w[k]))
                        add_unique(current.dns_search, w[k]);
                    else
                        current.ignored.push_back(w[k]);
                }
            }
        }
        fresh = !more;
        if (!more) {
            // A later reply whose final part never arrives leaves this set untouched, since only
            // current is reset.
            complete = current;
            have_complete = true;
        }
        return true;
    });

    OpenVpnPushed out;
    if (!have_complete || route_nopull) return out;
    out.ignored = complete.ignored;
    std::vector<std::string> servers, search;
    for (const auto& [priority, list] : complete.dns_servers) {
        for (const auto& s : list) add_unique(servers, s);
    }
    // Servers and search domains come from the same family of options, never a mix of both.
    if (!servers.empty()) {
        search = complete.dns_search;
    } else {
        servers = complete.dhcp_servers;
        search = complete.dhcp_search;
    }
    for (auto& s : servers) {
        if (!usable_pushed_server(s) || out.dns.servers.size() == kMaxDnsServers)
            out.ignored.push_back(std::move(s));
        else
            out.dns.servers.push_back(std::move(s));
    }
    for (auto& d : search) {
        if (out.dns.search.size() == kMaxSearchDomains)
            out.ignored.push_back(std::move(d));
        else
            out.dns.search.push_back(std::move(d));
    }
    return out;
}

std::string resolv_conf_text(const DnsSettings& dns) {
    std::string out(kResolvConfHeader);
    for (const auto& s : dns.servers) out += "nameserver " + s + "\n";
    // All domains share one line, because glibc lets a later search line replace an earlier one.
    if (!dns.search.empty()) {
        out += "search";
        for (const auto& d : dns.search) out += " " + d;
        out += "\n";
    }
    return out;
}

bool resolv_conf_is_ours(std::string_view text) {
    // The match is exact, newline included, so changing the header makes files written with the
    // former one unrecognised.
    return text.starts_with(kResolvConfHeader);
}

std::vector<std::string> resolv_conf_nameservers(std::string_view text) {
    std::vector<std::string> out;
    text::for_each_line(text, [&](std::string_view raw) {
        std::string_view line = text::trim_ascii(raw);
        if (!line.starts_with("nameserver")) return true;
        std::string_view rest = text::trim_ascii(line.substr(10));
        if (rest.size() == line.size() - 10 || rest.empty()) return true;  // "nameserverX"
        out.emplace_back(rest.substr(0, rest.find_first_of(" \t")));
        return true;
    });
    return out;
}

bool resolv_conf_uses_resolved_stub(std::string_view text) {
    bool stub = false;
    text::for_each_line(text, [&](std::string_view raw) {
        std::string_view line = text::trim_ascii(raw);
        if (!line.starts_with("nameserver")) return true;
        std::string_view rest = text::trim_ascii(line.substr(10));
        // 10 is the length of "nameserver". If trimming removed nothing, no blank followed the
        // keyword; a bare "nameserver" ends here too, with both sizes 0.
        if (rest.size() == line.size() - 10) return true;  // "nameserverX"
        stub = rest == "127.0.0.53" || rest == "127.0.0.54";
        // Stops at the first stub address, so a later ordinary server cannot reset the answer.
        return !stub;
    });
    return stub;
}

}  // namespace corvale::service
