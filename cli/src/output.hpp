// What the commands print: pure functions from records to lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc.hpp"
#include "core/src/backend/auth.hpp"
#include "core/src/catalog/protocol.hpp"
#include "core/src/catalog/records.hpp"
#include "core/src/connect/connect_sequence.hpp"

namespace corvale::cli {

// `text` broken at spaces into lines of at most `width` characters (a longer word stays whole);
// line breaks already in it are kept.
std::string wrap_words(std::string_view text, std::size_t width);

// The word of `choices` closest to `word` when it is close enough to be a typo; nothing otherwise.
std::optional<std::string> did_you_mean(std::string_view word,
                                        const std::vector<std::string>& choices);

// 512 B, 1.5 KB, 3.2 MB, 1.25 GB.
std::string format_bytes(std::uint64_t n);

std::string_view state_name(ipc::VpnState state);
std::string_view protocol_name(ipc::VpnProtocol protocol);

// Lines after "Daemon:   running" for a GetStatus reply; `now` dates the uptime line.
std::vector<std::string> status_lines(const std::optional<ipc::VpnServiceStatus>& status,
                                      std::time_t now = std::time(nullptr));

// Seconds since the epoch of an RFC 3339 time ("2026-12-14T10:37:22.05+01:00"); nothing for
// any other text.
std::optional<std::time_t> parse_rfc3339(std::string_view text);
// "45 s", "12 min 05 s", "3 h 04 min", "2 d 03 h".
std::string format_duration(std::int64_t seconds);
// "Uptime:   3 h 04 min (since 2026-12-14 10:37:22 CET)": the start in local time; nothing
// unless connected with a start time that reads as RFC 3339.
std::optional<std::string> uptime_line(const ipc::VpnServiceStatus& status, std::time_t now);

// A daemon that took the connection but did not answer within `seconds`.
std::string not_answering_line(std::int64_t seconds);

// Left-aligned in `width` characters (not bytes); longer text is kept whole.
std::string pad(std::string_view text, std::size_t width);

// "wg,xray,ss,ovpn" for what the server supports.
std::string protocol_labels(const core::Server& server);

// The other servers a connect query matched, named after the one chosen: at most `shown`, then
// how many more.
std::string also_matching_line(const std::vector<core::Server>& others, std::size_t shown = 3);

// Header and one line per server, sorted by country then city (bytes), catalog order kept.
std::vector<std::string> server_table(std::vector<core::Server> servers,
                                      std::optional<core::TunnelProtocol> filter);

// "Connecting to <country> (<city>) [id <id>, premium|free] via <protocol>..."
std::string connecting_line(const core::Server& server, core::TunnelProtocol protocol);
// What became of the bypass route and the kill switch asked for after the connect.
std::string bypass_line(const core::FollowUp& outcome, std::string_view address);
std::string kill_switch_line(const core::FollowUp& outcome);

// What follows "Disconnected": that no tunnel was up before, and that lockdown keeps traffic
// blocked after.
std::vector<std::string> disconnect_notes(const std::optional<ipc::VpnServiceStatus>& before,
                                          const std::optional<ipc::VpnServiceStatus>& after);

std::vector<std::string> account_lines(const core::AccountInfo& account,
                                       const core::SubscriptionInfo& subscription);

// The --json forms: one compact document each, for scripts.
// {"daemon":"not running"}
std::string status_json_not_running();
// {"daemon":"not answering","waited_seconds":5}
std::string status_json_not_answering(std::int64_t seconds);
// {"daemon":"running", then every field of the status as the daemon sends it}; a reply without
// status reads as a disconnected one, as the text form does.
// An "uptime_seconds" field follows when the uptime line would be shown.
std::string status_json(const std::optional<ipc::VpnServiceStatus>& status,
                        std::time_t now = std::time(nullptr));
// The listed servers, in table order, with the keys of the server cache.
std::string servers_json(std::vector<core::Server> servers,
                         std::optional<core::TunnelProtocol> filter);
// {"email":...,"logged_in":true}
std::string login_json(std::string_view email);
// What a connect did: "connected", the chosen server (the cache's keys), "protocol" (the --protocol
// name), the ids of "also_matching", and the outcome of the bypass route and the kill switch when
// they were asked for.
std::string connect_json(const core::ConnectReport& report, core::TunnelProtocol protocol,
                         const std::optional<std::string>& bypass);
// {"disconnected":true,"tunnel_was_up":bool or null,"lockdown_blocking":bool}
std::string disconnect_json(const std::optional<ipc::VpnServiceStatus>& before,
                            const std::optional<ipc::VpnServiceStatus>& after);
// {"lockdown":bool,"auto_connect":bool} and "settings_error" when there is one.
std::string settings_json(const ipc::DaemonSettings& settings);
// `exclude --pid` and `exclude --list` for scripts.
std::string excluded_pid_json(std::uint32_t pid);
std::string excluded_list_json(const std::vector<ipc::ExcludedEntry>& excluded);

// name@domain.tld: one "@", something before it, a dotted domain after it, no spaces.
bool looks_like_email(std::string_view text);

// email (null when unknown), premium, and for a premium plan expires / period when known.
std::string account_json(const core::AccountInfo& account,
                         const core::SubscriptionInfo& subscription);

}  // namespace corvale::cli
