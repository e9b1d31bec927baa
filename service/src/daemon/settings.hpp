// What the user set once and the daemon keeps across restarts and reboots: lockdown (no traffic
// without the tunnel) and auto-connect (the last connection comes back when the daemon starts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc.hpp"

namespace corvale::service {

struct Settings {
    bool lockdown = false;
    bool auto_connect = false;
    // The backend's IPv4 addresses, let through while lockdown blocks so that the client can
    // still log in, list servers and connect. Canonical dotted quads.
    std::vector<std::string> api_addresses;
    // The local networks stay reachable outside the tunnel (a user on an untrusted network
    // turns this off).
    bool allow_lan = true;
    // Every connect gets the kill switch, whether or not it asks for it.
    bool kill_switch = false;
    bool operator==(const Settings&) const = default;
};

// More would only be a way to open the lockdown wide.
inline constexpr std::size_t kMaxApiAddresses = 32;

std::string encode_settings(const Settings& settings);
// Strict: exactly the known keys with their types, each once, and the known version.
std::expected<Settings, std::string> parse_settings(std::string_view text);
// The addresses as admitted: each a canonical dotted quad, at most kMaxApiAddresses, no repeats.
std::expected<std::vector<std::string>, std::string> check_api_addresses(
    const std::vector<std::string>& addresses);

// Nothing when there is no file; an error when it must not be trusted (a link, not a regular
// file, not owned by us, writable by others, too large, unreadable or not parsed).
std::expected<std::optional<Settings>, std::string> load_settings(const std::string& path);
// Owner-only, written whole next to the file and renamed over it.
std::expected<void, std::string> save_settings(const std::string& path, const Settings& settings);

// The settings the daemon acts on: a file that cannot be trusted keeps lockdown on (fail closed)
// and says why until the user sets the settings again.
struct EffectiveSettings {
    Settings settings;
    std::optional<std::string> error;
    bool lockdown() const { return settings.lockdown || error.has_value(); }
    bool auto_connect() const { return settings.auto_connect && !error; }
};
EffectiveSettings read_effective_settings(const std::string& path);

}  // namespace corvale::service
