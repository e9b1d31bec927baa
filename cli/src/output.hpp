// What the commands print: pure functions from records to lines.
#pragma once

#include <cstdint>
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

// 512 B, 1.5 KB, 3.2 MB, 1.25 GB.
std::string format_bytes(std::uint64_t n);

std::string_view state_name(ipc::VpnState state);
std::string_view protocol_name(ipc::VpnProtocol protocol);

// Lines after "Daemon:   running" for a GetStatus reply.
std::vector<std::string> status_lines(const std::optional<ipc::VpnServiceStatus>& status);

// Left-aligned in `width` characters (not bytes); longer text is kept whole.
std::string pad(std::string_view text, std::size_t width);

// "wg,xray,ss,ovpn" for what the server supports.
std::string protocol_labels(const core::Server& server);

// Header and one line per server, sorted by country then city (bytes), catalog order kept.
std::vector<std::string> server_table(std::vector<core::Server> servers,
                                      std::optional<core::TunnelProtocol> filter);

// "Connecting to <country> (<city>) [id <id>, premium|free] via <protocol>..."
std::string connecting_line(const core::Server& server, core::TunnelProtocol protocol);
// What became of the bypass route and the kill switch asked for after the connect.
std::string bypass_line(const core::FollowUp& outcome, std::string_view address);
std::string kill_switch_line(const core::FollowUp& outcome);

std::vector<std::string> account_lines(const core::AccountInfo& account,
                                       const core::SubscriptionInfo& subscription);

// The --json forms: one compact document each, for scripts.
// {"daemon":"not running"}
std::string status_json_not_running();
// {"daemon":"running", then every field of the status as the daemon sends it}; a reply without
// status reads as a disconnected one, as the text form does.
std::string status_json(const std::optional<ipc::VpnServiceStatus>& status);
// The listed servers, in table order, with the keys of the server cache.
std::string servers_json(std::vector<core::Server> servers,
                         std::optional<core::TunnelProtocol> filter);
// email (null when unknown), premium, and for a premium plan expires / period when known.
std::string account_json(const core::AccountInfo& account,
                         const core::SubscriptionInfo& subscription);

}  // namespace corvale::cli
