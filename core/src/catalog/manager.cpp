/*
 * Fetches the server list and tunnel configurations from the backend and falls back to the disk
 * cache when a failure is retryable. prepare_connect runs the whole path: it checks for stored
 * tokens, finds the server in the list, then fetches its configuration. Requests go through the
 * API failover helper, and a 401 on a request with a token leads to one renewal and one more try.
 * Copies of the manager share one State, whose separate locks guard token renewal, the background
 * list write and the remembered connection.
 */
#include "core/src/catalog/manager.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "core/src/backend/http.hpp"

namespace corvale::core {

namespace {

constinit const corvale::log::Logger logger{"corvale_core::vpn::manager"};

// Without a bearer no authorization header is added; the free configuration request relies on this
// to go out without the token.
http::Request get_request(const std::string& url, const std::optional<std::string>& bearer) {
    http::Request req;
    req.url = url;
    if (bearer) req.headers.push_back({"authorization", "Bearer " + *bearer});
    return req;
}

// Server ids come from the backend or a cache file; encoded as one path segment they cannot
// point a request that carries the access token at another endpoint.
std::string path_segment(std::string_view id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be invalid for isalnum and would give a
    // negative index into hex. "/" is 0x2F, so its halves 2 and 15 give "%2F".
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    // "." and ".." are still special to URL normalisation.
    if (out == "." || out == "..") {
        // Each dot becomes "%2E", so ".." turns into "%2E%2E". Dots inside a longer id such as
        // "a.b" stay as they are.
        std::string dots;
        for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

}  // namespace

// Members are initialised in the order they are declared, and auth is built from api, tokens and
// options, so it must stay below them. Copying is disabled because the writer thread holds a
// pointer to this object.
struct VpnManager::State {
    ApiManager api;
    VpnManagerOptions options;
    TokenStore tokens;
    AuthClient auth;
    CertCache cache;
    mutable std::mutex server_lock;
    std::optional<Server> server;
    mutable std::mutex protocol_lock;
    std::optional<TunnelProtocol> protocol;
    mutable std::mutex port_lock;
    std::optional<std::uint16_t> port;
    // Held while the stored tokens are renewed, so renewals never overlap.
    mutable std::mutex refresh_lock;
    // The catalog's cache file is written beside the caller's work (printing a 10,000-server
    // table) instead of before it. The next save, a read of the cache and the end of the manager
    // all wait for it, so the file is complete before anything reads it or the process exits.
    std::mutex cache_write_lock;
    // Started, joined and replaced only with cache_write_lock held, apart from its own
    // construction and destruction.
    std::thread cache_writer;

    State(ApiManager a, VpnManagerOptions o)
        : api(std::move(a)),
          options(std::move(o)),
          tokens(options.paths.config_dir),
          auth(api, tokens, options.retry),
          cache(options.paths, options.cache) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Joins before the members go away: the thread still uses cache, and destroying a joinable
    // std::thread ends the process.
    ~State() { finish_servers_save(); }

    // Returns at once when no write was started or the last one was already joined. The lock is
    // held during the wait, so a second caller waits too.
    void finish_servers_save() {
        std::lock_guard l(cache_write_lock);
        if (cache_writer.joinable()) cache_writer.join();
    }

    void save_servers_now(const std::vector<Server>& list) {
        // An earlier background write must end first, or its older list could land on top of this
        // one.
        finish_servers_save();
        cache.save_servers(list);
    }

    void save_servers_beside(const std::vector<Server>& list) {
        std::lock_guard l(cache_write_lock);
        // Assigning to a std::thread that is still joinable calls std::terminate, so the previous
        // writer is joined first. This call can therefore wait for an earlier write.
        if (cache_writer.joinable()) cache_writer.join();
        // Serialized on the calling thread, so the writer never touches the caller's list, which
        // may change or vanish after the return. The shared pointer also keeps the text usable in
        // the catch branch.
        auto text = std::make_shared<const std::string>(serialize_servers(list));
        try {
            // The writer must not take cache_write_lock: whoever joins it holds that lock, and
            // both would wait forever.
            cache_writer = std::thread([this, text] { cache.write_servers(*text); });
        } catch (const std::system_error&) {
            cache.write_servers(*text);  // no thread to be had: write it here
        }
    }
};

Result<VpnManager> VpnManager::create() {
    auto api = ApiManager::create();
    if (!api) return std::unexpected(api.error());
    return VpnManager(std::move(*api));
}

VpnManager::VpnManager(ApiManager api, VpnManagerOptions options)
    : state_(std::make_shared<State>(std::move(api), std::move(options))) {}

const ApiManager& VpnManager::api() const {
    return state_->api;
}
const TokenStore& VpnManager::tokens() const {
    return state_->tokens;
}
const CertCache& VpnManager::cache() const {
    // Waits so that a read through the returned reference finds the finished list file. A
    // background save started after this call is not covered.
    state_->finish_servers_save();
    return state_->cache;
}

Result<std::vector<Server>> VpnManager::fetch_servers(CacheWrite write) const {
    const auto& api = state_->api;
    auto stored = state_->tokens.load();
    if (!stored) return std::unexpected(CoreError::auth("Not logged in"));

    // Only the first pass turns a 401 into the Auth error that starts the renewal below, so there
    // is no second renewal.
    auto fetch = [&](const std::string& token, bool first_pass) {
        return api.request_with_failover(
            [&](const std::string& base) -> Result<std::vector<Server>> {
                auto res = api.client().send(
                    get_request(base + "/v2/certificates/available-servers", token));
                if (!res) return std::unexpected(res.error());
                if (first_pass && res->status == 401)
                    return std::unexpected(CoreError::auth("Token expired"));
                return parse_servers(res->body);
            });
    };

    auto save = [&](const std::vector<Server>& list) {
        if (write == CacheWrite::Beside)
            state_->save_servers_beside(list);
        else
            state_->save_servers_now(list);
    };
    auto first = fetch(stored->access_token, true);
    if (first) {
        save(*first);
        return first;
    }
    // Other failures go back unchanged; turning to the cached list is left to find_server.
    if (first.error().kind != CoreError::Kind::Auth) return first;

    logger->info("Server fetch got 401, refreshing token...");
    // Held until the function returns, so the second fetch runs under it as well.
    std::lock_guard refresh(state_->refresh_lock);
    // Loaded again under the lock, because another thread may have renewed the tokens while this
    // one waited, leaving the first copy out of date.
    auto again = state_->tokens.load();
    if (!again) return std::unexpected(CoreError::auth("Not logged in"));
    auto renewed = state_->auth.refresh_with_retries(again->refresh_token);
    if (!renewed) return std::unexpected(renewed.error());
    auto second = fetch(renewed->access_token, false);
    if (second) save(*second);
    return second;
}

Result<Server> VpnManager::find_server(const std::string& id) const {
    auto list = fetch_servers();
    if (!list) {
        // An error that is not retryable is passed on, so the cached list does not hide it.
        if (!is_retryable(list.error())) return std::unexpected(list.error());
        logger->warn("Server list fetch failed (network), trying cache: {}",
                     list.error().display());
        // An earlier fetch may still be writing the list in the background, and the cache itself
        // does not wait for that.
        state_->finish_servers_save();
        auto cached = state_->cache.load_servers();
        // Reports the fetch error, which is the cause, and not the lack of a cached list.
        if (!cached) return std::unexpected(list.error());
        list = std::move(*cached);
    }
    auto it = std::find_if(list->begin(), list->end(), [&](const Server& s) { return s.id == id; });
    if (it == list->end()) return std::unexpected(CoreError::vpn("Server not found"));
    return *it;
}

std::optional<bool> VpnManager::account_is_premium() const {
    auto stored = state_->tokens.load();
    if (!stored) return std::nullopt;
    auto sub = state_->auth.subscription(stored->access_token, AuthPass::First);
    if (!sub) return std::nullopt;
    // A reply without a premium value counts as false; the result is empty only when no tokens are
    // stored or the subscription call fails.
    return sub->premium.value_or(false);
}

Result<VpnConfigResponse> VpnManager::fetch_config(const Server& server,
                                                   TunnelProtocol protocol) const {
    const auto& api = state_->api;
    const auto& cache = state_->cache;

    // The free way needs no stored tokens, so it has no renewal step either.
    if (!server.premium) {
        const std::string path = "/v2/certificates/mobile/free/" +
                                 std::string(free_segment(protocol)) + "/" +
                                 path_segment(server.id);
        auto r =
            api.request_with_failover([&](const std::string& base) -> Result<VpnConfigResponse> {
                auto res = api.client().send(get_request(base + path, std::nullopt));
                if (!res) return std::unexpected(res.error());
                if (res->status < 200 || res->status > 299)
                    return std::unexpected(
                        CoreError::vpn("Failed to fetch free VPN config (status: " +
                                       http::status_text(res->status) + ")"));
                return parse_vpn_config(res->body);
            });
        if (r) {
            // Free configurations are cached under the same names as premium ones, since file_name
            // uses premium_segment for both.
            cache.save_config(protocol, server.id, *r);
            return r;
        }
        if (!is_retryable(r.error())) return r;
        logger->warn("Free config fetch failed (network), trying cache: {}", r.error().display());
        if (auto cached = cache.load_config(protocol, server.id)) return cached->config();
        // With no usable cache entry the original fetch error is returned.
        return r;
    }

    const std::string path = "/v2/certificates/mobile/" + std::string(premium_segment(protocol)) +
                             "/" + path_segment(server.id);
    auto premium = [&](const std::string& token) {
        return api.request_with_failover([&](const std::string& base) -> Result<VpnConfigResponse> {
            auto res = api.client().send(get_request(base + path, token));
            if (!res) return std::unexpected(res.error());
            // A 401 gets its own error kind, which the code below checks before renewing; other
            // statuses outside 200 to 299 become plain VPN errors.
            if (res->status == 401) return std::unexpected(CoreError::auth("Token expired"));
            if (res->status < 200 || res->status > 299)
                return std::unexpected(CoreError::vpn(
                    "Failed to fetch VPN config (status: " + http::status_text(res->status) + ")"));
            return parse_vpn_config(res->body);
        });
    };

    auto stored = state_->tokens.load();
    if (!stored) return std::unexpected(CoreError::auth("Not logged in"));
    auto r = premium(stored->access_token);
    if (r) {
        cache.save_config(protocol, server.id, *r);
        return r;
    }
    if (r.error().kind == CoreError::Kind::Auth) {
        logger->info("VPN config fetch got 401, refreshing token...");
        // Shares the lock with fetch_servers, so a list fetch and a configuration fetch cannot
        // renew at the same time.
        std::lock_guard refresh(state_->refresh_lock);
        auto again = state_->tokens.load();
        if (!again) return std::unexpected(CoreError::auth("Not logged in"));
        auto renewed = state_->auth.refresh_with_retries(again->refresh_token);
        if (!renewed) {
            // A renewal that fails for good ends here without the cache. Only a retryable failure
            // may use the saved configuration.
            if (!is_retryable(renewed.error())) return std::unexpected(renewed.error());
            logger->warn("Token refresh failed (network), trying cache: {}",
                         renewed.error().display());
            if (auto cached = cache.load_config(protocol, server.id)) {
                logger->info("Using cached config (token refresh failed)");
                return cached->config();
            }
            return std::unexpected(
                CoreError::vpn("Backend unreachable and no cached config available"));
        }
        auto second = premium(renewed->access_token);
        if (second) cache.save_config(protocol, server.id, *second);
        // The result after a renewal is final: a failure here is returned without trying the
        // cache.
        return second;
    }
    if (!is_retryable(r.error())) return r;
    logger->warn("Config fetch failed (network), trying cache: {}", r.error().display());
    if (auto cached = cache.load_config(protocol, server.id)) return cached->config();
    return r;
}

Result<ConnectMaterial> VpnManager::prepare_connect(const std::string& server_id,
                                                    TunnelProtocol protocol) const {
    // Checked before any request, so connecting to a free server needs stored tokens too.
    if (!state_->tokens.load()) return std::unexpected(CoreError::auth("Not logged in"));
    auto server = find_server(server_id);
    if (!server) return std::unexpected(server.error());
    auto config = fetch_config(*server, protocol);
    if (!config) return std::unexpected(config.error());
    return ConnectMaterial{std::move(*server), std::move(*config)};
}

std::vector<std::string> VpnManager::api_bypass_addresses() const {
    std::vector<std::string> out;
    for (const auto& url : state_->api.all_domains()) {
        std::string_view host = url;
        if (host.starts_with("https://"))
            host.remove_prefix(8);
        else if (host.starts_with("http://"))
            host.remove_prefix(7);
        else
            continue;
        while (!host.empty() && host.back() == '/') host.remove_suffix(1);
        if (host.empty()) continue;
        const std::string name(host);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // One socket type keeps the resolver from listing an address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // A host that does not resolve is left out and the others are still tried, so the result
        // may be empty.
        if (getaddrinfo(name.c_str(), "443", &hints, &res) != 0) continue;
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
            std::string addr(text);
            // Several domains can share an address. The linear search keeps the first one found
            // and so preserves the domain order.
            if (std::find(out.begin(), out.end(), addr) != out.end()) continue;
            logger->info("Resolved {} -> {}", name, addr);
            out.push_back(std::move(addr));
        }
        // Can be freed here because each address was already copied out as text.
        freeaddrinfo(res);
    }
    return out;
}

std::optional<Server> VpnManager::current_server() const {
    // Returns a copy made under the lock. Server, protocol and port have separate locks, so
    // reading all three does not give one consistent snapshot.
    std::lock_guard l(state_->server_lock);
    return state_->server;
}
void VpnManager::set_current_server(std::optional<Server> server) const {
    std::lock_guard l(state_->server_lock);
    // An empty value clears the memory. The change is seen by all copies of the manager, which is
    // also why a const method can make it.
    state_->server = std::move(server);
}
std::optional<TunnelProtocol> VpnManager::current_protocol() const {
    std::lock_guard l(state_->protocol_lock);
    return state_->protocol;
}
void VpnManager::set_current_protocol(std::optional<TunnelProtocol> protocol) const {
    std::lock_guard l(state_->protocol_lock);
    state_->protocol = protocol;
}
std::optional<std::uint16_t> VpnManager::current_port() const {
    std::lock_guard l(state_->port_lock);
    return state_->port;
}
void VpnManager::set_current_port(std::optional<std::uint16_t> port) const {
    std::lock_guard l(state_->port_lock);
    state_->port = port;
}

}  // namespace corvale::core
