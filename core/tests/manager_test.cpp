// Server catalog and tunnel configuration retrieval with token renewal and the offline caches.
#include "core/src/catalog/manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/tests/backend_fixture.hpp"

namespace corvale::test {
namespace {

using core::CoreError;
using core::TunnelProtocol;
using core::VpnManager;
using spdlog::level::info;
using spdlog::level::warn;

// Premium, as the catalog holds premium servers, whose configurations the backend gives only to
// premium accounts.
const json kAccount = {{"password", "pw"}, {"subscription", {{"premium", true}}}};

// The three entries steer the tests to different routes: fr-1 is premium, de-1 has neither a
// premium mark nor an address and is served by the free route, and the last id holds a slash and a
// space to exercise path encoding.
const json kServers = json::array({
    {{"id", "fr-1"},
     {"country", "France"},
     {"city", "Paris"},
     {"ip", "10.0.0.1"},
     {"wg", true},
     {"premium", true}},
    {{"id", "de-1"},
     {"country", "Germany"},
     {"city", "Berlin"},
     {"ss", true},
     {"shadowsocks", true}},
    {{"id", "odd/id 1"}, {"country", "Peru"}, {"premium", true}, {"wg", true}},
});

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend.reset({{"accounts", {{"u@example.com", kAccount}}},
                       {"servers", kServers},
                       {"configs",
                        {{"wg/fr-1", {{"conf_file", "[Interface] fr"}}},
                         {"ss/de-1", {{"ss_url", "ss://free"}}},
                         {"wg/odd/id 1", {{"conf_file", "[Interface] odd"}}}}}});
    }

    // Without arguments the manager talks to the first fake domain. The sleep does nothing, so
    // retries run through at once although the log still names their pauses.
    VpnManager make(std::vector<std::string> domains = {}) {
        if (domains.empty()) domains = {backend.url(0)};
        auto api = core::ApiManager::create(test_settings(domains, dir.path));
        core::VpnManagerOptions options;
        options.paths = core::ClientPaths{dir.path};
        options.retry.sleep = [](std::chrono::milliseconds) {};
        return VpnManager(*api, options);
    }

    // Login returns the token pair, and saving it to the manager's store is a separate step that
    // its later calls depend on. A failed ASSERT in here leaves this helper, not the calling test.
    void log_in(const VpnManager& m) {
        core::AuthClient auth(m.api(), m.tokens());
        auto r = auth.login("u@example.com", "pw");
        ASSERT_TRUE(r && r->access_token);
        ASSERT_TRUE(m.tokens().save({*r->access_token, *r->refresh_token}));
    }

    // Queues answers for one route, written as method and path. The tests count on one being used
    // up per request, with the normal answer returning afterwards unless an entry is sticky.
    void script(const std::string& route, json responses) {
        backend.update({{"script", {{route, responses}}}});
    }
    // Drops connections instead of answering with a status, because the caches are consulted for
    // transport failures and not for replies. It covers domain 0, the one make() uses by default.
    void all_down() { backend.update({{"domains", {{"0", {{"drop", true}}}}}}); }

    Backend& backend = Backend::get();
    TempDir dir;
};

TEST_F(ManagerTest, FetchServersCachesTheList) {
    auto m = make();
    EXPECT_EQ(m.fetch_servers().error(), CoreError::auth("Not logged in"));
    log_in(m);
    auto list = m.fetch_servers();
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->at(0).ip, "10.0.0.1");
    // Fetching writes the cache as a side effect, and reading the file back has to give the same
    // list.
    EXPECT_EQ(core::parse_server_array(read_file(dir.path / "com.corvale.app/servers_cache.json")),
              *list);
    auto req = backend.requests("/v2/certificates/available-servers").back();
    EXPECT_EQ(req["auth"], "Bearer " + m.tokens().load()->access_token);

    // The list may also come in this second shape, and the same three servers have to be read from
    // it.
    backend.update({{"servers_shape", "bare"}});
    EXPECT_EQ(m.fetch_servers()->size(), 3u);
}

TEST_F(ManagerTest, ExpiredTokenIsRenewedUnderTheLock) {
    LogCapture logs;
    auto m = make();
    log_in(m);
    backend.control("expire_access");
    auto list = m.fetch_servers();
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_TRUE(logs.has(info, "Server fetch got 401, refreshing token..."));
    EXPECT_EQ(backend.requests("/v2/mobile/auth/token/refresh").size(), 1u);

    // Two callers hit the expiry together; the second renews with the pair the first stored.
    script("GET /v2/certificates/available-servers",
           json::array({{{"status", 401}, {"delay", 0.2}}, {{"status", 401}, {"delay", 0.2}}}));
    // Each slot starts as an error, so a thread that never stored its result would fail the check
    // below. The threads write to different elements and need no lock between them.
    std::vector<core::Result<std::vector<core::Server>>> results(
        2, std::unexpected(CoreError::internal("unset")));
    std::thread a([&] { results[0] = m.fetch_servers(); });
    std::thread b([&] { results[1] = m.fetch_servers(); });
    a.join();
    b.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().display();
    // One renewal from the first half plus one from each thread: the second caller renews again
    // instead of taking over the access token the first one got.
    EXPECT_EQ(backend.requests("/v2/mobile/auth/token/refresh").size(), 3u);
}

TEST_F(ManagerTest, SecondPassReadsA401BodyAsAList) {
    auto m = make();
    log_in(m);
    // The first 401 starts a renewal. The answer to the repeated request is then parsed whatever
    // its status, so the error speaks of parsing and not of the login.
    script("GET /v2/certificates/available-servers",
           json::array({{{"status", 401}, {"body", "{}"}},
                        {{"status", 401}, {"body", R"({"error":"no"})"}}}));
    auto r = m.fetch_servers();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to parse servers: ")) << r.error().message;

    // A failed renewal is the result.
    backend.control("reset", {{"servers", kServers}});
    // The reset backend has no accounts, so the stored pair is refused both for the request and
    // for the renewal.
    auto stale = m.fetch_servers();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), CoreError::auth("Failed to refresh token"));
}

TEST_F(ManagerTest, FindServerFallsBackToTheCacheOnlyForTransportFailures) {
    LogCapture logs;
    auto m = make();
    log_in(m);
    ASSERT_TRUE(m.fetch_servers());
    // Unlike select_server, which ignores case, this lookup needs the id as it is written.
    EXPECT_EQ(m.find_server("FR-1").error(),
              CoreError::vpn("Server not found"));  // exact match only

    all_down();
    // Served from the file that the successful fetch at the start of the test left behind.
    auto cached = m.find_server("de-1");
    ASSERT_TRUE(cached) << cached.error().display();
    EXPECT_EQ(cached->city, "Berlin");
    EXPECT_TRUE(
        logs.has_prefix(warn, "Server list fetch failed (network), trying cache: Network error: "));

    // Without a cache file the original network error comes back, not one about the cache.
    std::filesystem::remove(dir.path / "com.corvale.app/servers_cache.json");
    auto none = m.find_server("de-1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, CoreError::Kind::Network);

    backend.update({{"domains", json::object()}});
    script("GET /v2/certificates/available-servers",
           json::array({{{"status", 200}, {"body", "garbage"}}}));
    // An empty but valid cache tells the two paths apart: falling back to it would end in "Server
    // not found", not in a parse error.
    write_file(dir.path / "com.corvale.app/servers_cache.json", core::serialize_servers({}));
    auto bad = m.find_server("de-1");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("Failed to parse servers: "));  // no cache fallback
}

TEST_F(ManagerTest, PremiumConfigWithCacheFallbacks) {
    LogCapture logs;
    auto m = make();
    EXPECT_EQ(m.prepare_connect("fr-1", TunnelProtocol::WireGuard).error(),
              CoreError::auth("Not logged in"));
    log_in(m);
    auto got = m.prepare_connect("fr-1", TunnelProtocol::WireGuard);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->server.id, "fr-1");
    EXPECT_EQ(got->config.conf_file, "[Interface] fr");
    EXPECT_TRUE(std::filesystem::exists(dir.path / "com.corvale.app/cert_cache/wg_fr-1.json"));
    EXPECT_EQ(m.prepare_connect("nope", TunnelProtocol::WireGuard).error(),
              CoreError::vpn("Server not found"));

    auto fr = *m.find_server("fr-1");
    // Backend answers but does not know the configuration: no cache.
    auto missing = m.fetch_config(fr, TunnelProtocol::OpenVpn);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              CoreError::vpn("Failed to fetch VPN config (status: 404 Not Found)"));
    // On a free plan the backend answers 404 for a premium server: the cached copy stays unused.
    backend.update({{"accounts", {{"u@example.com", {{"password", "pw"}}}}}});
    auto free_plan = m.fetch_config(fr, TunnelProtocol::WireGuard);
    ASSERT_FALSE(free_plan);
    EXPECT_EQ(free_plan.error(),
              CoreError::vpn("Failed to fetch VPN config (status: 404 Not Found)"));
    backend.update({{"accounts", {{"u@example.com", kAccount}}}});

    // Backend down: the cached copy, after the warning.
    all_down();
    auto offline = m.fetch_config(fr, TunnelProtocol::WireGuard);
    ASSERT_TRUE(offline) << offline.error().display();
    EXPECT_EQ(offline->conf_file, "[Interface] fr");
    EXPECT_TRUE(
        logs.has_prefix(warn, "Config fetch failed (network), trying cache: Network error: "));
    auto nothing = m.fetch_config(fr, TunnelProtocol::Xray);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, CoreError::Kind::Network);
}

TEST_F(ManagerTest, PremiumConfigRenewalPaths) {
    LogCapture logs;
    auto m = make();
    log_in(m);
    auto fr = *m.find_server("fr-1");
    ASSERT_TRUE(m.fetch_config(fr, TunnelProtocol::WireGuard));

    // 401, renewal works, retried with the new token.
    backend.control("expire_access");
    auto renewed = m.fetch_config(fr, TunnelProtocol::WireGuard);
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_TRUE(logs.has(info, "VPN config fetch got 401, refreshing token..."));
    EXPECT_EQ(backend.requests("/v2/certificates/mobile/wg/fr-1").back()["auth"],
              "Bearer " + m.tokens().load()->access_token);

    // 401, renewal cannot reach the backend: the cache.
    backend.control("expire_access");
    script("POST /v2/mobile/auth/token/refresh", json::array({{{"drop", true}, {"sticky", true}}}));
    auto cached = m.fetch_config(fr, TunnelProtocol::WireGuard);
    ASSERT_TRUE(cached) << cached.error().display();
    EXPECT_TRUE(
        logs.has_prefix(warn, "Token refresh failed (network), trying cache: Network error: "));
    EXPECT_TRUE(logs.has(info, "Using cached config (token refresh failed)"));
    EXPECT_TRUE(logs.has(info, "Token refresh retry 3 after 2s"));  // all three attempts ran

    auto uncached = m.fetch_config(fr, TunnelProtocol::OpenVpn);
    ASSERT_FALSE(uncached);
    EXPECT_EQ(uncached.error(),
              CoreError::vpn("Backend unreachable and no cached config available"));

    // 401 twice: the second request's error, the cache is not consulted.
    backend.update({{"script",
                     {{"GET /v2/certificates/mobile/wg/fr-1",
                       json::array({{{"status", 401}}, {{"status", 401}}})}}}});
    backend.control("update", {{"accounts", {{"u@example.com", kAccount}}}});
    core::AuthClient auth(m.api(), m.tokens());
    auto fresh = auth.login("u@example.com", "pw");
    ASSERT_TRUE(m.tokens().save({*fresh->access_token, *fresh->refresh_token}));
    auto twice = m.fetch_config(fr, TunnelProtocol::WireGuard);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), CoreError::auth("Token expired"));
}

TEST_F(ManagerTest, FreeConfigUsesItsOwnPathAndTheCache) {
    LogCapture logs;
    auto m = make();
    log_in(m);
    auto de = *m.find_server("de-1");
    auto got = m.fetch_config(de, TunnelProtocol::Shadowsocks);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->ss_url, "ss://free");
    // The free route has its own path segment, and the next checks show that one request went
    // there without an authorization header.
    auto req = backend.requests("/v2/certificates/mobile/free/ss/de-1");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_TRUE(req[0]["auth"].is_null());
    // The cache file spells the protocol out as "shadowsocks", while the request path shortens it
    // to "ss".
    EXPECT_TRUE(
        std::filesystem::exists(dir.path / "com.corvale.app/cert_cache/shadowsocks_de-1.json"));

    // Status 200 with broken JSON: the backend was reached, so the parse error is returned
    // although a good copy lies in the cache.
    script("GET /v2/certificates/mobile/free/ss/de-1",
           json::array({{{"status", 200}, {"body", "{oops"}}}));
    auto bad = m.fetch_config(de, TunnelProtocol::Shadowsocks);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().message.starts_with("Failed to parse VPN config: "));  // not a cache case

    auto missing = m.fetch_config(de, TunnelProtocol::Xray);
    EXPECT_EQ(missing.error(),
              CoreError::vpn("Failed to fetch free VPN config (status: 404 Not Found)"));

    all_down();
    // The good copy is still there, so the unreadable answer above did not overwrite it.
    auto offline = m.fetch_config(de, TunnelProtocol::Shadowsocks);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->ss_url, "ss://free");
    EXPECT_TRUE(
        logs.has_prefix(warn, "Free config fetch failed (network), trying cache: Network error: "));
}

TEST_F(ManagerTest, ServerIdIsOneEncodedPathSegment) {
    auto m = make();
    log_in(m);
    auto odd = m.find_server("odd/id 1");
    ASSERT_TRUE(odd);
    auto got = m.fetch_config(*odd, TunnelProtocol::WireGuard);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->conf_file, "[Interface] odd");
    // The slash becomes %2F and the space %20. An unencoded slash would split the id into two path
    // segments and ask for something else.
    EXPECT_EQ(backend.requests("/v2/certificates/mobile/wg/odd%2Fid%201").size(), 1u);

    core::Server sneaky = *odd;
    sneaky.id = "../../auth/logout";
    (void)m.fetch_config(sneaky, TunnelProtocol::WireGuard);
    EXPECT_TRUE(backend.requests("/v2/mobile/auth/logout").empty());
}

TEST_F(ManagerTest, ApiAddressesToBypass) {
    LogCapture logs;
    auto m =
        make({"https://localhost/", "https://127.0.0.1//", "ftp://localhost", "http://127.0.0.1"});
    EXPECT_EQ(m.api_bypass_addresses(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(logs.has(info, "Resolved localhost -> 127.0.0.1"));
    EXPECT_EQ(logs.count("Resolved 127.0.0.1 -> 127.0.0.1"), 0u);  // already listed
    EXPECT_TRUE(
        make({backend.url(0)}).api_bypass_addresses().empty());  // "host:port" does not resolve
}

TEST_F(ManagerTest, ConnectionMemoryIsSharedByCopies) {
    auto m = make();
    auto copy = m;
    core::Server s;
    s.id = "x";
    // Written through the copy and read through the original: both have to refer to one shared
    // state, or the original would still hold nothing.
    copy.set_current_server(s);
    copy.set_current_protocol(TunnelProtocol::Xray);
    copy.set_current_port(443);
    EXPECT_EQ(m.current_server()->id, "x");
    EXPECT_EQ(m.current_protocol(), TunnelProtocol::Xray);
    EXPECT_EQ(m.current_port(), 443);
}

}  // namespace
}  // namespace corvale::test
