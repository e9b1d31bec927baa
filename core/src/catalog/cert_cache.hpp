// On-disk copies of the server list and of per-server tunnel configurations, so the client can
// connect while the backend is unreachable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/catalog/protocol.hpp"
#include "core/src/catalog/records.hpp"
#include "core/src/paths.hpp"

namespace corvale::core {

struct CertCacheSettings {
    std::uint64_t max_age_seconds = 172800;  // 48 hours
    // Seconds since the epoch; the system clock when empty.
    std::function<std::uint64_t()> now;
};

class CertCache {
  public:
    explicit CertCache(ClientPaths paths, CertCacheSettings settings = {})
        : paths_(std::move(paths)), settings_(std::move(settings)) {}

    // "{segment}_{id}.json", the id with every character but letters, digits and "-" as "_".
    static std::string file_name(TunnelProtocol protocol, std::string_view server_id);

    // Never fails; problems are logged.
    void save_config(TunnelProtocol protocol, const std::string& server_id,
                     const VpnConfigResponse& config) const;
    // Expired entries are deleted and yield nothing.
    std::optional<CachedConfig> load_config(TunnelProtocol protocol,
                                            const std::string& server_id) const;

    void save_servers(const std::vector<Server>& servers) const;
    // The same for a list already serialized (serialize_servers).
    void write_servers(const std::string& text) const;
    std::optional<std::vector<Server>> load_servers() const;
    // When the saved list was written (seconds since the epoch); nothing without one.
    std::optional<std::int64_t> servers_saved_at() const;

  private:
    std::uint64_t now() const;
    ClientPaths paths_;
    CertCacheSettings settings_;
};

}  // namespace corvale::core
