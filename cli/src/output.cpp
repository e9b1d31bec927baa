/*
 * Turns records into what the commands show: text lines for people and compact JSON documents for
 * scripts. Nothing here prints or keeps state between calls; each function builds its result from
 * its arguments and returns it. The text side measures in characters rather than bytes, so
 * accented names still line up. The server table and the server JSON share one filter rule and one
 * sort order, so both list the same servers in the same sequence. The JSON side uses ordered_json,
 * which writes keys in the order they are assigned, so moving an assignment changes the output.
 */
#include "cli/src/output.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvale::cli {

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as one. Double-width and combining characters also count as one each.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Column widths of the server table: at least the usual ones, wider where the content needs it,
// up to a limit past which a value pushes the rest of its line instead.
struct TableWidths {
    // In characters. The tier width stays at 8 because "premium" and "free" both fit; the other
    // three may grow through widen().
    std::size_t country = 16, city = 16, protocols = 13, tier = 8;
};
constexpr std::size_t kWidestColumn = 24;

// Grows a column to fit `text`, up to kWidestColumn. From 16, a text of 20 characters gives 20 and
// one of 30 gives 24; a shorter text later leaves the width alone. The inner max keeps a column
// that already starts above the limit from shrinking.
void widen(std::size_t& width, std::string_view text) {
    const std::size_t n = char_count(text);
    if (n > width) width = std::min(n, std::max(width, kWidestColumn));
}

// The last value gets no padding, so lines have no trailing blanks after the id. A value wider
// than its column still gets the one separating space and shifts the rest of its line.
std::string table_line(const TableWidths& w, std::string_view a, std::string_view b,
                       std::string_view c, std::string_view d, std::string_view e) {
    std::string line;
    line.reserve(64 + a.size() + b.size() + c.size() + e.size());
    for (auto [text, width] : {std::pair{a, w.country}, std::pair{b, w.city},
                               std::pair{c, w.protocols}, std::pair{d, w.tier}}) {
        line += text;
        const std::size_t n = char_count(text);
        if (n < width) line.append(width - n, ' ');
        line += ' ';
    }
    line += e;
    return line;
}

// Country, then city, by bytes: upper case before lower case.
bool table_order(const core::Server& a, const core::Server& b) {
    // Equal country and city compare as false both ways, which is what lets the stable sorts leave
    // such servers in catalog order.
    if (int c = a.country.compare(b.country); c != 0) return c < 0;
    return a.city < b.city;
}

}  // namespace

// Greedy filling: `column` is the length of the current output line and starts again at 0 for each
// paragraph. With width 10, "hello big world" puts "hello big" (9) on one line, and "world" would
// need 9 + 1 + 5 = 15, so it starts the next. Empty words are skipped, so runs of spaces shrink to
// one and indentation is dropped.
std::string wrap_words(std::string_view text, std::size_t width) {
    std::string out;
    bool first = true;
    for (auto paragraph : text::split(text, '\n')) {
        if (!first) out += '\n';
        first = false;
        std::size_t column = 0;
        for (auto word : text::split(paragraph, ' ')) {
            if (word.empty()) continue;
            const std::size_t n = char_count(word);
            // The test for column > 0 keeps a word longer than `width` from leaving an empty line
            // before it when it comes first.
            if (column > 0 && column + 1 + n > width) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                ++column;
            }
            out += word;
            column += n;
        }
    }
    return out;
}

// Only `word` is lowered, so the choices are expected in lower case already. Each choice gets an
// edit distance in bytes, those too far off are dropped, and the nearest one left wins. "stauts"
// is one swap from "status", whose limit is 6 / 3 = 2, so it is offered.
std::optional<std::string> did_you_mean(std::string_view word,
                                        const std::vector<std::string>& choices) {
    const std::string w = text::to_lower_ascii(word);
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& choice : choices) {
        // Edit distance (insert, delete, replace, swap of neighbours).
        const std::string& c = choice;
        // d[i][j] is the number of edits that turn the first i bytes of `w` into the first j bytes
        // of `c`. The extra row and column stand for the empty prefix, which costs one edit per
        // byte.
        std::vector<std::vector<std::size_t>> d(w.size() + 1,
                                                std::vector<std::size_t>(c.size() + 1));
        for (std::size_t i = 0; i <= w.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= c.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= w.size(); ++i)
            for (std::size_t j = 1; j <= c.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                    d[i - 1][j - 1] + (w[i - 1] == c[j - 1] ? 0 : 1)});
                // Two neighbours in the wrong order cost one edit on top of the prefixes before
                // both. For "stauts" and "status" this applies at i = j = 5: d[3][3] + 1 = 1,
                // where two replacements would give 2. The bounds on i and j keep the indexes from
                // going below zero.
                if (i > 1 && j > 1 && w[i - 1] == c[j - 2] && w[i - 2] == c[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        std::size_t distance = d[w.size()][c.size()];
        // A start of a command ("disc") counts as close too.
        if (w.size() >= 3 && c.starts_with(w)) distance = std::min<std::size_t>(distance, 1);
        // The limit is a third of the choice's length but at least 1: "lan" allows 1 edit,
        // "disconnect" 3. "disc" is 6 edits from "disconnect" and gets through only because the
        // prefix rule above lowers it to 1.
        if (distance > std::max<std::size_t>(1, c.size() / 3)) continue;
        // The strict comparison means that on a tie the earlier choice stays.
        if (!best || distance < best_distance) {
            best = choice;
            best_distance = distance;
        }
    }
    return best;
}

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string protocol_labels(const core::Server& server) {
    std::string out;
    // Puts the comma before each label except the first, so wg and ss alone give "wg,ss" and a
    // server with no protocol gives an empty string.
    auto add = [&out](bool on, const char* label) {
        if (!on) return;
        if (!out.empty()) out += ',';
        out += label;
    };
    add(server.wg, "wg");
    add(server.xray, "xray");
    add(server.shadowsocks, "ss");
    add(server.ovpn, "ovpn");
    return out;
}

// Works in two passes, because no line can be built before every shown row has been measured.
// `order` points into `servers`, so that vector must not be changed or resized until the lines are
// done.
std::vector<std::string> server_table(std::vector<core::Server> servers,
                                      std::optional<core::TunnelProtocol> filter) {
    // Sorting pointers keeps a 10,000-entry catalog cheap to order.
    std::vector<const core::Server*> order;
    order.reserve(servers.size());
    for (const auto& s : servers) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const core::Server* a, const core::Server* b) {
        return table_order(*a, *b);
    });
    // Runs before the measuring, so servers hidden by the filter do not widen the columns. Without
    // a filter nothing is removed.
    std::erase_if(order, [&](const core::Server* s) { return filter && !s->supports(*filter); });
    TableWidths widths;
    // Runs parallel to `order`: labels[i] belongs to order[i], so neither may be reordered after
    // this.
    std::vector<std::string> labels;
    labels.reserve(order.size());
    for (const auto* s : order) {
        labels.push_back(protocol_labels(*s));
        widen(widths.country, s->country);
        widen(widths.city, s->city);
        widen(widths.protocols, labels.back());
    }
    // The headings are not measured since they all fit the starting widths. An empty list gives
    // this line alone.
    std::vector<std::string> out{table_line(widths, "COUNTRY", "CITY", "PROTOCOLS", "TIER", "ID")};
    out.reserve(order.size() + 1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto* s = order[i];
        out.push_back(table_line(widths, s->country, s->city, labels[i],
                                 s->premium ? "premium" : "free", s->id));
    }
    return out;
}

std::string also_matching_line(const std::vector<core::Server>& others, std::size_t shown) {
    std::string line = "Also matching: ";
    for (std::size_t i = 0; i < others.size() && i < shown; ++i) {
        const auto& s = others[i];
        if (i > 0) line += ", ";
        line += s.country + " (" + s.city + ") [id " + s.id + ", " +
                (s.premium ? "premium" : "free") + "]";
    }
    // The sizes are unsigned, so the subtraction is done only once `others` is known to be larger.
    // Five servers with `shown` at 3 give three names and "and 2 more".
    if (others.size() > shown) line += " and " + std::to_string(others.size() - shown) + " more";
    line += " — connect by id to choose one";
    return line;
}

std::string connecting_line(const core::Server& server, core::TunnelProtocol protocol) {
    return "Connecting to " + server.country + " (" + server.city + ") [id " + server.id + ", " +
           (server.premium ? "premium" : "free") + "] via " +
           std::string(core::display_name(protocol)) + "...";
}

namespace {

std::string refusal(const core::FollowUp& outcome) {
    return outcome.error.value_or("unknown error");
}

}  // namespace

std::string bypass_line(const core::FollowUp& outcome, std::string_view address) {
    switch (outcome.outcome) {
        case core::FollowUp::Outcome::Done:
            return "Bypass route kept outside the tunnel: " + std::string(address);
        case core::FollowUp::Outcome::Refused:
            return "Bypass route failed: " + refusal(outcome);
        case core::FollowUp::Outcome::NoGateway:
            return "Bypass route skipped: default gateway not found";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that checks switches can point out a new outcome.
    return {};
}

// Every outcome but Done reads as a failure here, with "unknown error" when no reason came along.
std::string kill_switch_line(const core::FollowUp& outcome) {
    if (outcome.outcome == core::FollowUp::Outcome::Done) return "Kill switch enabled ✔";
    return "Kill switch failed: " + refusal(outcome);
}

// A status that could not be had (nullopt) adds no note, so nothing is claimed about a state that
// is unknown. Both notes can appear together.
std::vector<std::string> disconnect_notes(const std::optional<ipc::VpnServiceStatus>& before,
                                          const std::optional<ipc::VpnServiceStatus>& after) {
    std::vector<std::string> out;
    if (before && before->state == ipc::VpnState::Disconnected)
        out.emplace_back("No tunnel was up.");
    if (after && after->lockdown_blocking)
        out.emplace_back(
            "Traffic stays blocked: lockdown is on (corvale lockdown off to allow traffic without "
            "the VPN)");
    return out;
}

// The labels are padded to 10 characters so the values line up. An unknown premium flag counts as
// Free, and `type` stands in for the period only when subscription_period is missing.
std::vector<std::string> account_lines(const core::AccountInfo& account,
                                       const core::SubscriptionInfo& subscription) {
    std::vector<std::string> out{"Email:    " + account.email.value_or("?")};
    const bool premium = subscription.premium.value_or(false);
    out.push_back(std::string("Plan:     ") + (premium ? "Premium" : "Free"));
    if (premium) {
        if (subscription.expiration) out.push_back("Expires:  " + *subscription.expiration);
        if (subscription.subscription_period)
            out.push_back("Period:   " + *subscription.subscription_period);
        else if (subscription.type)
            out.push_back("Period:   " + *subscription.type);
    }
    return out;
}

std::string servers_json(std::vector<core::Server> servers,
                         std::optional<core::TunnelProtocol> filter) {
    if (filter) std::erase_if(servers, [&](const core::Server& s) { return !s.supports(*filter); });
    std::stable_sort(servers.begin(), servers.end(), table_order);
    return core::serialize_servers(servers);
}

namespace {

// Indent -1 keeps the document on one line, and non-ASCII text is written as it is. With
// `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view protocol_key(core::TunnelProtocol p) {
    switch (p) {
        case core::TunnelProtocol::OpenVpn:
            return "openvpn";
        case core::TunnelProtocol::WireGuard:
            return "wireguard";
        case core::TunnelProtocol::Xray:
            return "xray";
        case core::TunnelProtocol::Shadowsocks:
            return "shadowsocks";
    }
    return "";
}

// `done` is the caller's word for success: "kept" for the bypass route, "enabled" for the kill
// switch. "error" is present only for "failed" and "skipped".
nlohmann::ordered_json follow_up_json(const core::FollowUp& f, const char* done) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    switch (f.outcome) {
        case core::FollowUp::Outcome::Done:
            j["result"] = done;
            break;
        case core::FollowUp::Outcome::Refused:
            j["result"] = "failed";
            j["error"] = f.error.value_or("unknown error");
            break;
        case core::FollowUp::Outcome::NoGateway:
            j["result"] = "skipped";
            j["error"] = "default gateway not found";
            break;
    }
    return j;
}

}  // namespace

std::string login_json(std::string_view email) {
    nlohmann::ordered_json j;
    j["email"] = std::string(email);
    j["logged_in"] = true;
    return dump(j);
}

std::string connect_json(const core::ConnectReport& report, core::TunnelProtocol protocol,
                         const std::optional<std::string>& bypass) {
    nlohmann::ordered_json j;
    j["connected"] = report.connected;
    // The serializer takes a list, so the one server is wrapped in a list and taken out again;
    // this keeps the keys equal to those of servers_json. No chosen server gives null.
    j["server"] = report.server
                      ? nlohmann::ordered_json::parse(core::serialize_servers({*report.server}))[0]
                      : nlohmann::ordered_json(nullptr);
    j["protocol"] = std::string(protocol_key(protocol));
    // Made as an array from the start so that no matches give []; a default-constructed value
    // would give null.
    auto others = nlohmann::ordered_json::array();
    for (const auto& s : report.also_matching) others.push_back(s.id);
    j["also_matching"] = std::move(others);
    // An unset follow-up leaves its key out altogether, so scripts must test for the key before
    // reading "result".
    if (report.bypass) {
        auto b = follow_up_json(*report.bypass, "kept");
        b["address"] = bypass.value_or("");
        j["bypass"] = std::move(b);
    }
    if (report.kill_switch) j["kill_switch"] = follow_up_json(*report.kill_switch, "enabled");
    return dump(j);
}

std::string disconnect_json(const std::optional<ipc::VpnServiceStatus>& before,
                            const std::optional<ipc::VpnServiceStatus>& after) {
    nlohmann::ordered_json j;
    j["disconnected"] = true;
    // null means the earlier state is unknown; any state but Disconnected counts as up. Both
    // branches are spelled as ordered_json because ?: needs a common type. An unknown later state,
    // by contrast, gives false for "lockdown_blocking".
    j["tunnel_was_up"] = before
                             ? nlohmann::ordered_json(before->state != ipc::VpnState::Disconnected)
                             : nlohmann::ordered_json(nullptr);
    j["lockdown_blocking"] = after && after->lockdown_blocking;
    return dump(j);
}

std::string settings_json(const ipc::DaemonSettings& settings) {
    nlohmann::ordered_json j;
    j["lockdown"] = settings.lockdown;
    j["auto_connect"] = settings.auto_connect;
    j["allow_lan"] = settings.allow_lan;
    j["kill_switch"] = settings.kill_switch;
    if (settings.settings_error) j["settings_error"] = *settings.settings_error;
    return dump(j);
}

std::string excluded_pid_json(std::uint32_t pid) {
    nlohmann::ordered_json j;
    j["excluded"] = pid;
    j["new_connections_only"] = true;
    return dump(j);
}

std::string excluded_list_json(const std::vector<ipc::ExcludedEntry>& excluded) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : excluded) {
        nlohmann::ordered_json item;
        item["pid"] = e.pid;
        item["name"] = e.name;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json j;
    j["excluded"] = std::move(list);
    return dump(j);
}

bool looks_like_email(std::string_view text) {
    if (text.size() > 254) return false;
    // Refuses control characters, space and DEL. The bytes are read as unsigned so that UTF-8
    // bytes from 0x80 up pass; as signed values they would be negative and fall under the first
    // test.
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f) return false;
    const auto at = text.find('@');
    if (at == 0 || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        return false;
    const auto domain = text.substr(at + 1);
    if (domain.find('.') == std::string_view::npos) return false;
    for (auto label : text::split(domain, '.'))
        if (label.empty()) return false;
    return true;
}

std::string account_json(const core::AccountInfo& account,
                         const core::SubscriptionInfo& subscription) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["email"] = account.email ? nlohmann::ordered_json(*account.email) : nullptr;
    const bool premium = subscription.premium.value_or(false);
    j["premium"] = premium;
    // The same rule as the text: a free plan has no expiry or period to show.
    if (premium) {
        if (subscription.expiration) j["expires"] = *subscription.expiration;
        if (subscription.subscription_period)
            j["period"] = *subscription.subscription_period;
        else if (subscription.type)
            j["period"] = *subscription.type;
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvale::cli
