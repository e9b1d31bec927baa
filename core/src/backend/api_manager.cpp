/*
 * Keeps a list of backend base URLs with an index to the one in use, and moves that index when the
 * backend stops answering. initialize() takes the list from a remote source, or else from the
 * cache file, or else keeps the one it was built with, then probes it for a live entry and settles
 * on a website URL. After that, record_success() clears the current entry's failure count and
 * failover() raises it, switching once the count is high enough and a retest fails. The shared
 * State holds the list, index and website data behind separate locks. These are released before a
 * network probe starts, so results are applied under fresh locks.
 */
#include "core/src/backend/api_manager.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/src/json_decode.hpp"

#ifndef CORVALE_API_BASE_URLS
#error "CORVALE_API_BASE_URLS must be set by the build"
#endif
#ifndef CORVALE_DOMAIN_SOURCE_URLS
#error "CORVALE_DOMAIN_SOURCE_URLS must be set by the build"
#endif

namespace corvale::core {

namespace {

constexpr const char* kHealthPath = "/v2/user/healthcheck";
// Failures in a row before failover() considers a switch: calls one and two hand back the same
// URL, and the third retests it.
constexpr std::uint32_t kFailoverThreshold = 3;
// Matched anywhere in a source URL. A match changes both the request headers and how
// judge_source() unpacks the body.
constexpr std::string_view kGistMarker = "api.github.com/gists";

constinit const corvale::log::Logger logger{"corvale_core::api_manager"};

// The build joins each list with spaces, which cannot occur in a URL.
std::vector<std::string> split_build_list(std::string_view text) {
    std::vector<std::string> out;
    for (auto url : text::words(text, " ")) out.emplace_back(url);
    return out;
}

using Clock = std::chrono::steady_clock;

// The atomic counter makes this type neither copyable nor movable, which is why DomainList holds
// it through unique_ptr. The two time points are plain optionals, so writing them needs
// domains_lock held exclusively.
struct ApiDomain {
    explicit ApiDomain(std::string u) : url(std::move(u)) {}
    std::string url;
    std::optional<Clock::time_point> last_success;
    std::optional<Clock::time_point> last_failure;
    std::atomic<std::uint32_t> consecutive_failures{0};
};

using DomainList = std::vector<std::unique_ptr<ApiDomain>>;

DomainList make_list(const std::vector<std::string>& urls) {
    DomainList list;
    for (const auto& u : urls) list.push_back(std::make_unique<ApiDomain>(u));
    return list;
}

}  // namespace

// Everything the manager's methods share. They reach it through a pointer, so const methods such
// as failover() can still change the list and the index.
struct ApiManager::State {
    ApiSettings settings;
    // Lock order: domains before index; neither is held across a request.
    mutable std::shared_mutex domains_lock;
    DomainList domains;
    mutable std::shared_mutex index_lock;
    // Position in domains of the backend in use. It is past the end when the list is empty, so
    // code that indexes with it checks the bound first.
    std::size_t index = 0;
    mutable std::shared_mutex website_urls_lock;
    std::vector<std::string> website_urls;
    mutable std::shared_mutex website_lock;
    std::optional<std::string> website;
    http::Client client;

    // Members are initialised in declaration order, so settings is already filled when make_list()
    // reads settings.domains. Declaring domains ahead of settings would read an unconstructed
    // object.
    State(ApiSettings s, http::Client c)
        : settings(std::move(s)), domains(make_list(settings.domains)), client(std::move(c)) {}
};

std::vector<std::string> builtin_api_domains() {
    return split_build_list(CORVALE_API_BASE_URLS);
}
std::vector<std::string> builtin_domain_sources() {
    return split_build_list(CORVALE_DOMAIN_SOURCE_URLS);
}

ApiSettings ApiSettings::defaults() {
    return defaults(ClientPaths::from_environment());
}

ApiSettings ApiSettings::defaults(const ClientPaths& paths) {
    ApiSettings s;
    s.domains = builtin_api_domains();
    s.source_urls = builtin_domain_sources();
    s.domain_cache_file = paths.domain_cache_file();
    return s;
}

// Success does not promise any domains: judge_source() tests for a missing or empty list itself,
// and apply_domain_config() skips one.
std::expected<ExternalDomainConfig, std::string> parse_domain_config(std::string_view text) {
    return json_decode::read_object<ExternalDomainConfig>(
        text, "struct ExternalDomainConfig", [](auto& r, auto& config) {
            r.opt_string_list("domains", config.domains)
                .opt_string_list("website_urls", config.website_urls);
        });
}

// Writes a missing list as null and an empty one as [], so the two stay distinct in the cache
// file. The ordered JSON type keeps domains ahead of website_urls.
std::string serialize_domain_config(const ExternalDomainConfig& config) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["domains"] =
        config.domains ? nlohmann::ordered_json(*config.domains) : nlohmann::ordered_json(nullptr);
    doc["website_urls"] = config.website_urls ? nlohmann::ordered_json(*config.website_urls)
                                              : nlohmann::ordered_json(nullptr);
    return json_decode::dump(doc);
}

bool is_gist_source(std::string_view url) {
    return url.find(kGistMarker) != std::string_view::npos;
}

namespace {

http::Request source_request(const std::string& url) {
    http::Request req;
    req.url = url;
    // Public static files; CDNs may move them around.
    req.follow_redirects = true;
    // GitHub's REST API turns away requests without a User-Agent.
    if (is_gist_source(url)) {
        req.headers.push_back({"User-Agent", "corvale/" CORVALE_VERSION});
        req.headers.push_back({"Accept", "application/vnd.github+json"});
    }
    return req;
}

// Turns one fetch outcome into a usable config or a reason for rejecting it. Transport errors and
// statuses outside 200 to 299 are settled before the body is parsed. A gist body is JSON wrapped
// in JSON: the config is a string at files, domains.json, content, and needs a second parse. Other
// bodies are parsed as the config directly.
std::expected<ExternalDomainConfig, std::string> judge_source(const std::string& url,
                                                              Result<http::Response> outcome) {
    if (!outcome) return std::unexpected("Fetch failed: " + outcome.error().message);
    if (outcome->status < 200 || outcome->status > 299)
        return std::unexpected("HTTP " + http::status_text(outcome->status));
    const std::string& body = outcome->body;
    if (is_gist_source(url)) {
        auto gist = json_decode::parse(body);
        if (!gist) return std::unexpected("Gist parse failed: " + gist.error());
        // Points into the parsed gist rather than copying from it, so gist must stay alive until
        // parse_domain_config() has read the string. Null after the lookups means some level was
        // missing or had the wrong type.
        const nlohmann::json* content = nullptr;
        if (gist->is_object()) {
            auto files = gist->find("files");
            if (files != gist->end() && files->is_object()) {
                auto file = files->find("domains.json");
                if (file != files->end() && file->is_object()) {
                    auto c = file->find("content");
                    if (c != file->end() && c->is_string()) content = &*c;
                }
            }
        }
        if (!content) return std::unexpected("domains.json not found in gist");
        auto config = parse_domain_config(content->get_ref<const std::string&>());
        if (!config) return std::unexpected("Gist content parse failed: " + config.error());
        // A config holding only website URLs is refused as well, so such a source cannot win in
        // race_sources().
        if (!config->domains || config->domains->empty())
            return std::unexpected("No domains in gist config");
        return config;
    }
    auto config = parse_domain_config(body);
    if (!config) return std::unexpected("Parse failed: " + config.error());
    if (!config->domains || config->domains->empty())
        return std::unexpected("No domains in config");
    return config;
}

}  // namespace

// Judges a single source by the same rules as race_sources(), but sets no timeout on the request,
// whereas the race sets source_fetch.
std::expected<ExternalDomainConfig, std::string> fetch_domain_source(const http::Client& client,
                                                                     const std::string& url) {
    return judge_source(url, client.send(source_request(url)));
}

// Needs both the Network kind and one of the listed fragments in the message. The search is
// case-sensitive, so "Connection refused" is not covered by "connect" and has its own entry.
bool is_network_error(const CoreError& error) {
    if (error.kind != CoreError::Kind::Network) return false;
    for (const char* needle :
         {"connect", "timeout", "dns", "timed out", "Connection refused", "No address"})
        if (error.message.find(needle) != std::string::npos) return true;
    return false;
}

Result<ApiManager> ApiManager::create() {
    return create(ApiSettings::defaults());
}

Result<ApiManager> ApiManager::create(ApiSettings settings) {
    auto client = http::Client::create({settings.timeouts.request, settings.ca_file});
    if (!client) return std::unexpected(CoreError::internal("Failed to create HTTP client"));
    // The settings are moved only here, after the client above has read its timeout and CA file
    // from them.
    return ApiManager(std::make_shared<State>(std::move(settings), std::move(*client)));
}

const http::Client& ApiManager::client() const {
    return state_->client;
}
const ApiSettings& ApiManager::settings() const {
    return state_->settings;
}

// Returns a copy, so the string stays valid if the list is replaced later. An index past the end
// gives an empty string.
std::string ApiManager::current_domain() const {
    std::shared_lock list(state_->domains_lock);
    std::shared_lock index(state_->index_lock);
    if (state_->index >= state_->domains.size()) return {};
    return state_->domains[state_->index]->url;
}

std::size_t ApiManager::current_index() const {
    std::shared_lock index(state_->index_lock);
    return state_->index;
}

// Credits whichever domain the index names at the time of the call. The list lock is exclusive
// although the list itself does not change, because last_success is a plain field of the entry;
// the index is only read.
void ApiManager::record_success() const {
    std::unique_lock list(state_->domains_lock);
    std::shared_lock index(state_->index_lock);
    if (state_->index >= state_->domains.size()) return;
    auto& d = *state_->domains[state_->index];
    d.last_success = Clock::now();
    d.consecutive_failures = 0;
}

std::vector<std::string> ApiManager::all_domains() const {
    std::shared_lock list(state_->domains_lock);
    std::vector<std::string> out;
    for (const auto& d : state_->domains) out.push_back(d->url);
    return out;
}

// Reports whether each domain has ever succeeded or failed since its entry was made, not when.
// Replacing the list starts this record afresh.
std::vector<DomainStatus> ApiManager::domain_status() const {
    std::shared_lock list(state_->domains_lock);
    std::vector<DomainStatus> out;
    for (const auto& d : state_->domains)
        out.push_back({d->url, d->consecutive_failures.load(), d->last_success.has_value(),
                       d->last_failure.has_value()});
    return out;
}

bool ApiManager::health_check(const std::string& base) const {
    return health_check_with(base);
}

bool ApiManager::health_check_with(const std::string& base) const {
    http::Request req;
    req.method = "HEAD";
    req.url = base + kHealthPath;
    req.timeout = state_->settings.timeouts.health_check;
    // A fresh client per check, so a pooled connection cannot vouch for a dead domain.
    auto fresh =
        http::Client::create({state_->settings.timeouts.health_check, state_->settings.ca_file});
    // If the fresh client cannot be created, the shared one makes the check instead, still with
    // the health check timeout set on the request.
    auto res = fresh ? fresh->send(req) : state_->client.send(req);
    if (!res) {
        logger->debug("Health check of {} failed: {}", base, res.error().message);
        return false;
    }
    // A 401 counts as healthy because the backend did answer and merely wants credentials. A 404
    // or a 503 counts as down.
    return (res->status >= 200 && res->status <= 299) || res->status == 401;
}

void ApiManager::log_failover_attempt(const CoreError& error) {
    logger->debug("Request failed with network error, attempting failover: {}", error.display());
}

// Counts a failure against the current domain and returns the URL to use next, which may be the
// same one. Below the threshold that takes no network traffic. At the threshold the domain is
// retested, and only if that fails are the others tried. An error means that no domain could be
// offered.
Result<std::string> ApiManager::failover() const {
    std::string current_url;
    std::size_t current = 0;
    {
        // Both locks live only in this block, so they are gone before the health check below,
        // which can take as long as its timeout. The URL is copied out because the entry may be
        // destroyed once they are released.
        std::unique_lock list(state_->domains_lock);
        std::unique_lock index(state_->index_lock);
        if (state_->index >= state_->domains.size())
            return std::unexpected(CoreError::network("All API domains are unreachable"));
        current = state_->index;
        auto& d = *state_->domains[current];
        d.last_failure = Clock::now();
        std::uint32_t n = ++d.consecutive_failures;
        logger->debug("Domain {} failed ({} consecutive failures)", d.url, n);
        // With a threshold of 3, counts 1 and 2 return here and 3 goes on to the retest. The count
        // is not capped, so 4 and above go on too.
        if (n < kFailoverThreshold) return d.url;
        current_url = d.url;
    }

    if (health_check_with(current_url)) {
        logger->info("Domain {} passed confirmation retest, not switching", current_url);
        // The index is read again because another thread may have moved it or replaced the list
        // during the retest. The entry reset and returned is the one current now.
        std::unique_lock list(state_->domains_lock);
        std::shared_lock index(state_->index_lock);
        if (state_->index >= state_->domains.size()) return current_url;
        auto& d = *state_->domains[state_->index];
        d.consecutive_failures = 0;
        d.last_success = Clock::now();
        return d.url;
    }

    if (auto url = switch_to_healthy_other()) {
        logger->info("Switched to domain: {}", *url);
        return *url;
    }
    // The index and the failure count are left as they were, so the next call is still over the
    // threshold and probes again at once.
    return std::unexpected(CoreError::network("All API domains are unreachable"));
}

// Probes the other domains one after another in list order and takes the first healthy one. With
// index 1 in a list of three, it tries 0 and then 2. The candidates are copied first so that no
// lock is held while probing; with several dead domains the wait adds up, one timeout after
// another.
std::optional<std::string> ApiManager::switch_to_healthy_other() const {
    std::vector<std::pair<std::size_t, std::string>> candidates;
    {
        std::shared_lock list(state_->domains_lock);
        std::shared_lock index(state_->index_lock);
        for (std::size_t i = 0; i < state_->domains.size(); ++i)
            if (i != state_->index) candidates.emplace_back(i, state_->domains[i]->url);
    }
    for (const auto& [i, url] : candidates) {
        if (!health_check_with(url)) continue;
        std::unique_lock list(state_->domains_lock);
        std::unique_lock index(state_->index_lock);
        // The list may have been replaced meanwhile; only switch to the entry we checked.
        if (i < state_->domains.size() && state_->domains[i]->url == url) {
            state_->index = i;
            auto& d = *state_->domains[i];
            d.last_success = Clock::now();
            d.consecutive_failures = 0;
        }
        // Returned even if the index was not moved, since this URL has just answered.
        return url;
    }
    return std::nullopt;
}

void ApiManager::apply_domain_config(const ExternalDomainConfig& config) const {
    if (config.domains && !config.domains->empty()) {
        std::vector<std::string> kept;
        for (const auto& entry : *config.domains) {
            if (entry.starts_with("https://")) {
                kept.push_back(entry);
            } else if (entry.starts_with("http://")) {
                logger->warn("Rejecting non-HTTPS domain from config: {}", entry);
            } else {
                kept.push_back("https://" + entry);
            }
        }
        if (!kept.empty()) {
            logger->info("Loaded {} domains from config: {}", kept.size(), debug_list(kept));
            std::unique_lock list(state_->domains_lock);
            // The exclusive list lock is held until the index is back at 0, so no reader can pair
            // the new list with the old index. The new entries start with no failures and no
            // timestamps.
            state_->domains = make_list(kept);
            std::unique_lock index(state_->index_lock);
            state_->index = 0;
        } else {
            logger->warn("All domains from config were rejected, keeping defaults");
        }
    }
    // Unlike domains, an empty list is accepted here and replaces the old one; probe_websites()
    // then has nothing to do.
    if (config.website_urls) {
        logger->info("Loaded {} website URLs from config", config.website_urls->size());
        std::unique_lock lock(state_->website_urls_lock);
        state_->website_urls = *config.website_urls;
    }
}

std::optional<std::string> ApiManager::website_url() const {
    std::shared_lock lock(state_->website_lock);
    return state_->website;
}

std::vector<std::string> ApiManager::website_urls() const {
    std::shared_lock lock(state_->website_urls_lock);
    return state_->website_urls;
}

// Asks the configured sources for a config and returns the one accepted, or nothing if there are
// no sources or none qualifies. If the dedicated client cannot be created, the shared one runs the
// race, with the same timeout on each request.
std::optional<ExternalDomainConfig> ApiManager::race_sources() const {
    const auto& urls = state_->settings.source_urls;
    if (urls.empty()) return std::nullopt;
    auto fetch_client =
        http::Client::create({state_->settings.timeouts.source_fetch, state_->settings.ca_file});
    std::vector<http::Request> requests;
    for (const auto& u : urls) {
        auto req = source_request(u);
        req.timeout = state_->settings.timeouts.source_fetch;
        requests.push_back(std::move(req));
    }
    std::optional<ExternalDomainConfig> winner;
    const http::Client& client = fetch_client ? *fetch_client : state_->client;
    // Requests were built in the order of urls, so i names the source in both. The callback
    // answers false for an outcome judge_source() rejects, and true once winner is set.
    client.race(requests, [&](std::size_t i, Result<http::Response> outcome) {
        auto config = judge_source(urls[i], std::move(outcome));
        if (!config) {
            logger->debug("Domain source {} dropped out: {}", i + 1, config.error());
            return false;
        }
        winner = std::move(*config);
        return true;
    });
    return winner;
}

// The order matters: applying a config resets the index to 0, which would undo a switch made by
// startup_health_check(), and probe_websites() needs the website list that the config brings.
// Failures along the way are logged rather than returned, so start-up goes on with whatever list
// is in place.
void ApiManager::initialize() const {
    bool applied = false;
    if (auto remote = race_sources()) {
        apply_domain_config(*remote);
        if (const auto& path = state_->settings.domain_cache_file) {
            std::error_code ec;
            std::filesystem::create_directories(path->parent_path(), ec);
            // Stores the config as received, before apply_domain_config() filters it; the filter
            // runs again when the cache is loaded. A failed write costs only the cache, since the
            // config is already in use. The directory error above is not checked because the write
            // then fails and is logged.
            auto written = write_file_atomic(*path, serialize_domain_config(*remote), 0666);
            if (!written) logger->warn("Failed to cache domain config: {}", written.error());
        }
        logger->info("Domain config loaded from CDN");
        applied = true;
    } else {
        std::optional<ExternalDomainConfig> cached;
        if (const auto& path = state_->settings.domain_cache_file) {
            if (auto text = read_file(*path)) {
                // A cache file that does not parse is treated like a missing one, and the built-in
                // domains stay.
                if (auto config = parse_domain_config(*text)) cached = std::move(*config);
            }
        }
        if (cached) {
            apply_domain_config(*cached);
            logger->info("Domain config loaded from cache");
            applied = true;
        } else {
            logger->info("Using hardcoded fallback domains");
        }
    }
    if (applied) logger->info("Active domains: {}", debug_list(all_domains()));

    startup_health_check();
    probe_websites();
}

// A failed probe here does not add to the domain's failure count, so failover() still starts from
// zero. If no domain answers, the index stays where it was.
void ApiManager::startup_health_check() const {
    const std::string current = current_domain();
    if (health_check_with(current)) {
        record_success();
        logger->info("Primary domain {} is healthy", current);
        return;
    }
    logger->debug("Primary domain {} unreachable, trying alternatives...", current);
    if (auto url = switch_to_healthy_other()) {
        logger->info("Switched to domain at startup: {}", *url);
        return;
    }
    // The command that needs the backend says so; this is only the start-up probe.
    logger->debug("All domains unreachable at startup");
}

void ApiManager::probe_websites() const {
    // Works on a copy, so website_urls_lock is not held during the probes.
    const auto urls = website_urls();
    if (urls.empty()) return;
    std::optional<std::string> chosen;
    for (const auto& url : urls) {
        http::Request req;
        req.method = "HEAD";
        req.url = url;
        req.timeout = state_->settings.timeouts.website_probe;
        auto res = state_->client.send(req);
        // Any status below 500 will do, even a 403 or 404, because it shows that the site can be
        // reached from here.
        if (res && res->status < 500) {
            logger->info("Accessible website URL: {}", url);
            chosen = url;
            break;
        }
    }
    // After this, a non-empty list always yields a website URL, though perhaps one that did not
    // answer. With an empty list the function has already returned and website is unchanged.
    if (!chosen) {
        logger->debug("No website URL reachable, using first as fallback");
        chosen = urls.front();
    }
    std::unique_lock lock(state_->website_lock);
    state_->website = std::move(chosen);
}

}  // namespace corvale::core
