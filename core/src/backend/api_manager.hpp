// Backend access: the ordered list of API base URLs with health checks and failover, the remote
// sources of that list and its per-user cache, and the one shared HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/src/backend/http.hpp"
#include "core/src/error.hpp"
#include "core/src/paths.hpp"

namespace corvale::core {

// Every time limit of backend access in one place.
struct ApiTimeouts {
    std::chrono::milliseconds request{15000};
    std::chrono::milliseconds health_check{5000};
    std::chrono::milliseconds source_fetch{5000};
    std::chrono::milliseconds website_probe{3000};
};

struct ApiSettings {
    std::vector<std::string> domains;      // initial list; index 0 is current
    std::vector<std::string> source_urls;  // remote domain configuration, raced
    std::optional<std::string> ca_file;    // system CA store when absent
    std::optional<std::filesystem::path> domain_cache_file;
    ApiTimeouts timeouts;

    // Built-in URLs of this build, cache under the user's configuration directory.
    static ApiSettings defaults();
    static ApiSettings defaults(const ClientPaths& paths);
};

// The built-in lists of this build.
std::vector<std::string> builtin_api_domains();
std::vector<std::string> builtin_domain_sources();

// The domain configuration document.
struct ExternalDomainConfig {
    std::optional<std::vector<std::string>> domains;
    std::optional<std::vector<std::string>> website_urls;
    bool operator==(const ExternalDomainConfig&) const = default;
};

std::expected<ExternalDomainConfig, std::string> parse_domain_config(std::string_view text);
// Compact, "domains" then "website_urls", both always present (null when absent).
std::string serialize_domain_config(const ExternalDomainConfig& config);

// One remote source: the configuration, or why it dropped out of the race.
std::expected<ExternalDomainConfig, std::string> fetch_domain_source(const http::Client& client,
                                                                     const std::string& url);
bool is_gist_source(std::string_view url);

// Transport failures only: a Network error whose text names a connect, name lookup or timeout
// failure.
bool is_network_error(const CoreError& error);

struct DomainStatus {
    std::string url;
    std::uint32_t consecutive_failures = 0;
    bool has_success = false;
    bool has_failure = false;
};

// Copies share all state, so a copy handed elsewhere sees the same current domain.
class ApiManager {
  public:
    // Fails only when the HTTP client cannot be built ("Failed to create HTTP client").
    static Result<ApiManager> create();
    static Result<ApiManager> create(ApiSettings settings);

    std::string current_domain() const;
    std::size_t current_index() const;
    void record_success() const;
    std::vector<std::string> all_domains() const;
    std::vector<DomainStatus> domain_status() const;

    // HEAD {base}/v2/user/healthcheck: healthy on 2xx or 401.
    bool health_check(const std::string& base) const;
    // Records a failure of the current domain and returns the base URL to retry on.
    Result<std::string> failover() const;

    // Sends through `send(base_url)` on the current domain; on a transport failure fails over
    // and tries exactly once more.
    template <typename F>
    auto request_with_failover(F&& send) const -> std::invoke_result_t<F&, const std::string&> {
        const std::string base = current_domain();
        auto first = send(base);
        if (first || !is_network_error(first.error())) {
            record_success();
            return first;
        }
        log_failover_attempt(first.error());
        auto next = failover();
        if (!next) return std::unexpected(next.error());
        auto second = send(*next);
        if (second) record_success();
        return second;
    }

    // Start-up: remote sources (raced), else cache, else built-ins; then the health check of
    // the current domain and the website probe. Never fails.
    void initialize() const;
    void apply_domain_config(const ExternalDomainConfig& config) const;

    std::optional<std::string> website_url() const;
    std::vector<std::string> website_urls() const;

    // The shared client (15 s per request unless the request says otherwise).
    const http::Client& client() const;
    const ApiSettings& settings() const;

  private:
    struct State;
    explicit ApiManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void log_failover_attempt(const CoreError& error);
    bool health_check_with(const std::string& base) const;
    // Makes the first healthy domain other than the current one current; its URL, if any.
    std::optional<std::string> switch_to_healthy_other() const;
    std::optional<ExternalDomainConfig> race_sources() const;
    void startup_health_check() const;
    void probe_websites() const;

    std::shared_ptr<State> state_;
};

}  // namespace corvale::core
