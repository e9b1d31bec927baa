// The catalog and tunnel-configuration side of the client: the server list with its cache, the
// per-server configurations with theirs, token renewal under one lock, and what connect needs
// before it talks to the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/backend/api_manager.hpp"
#include "core/src/backend/auth.hpp"
#include "core/src/catalog/cert_cache.hpp"
#include "core/src/catalog/protocol.hpp"
#include "core/src/catalog/records.hpp"
#include "core/src/error.hpp"
#include "core/src/paths.hpp"

namespace corvale::core {

struct VpnManagerOptions {
    ClientPaths paths = ClientPaths::from_environment();
    RetryPolicy retry;
    CertCacheSettings cache;
};

// What connect has before it builds the daemon command.
struct ConnectMaterial {
    Server server;
    VpnConfigResponse config;
};

// Copies share all state.
class VpnManager {
  public:
    // Production: the built-in API domains (no start-up initialization), the user's files.
    static Result<VpnManager> create();
    VpnManager(ApiManager api, VpnManagerOptions options = {});

    const ApiManager& api() const;
    const TokenStore& tokens() const;
    const CertCache& cache() const;

    // How a fetched catalog reaches its cache file: written before the call returns, or on a
    // second thread beside what the caller does next (the manager waits for that write before
    // it reads the cache again, and when it goes away).
    enum class CacheWrite { Before, Beside };
    // The catalog; a 401 renews the tokens under the refresh lock and tries once more.
    Result<std::vector<Server>> fetch_servers(CacheWrite write = CacheWrite::Before) const;
    // Exact id match, over a fresh catalog or, when the backend cannot be reached, the cached one.
    Result<Server> find_server(const std::string& id) const;
    // The configuration of one server, the premium or the free way, with the cache fallbacks.
    Result<VpnConfigResponse> fetch_config(const Server& server, TunnelProtocol protocol) const;
    // First steps of connect: stored tokens, server lookup, configuration.
    Result<ConnectMaterial> prepare_connect(const std::string& server_id,
                                            TunnelProtocol protocol) const;
    // Whether the account's plan is premium; nothing when the backend does not say.
    std::optional<bool> account_is_premium() const;
    // IPv4 addresses of every API host, without repeats, in domain order.
    std::vector<std::string> api_bypass_addresses() const;

    // Connection memory for the rest of one command.
    std::optional<Server> current_server() const;
    void set_current_server(std::optional<Server> server) const;
    std::optional<TunnelProtocol> current_protocol() const;
    void set_current_protocol(std::optional<TunnelProtocol> protocol) const;
    std::optional<std::uint16_t> current_port() const;
    void set_current_port(std::optional<std::uint16_t> port) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvale::core
