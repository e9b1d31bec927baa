// Domain failover, health checks, domain sources and the start-up sequence, against the local
// HTTPS backend.
#include "core/src/backend/api_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/tests/backend_fixture.hpp"

namespace corvale::test {
namespace {

using core::ApiManager;
using core::CoreError;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// GoogleTest builds a new fixture object per test, so dir and domains_ start fresh, while backend
// is a reference obtained from Backend::get() and has to be reset by hand.
class ApiManagerTest : public ::testing::Test {
  protected:
    // Several tests count recorded requests or rely on domains with no special behaviour, so
    // leftovers from an earlier test would change their results.
    void SetUp() override { backend.reset(); }

    // Builds a manager whose files live under the temporary directory. With the default empty
    // sources, initialize() has no remote configuration to fetch and works from the cache or the
    // given domains.
    ApiManager make(std::vector<std::string> domains, std::vector<std::string> sources = {}) {
        auto s = test_settings(std::move(domains), dir.path);
        s.source_urls = std::move(sources);
        auto api = ApiManager::create(std::move(s));
        EXPECT_TRUE(api.has_value());
        return *api;
    }

    // Merges one domain's behaviour into domains_ and sends the whole map again. The entry for
    // that index is replaced, not merged, and other indexes keep theirs; a test that wants a clean
    // slate assigns an empty object to domains_ first.
    void domain(int index, const json& behaviour) {
        auto d = json::object();
        d[std::to_string(index)] = behaviour;
        domains_.update(d);
        backend.update({{"domains", domains_}});
    }

    // One request through the failover pattern; any HTTP answer counts as success.
    static core::Result<std::string> ping(const ApiManager& api) {
        // The callback may run more than once, with a different base after a switch. Returning the
        // base lets a test see which domain finally answered.
        return api.request_with_failover([&](const std::string& base) -> core::Result<std::string> {
            core::http::Request req;
            req.url = base + "/v2/ping";
            auto res = api.client().send(req);
            if (!res) return std::unexpected(res.error());
            return base;
        });
    }

    Backend& backend = Backend::get();
    // Holds the domain cache file, so a cached configuration lasts for one test and can be written
    // or read directly by it.
    TempDir dir;
    // Behaviours sent so far, keyed by the domain index as a decimal string, such as "0".
    json domains_ = json::object();
};

// A 401 still proves that the API is up and answering, so it counts as healthy, whereas 403, 404
// and 500 do not.
TEST_F(ApiManagerTest, HealthCheckAcceptsSuccessAnd401Only) {
    auto api = make({backend.url(0)});
    struct Case {
        json behaviour;
        bool healthy;
    } cases[] = {
        {{{"health", 200}}, true},  {{{"health", 204}}, true},  {{{"health", 401}}, true},
        {{{"health", 404}}, false}, {{{"health", 500}}, false}, {{{"health", 403}}, false},
        {{{"delay", 1.5}}, false},  // beyond the check's time limit
        {{{"drop", true}}, false},
    };
    // domains_ is cleared per case so that the behaviour under test is the whole setup for domain
    // 0.
    for (const auto& c : cases) {
        domains_ = json::object();
        domain(0, c.behaviour);
        EXPECT_EQ(api.health_check(backend.url(0)), c.healthy) << c.behaviour.dump();
    }
    EXPECT_FALSE(api.health_check(backend.refused_url()));
}

// Covers the classifier from both ends: real failures produced by the HTTP client, then hand-made
// errors that pin down which kinds and texts match.
TEST_F(ApiManagerTest, TransportFailuresAreClassifiedAsNetworkErrors) {
    auto api = make({backend.url(0)});
    // The answer comes after 1.5 s but the request below allows 300 ms, so the client's own
    // time-out is what fails.
    domain(0, {{"api_delay", 1.5}});
    core::http::Request slow;
    slow.url = backend.url(0) + "/v2/ping";
    slow.timeout = std::chrono::milliseconds(300);
    core::http::Request refused;
    refused.url = backend.refused_url() + "/v2/ping";
    core::http::Request unresolvable;
    // The .invalid top-level domain is reserved and does not resolve, which gives a name lookup
    // failure without depending on a real host.
    unresolvable.url = "https://corvale-test.invalid/v2/ping";
    unresolvable.timeout = std::chrono::milliseconds(3000);
    // The test CA is not in the system store: the certificate check fails, as a connect failure.
    auto system_store = core::http::Client::create({std::chrono::milliseconds(3000), std::nullopt});
    ASSERT_TRUE(system_store);
    // Domain 1 has no behaviour set, so it would answer normally; the certificate is the one thing
    // that can make this request fail.
    auto untrusted = system_store->send({"GET", backend.url(1) + "/v2/ping", {}, {}, {}, false});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(core::is_network_error(untrusted.error())) << untrusted.error().message;
    // Shows that the handshake failed before any HTTP request got through. It must stay ahead of
    // the loop below, whose slow request uses the same path.
    EXPECT_TRUE(backend.requests("/v2/ping").empty());

    for (const auto* req : {&slow, &refused, &unresolvable}) {
        auto res = api.client().send(*req);
        ASSERT_FALSE(res) << req->url;
        EXPECT_EQ(res.error().kind, CoreError::Kind::Network);
        EXPECT_TRUE(core::is_network_error(res.error())) << res.error().message;
        // The URL has to be part of the message, so that a log line tells which domain failed.
        EXPECT_THAT(res.error().message, ::testing::HasSubstr(req->url));
    }

    // An error counts as a network error when its kind is Network and its text matches as well.
    // "Connection refused" has no lowercase "connect" in it and still must match, while an auth
    // error reading "connect" must not.
    struct Case {
        CoreError error;
        bool network;
    } cases[] = {
        {CoreError::network("x: connect error: y"), true},
        {CoreError::network("request timeout"), true},
        {CoreError::network("dns error"), true},
        {CoreError::network("operation timed out"), true},
        {CoreError::network("Connection refused"), true},
        {CoreError::network("No address associated"), true},
        {CoreError::network("CONNECT failed"), false},  // case-sensitive
        {CoreError::network("error decoding response body: parse error"), false},
        {CoreError::auth("connect"), false},
        {CoreError::service("timed out"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::is_network_error(c.error), c.network) << c.error.message;
}

// The failure count goes up once per call, not per attempt: two calls send four requests but leave
// the count at 2. The third call reaches the threshold, and a health check then decides whether to
// switch.
TEST_F(ApiManagerTest, TwoFailuresKeepTheDomainAndTheThirdRunsTheRetest) {
    LogCapture logs;
    auto api = make({backend.url(0), backend.url(1)});
    // api_drop affects API requests but not the health check, which is what makes the retest pass
    // while calls keep failing.
    domain(0, {{"api_drop", true}});  // requests fail, health check passes

    for (int call = 1; call <= 2; ++call) {
        auto r = ping(api);
        ASSERT_FALSE(r);
        EXPECT_TRUE(core::is_network_error(r.error()));
        EXPECT_EQ(api.domain_status()[0].consecutive_failures, static_cast<unsigned>(call));
        EXPECT_TRUE(logs.has(debug, "Domain " + backend.url(0) + " failed (" +
                                        std::to_string(call) + " consecutive failures)"));
    }
    // Each call: the request and one retry on the same domain.
    EXPECT_EQ(backend.requests("/v2/ping").size(), 4u);

    // The retest passes, so the manager stays on domain 0, and the caller still gets the error
    // because requests there are still dropped.
    auto third = ping(api);
    ASSERT_FALSE(third);
    EXPECT_TRUE(
        logs.has(info, "Domain " + backend.url(0) + " passed confirmation retest, not switching"));
    EXPECT_EQ(api.current_index(), 0u);
    // Passing the retest clears the count, so counting starts again from zero.
    EXPECT_EQ(api.domain_status()[0].consecutive_failures, 0u);
    EXPECT_TRUE(logs.has_prefix(
        debug, "Request failed with network error, attempting failover: Network error: "));
}

// Domain 0 drops everything, so its retest fails too. Domain 1 is skipped for its 500, which
// leaves domain 2.
TEST_F(ApiManagerTest, ThirdFailureSwitchesToFirstHealthyOtherDomain) {
    LogCapture logs;
    auto api = make({backend.url(0), backend.url(1), backend.url(2)});
    domain(0, {{"drop", true}});
    domain(1, {{"health", 500}});

    EXPECT_FALSE(ping(api));
    EXPECT_FALSE(ping(api));
    auto r = ping(api);
    // The third call succeeds because the request is sent again on the new domain within the same
    // call; the caller does not see the switch.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, backend.url(2));
    EXPECT_EQ(api.current_index(), 2u);
    EXPECT_EQ(api.current_domain(), backend.url(2));
    EXPECT_TRUE(logs.has(info, "Switched to domain: " + backend.url(2)));
    auto status = api.domain_status();
    // The abandoned domain keeps its count of 3; switching away does not clear it.
    EXPECT_EQ(status[0].consecutive_failures, 3u);
    EXPECT_EQ(status[1].consecutive_failures, 0u);  // failed candidate left alone
    EXPECT_FALSE(status[1].has_failure);
    EXPECT_TRUE(status[2].has_success);
    // Later requests stay on the new domain.
    ASSERT_TRUE(ping(api));
    EXPECT_EQ(backend.requests("/v2/ping").back()["domain"], 2);
}

// Starts from index 1, because from index 0 a scan from the top and a scan from the next entry
// would pick the same domain.
TEST_F(ApiManagerTest, CandidateScanStartsAtTheTopOfTheList) {
    LogCapture logs;
    auto api = make({backend.url(0), backend.url(1), backend.url(2)});
    domain(0, {{"drop", true}});
    api.initialize();  // start-up check moves to index 1
    EXPECT_TRUE(logs.has(
        debug, "Primary domain " + backend.url(0) + " unreachable, trying alternatives..."));
    EXPECT_TRUE(logs.has(info, "Switched to domain at startup: " + backend.url(1)));
    ASSERT_EQ(api.current_index(), 1u);

    // Swaps the roles: domain 0 is healthy again and domain 1 is down, with domain 2 healthy as
    // the competing candidate.
    domains_ = json::object();
    domain(1, {{"drop", true}});
    // Three failed calls in a row are needed to reach the switch; the results themselves do not
    // matter here.
    for (int i = 0; i < 3; ++i) (void)ping(api);
    EXPECT_EQ(api.current_index(), 0u);  // index 0 is tried before index 2
}

// When the retest and the candidate both fail, the third call returns a summary error in place of
// the transport error, and the manager stays where it was.
TEST_F(ApiManagerTest, AllDomainsDownKeepsTheIndex) {
    auto api = make({backend.url(0), backend.url(1)});
    domain(0, {{"drop", true}});
    domain(1, {{"drop", true}});
    (void)ping(api);
    (void)ping(api);
    auto r = ping(api);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::network("All API domains are unreachable"));
    EXPECT_EQ(r.error().display(), "Network error: All API domains are unreachable");
    EXPECT_EQ(api.current_index(), 0u);
    EXPECT_EQ(api.domain_status()[0].consecutive_failures, 3u);
}

// The count runs 1, 2, 0, 1, 2. That is four failures in total but never three in a row, so no
// retest may start.
TEST_F(ApiManagerTest, SuccessInBetweenResetsTheCount) {
    LogCapture logs;
    auto api = make({backend.url(0), backend.url(1)});
    for (bool down : {true, true, false, true, true}) {
        domains_ = json::object();
        domain(0, {{"api_drop", down}});
        EXPECT_EQ(ping(api).has_value(), !down);
    }
    EXPECT_EQ(api.domain_status()[0].consecutive_failures, 2u);
    // Searches all captured records for the word, so a retest is caught whether it passed or
    // failed.
    for (const auto& r : logs.records())
        EXPECT_THAT(r.text, ::testing::Not(::testing::HasSubstr("retest"))) << r.text;
}

// A decoding error means the server did answer, so for failover the domain counts as reached: its
// earlier failure is cleared and the callback runs once.
TEST_F(ApiManagerTest, NonNetworkErrorMarksSuccessWithoutRetry) {
    auto api = make({backend.url(0)});
    domain(0, {{"api_drop", true}});
    (void)ping(api);
    // Sets up a count of 1; without it, the final check for 0 would hold even if nothing had been
    // reset.
    ASSERT_EQ(api.domain_status()[0].consecutive_failures, 1u);
    domains_ = json::object();
    domain(0, json::object());
    int calls = 0;
    auto r = api.request_with_failover([&](const std::string&) -> core::Result<int> {
        ++calls;
        return std::unexpected(core::http::decode_error("parse error at line 1"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(api.domain_status()[0].consecutive_failures, 0u);
}

// Unknown keys such as "extra" are dropped and an absent list is written as null, so serialising
// does not always give back the text that was parsed.
TEST(DomainConfigTest, ParseAndSerialize) {
    auto c = core::parse_domain_config(R"({"domains":["a","b"],"extra":1})");
    ASSERT_TRUE(c);
    EXPECT_EQ(core::serialize_domain_config(*c), R"({"domains":["a","b"],"website_urls":null})");
    EXPECT_EQ(core::serialize_domain_config({}), R"({"domains":null,"website_urls":null})");
    // In order: empty text, a root that is not an object, a string for the list, a number inside
    // the list, and text after a complete object.
    for (const char* bad :
         {"", "[]", R"({"domains":"a"})", R"({"domains":[1]})", R"({"domains":[]} x)"})
        EXPECT_FALSE(core::parse_domain_config(bad)) << bad;
    EXPECT_TRUE(core::is_gist_source("https://api.github.com/gists/abc"));
    EXPECT_FALSE(core::is_gist_source("https://cdn.jsdelivr.net/gh/x/domains.json"));
}

TEST_F(ApiManagerTest, ApplyNormalisesAndRejectsPlainHttp) {
    LogCapture logs;
    auto api = make({backend.url(0)});
    api.apply_domain_config(
        {std::vector<std::string>{"api.example.net", "https://b.example", "http://c.example"},
         std::vector<std::string>{}});
    EXPECT_EQ(api.all_domains(),
              (std::vector<std::string>{"https://api.example.net", "https://b.example"}));
    EXPECT_TRUE(logs.has(warn, "Rejecting non-HTTPS domain from config: http://c.example"));
    EXPECT_TRUE(logs.has(
        info, R"(Loaded 2 domains from config: ["https://api.example.net", "https://b.example"])"));
    EXPECT_TRUE(logs.has(info, "Loaded 0 website URLs from config"));
    EXPECT_TRUE(api.website_urls().empty());

    // With no usable entry the list in force stays, here the two domains from the first call and
    // not the one given to make().
    api.apply_domain_config({std::vector<std::string>{"http://only.example"}, std::nullopt});
    EXPECT_TRUE(logs.has(warn, "All domains from config were rejected, keeping defaults"));
    EXPECT_EQ(api.all_domains().size(), 2u);
}

// Runs one source fetch per way of failing. The texts differ by stage: transport, HTTP status,
// outer JSON, gist lookup, inner JSON, empty domain list.
TEST_F(ApiManagerTest, SourceFailureTexts) {
    auto api = make({backend.url(0)});
    // A gist carries the file as a JSON string inside JSON, hence the escaped quotes; the
    // configuration appears only after a second parse.
    const std::string gist = R"({"files":{"domains.json":{"content":"{\"domains\":[\"x\"]}"}}})";
    backend.update(
        {{"files",
          {{"/ok/domains.json", {{"body", R"({"domains":["a"]})"}}},
           {"/404/domains.json", {{"status", 404}, {"body", "{}"}}},
           {"/junk/domains.json", {{"body", "<html>"}}},
           {"/empty/domains.json", {{"body", R"({"domains":[]})"}}},
           {"/api.github.com/gists/ok", {{"body", gist}}},
           {"/api.github.com/gists/junk", {{"body", "nope"}}},
           {"/api.github.com/gists/nofile", {{"body", R"({"files":{}})"}}},
           {"/api.github.com/gists/badcontent",
            {{"body", R"({"files":{"domains.json":{"content":"{"}}})"}}},
           {"/api.github.com/gists/nodomains",
            {{"body", R"({"files":{"domains.json":{"content":"{\"domains\":null}"}}})"}}}}}});
    struct Case {
        std::string path;
        std::string expect;  // prefix of the failure, empty for success
    } cases[] = {
        {"/ok/domains.json", ""},
        {"/404/domains.json", "HTTP 404 Not Found"},
        {"/junk/domains.json", "Parse failed: "},
        {"/empty/domains.json", "No domains in config"},
        {"/api.github.com/gists/ok", ""},
        {"/api.github.com/gists/junk", "Gist parse failed: "},
        {"/api.github.com/gists/nofile", "domains.json not found in gist"},
        {"/api.github.com/gists/badcontent", "Gist content parse failed: "},
        {"/api.github.com/gists/nodomains", "No domains in gist config"},
    };
    // The gist cases are served by the local backend under a path containing
    // api.github.com/gists/, and are still handled as gists, so detection cannot depend on the
    // host alone.
    for (const auto& c : cases) {
        auto r = core::fetch_domain_source(api.client(), backend.url(0) + c.path);
        if (c.expect.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error();
        } else {
            // ASSERT stops here on an unexpected success, because reading error() from a result
            // that holds a value is undefined.
            ASSERT_FALSE(r) << c.path;
            EXPECT_TRUE(r.error().starts_with(c.expect)) << c.path << ": " << r.error();
        }
    }
    auto refused = core::fetch_domain_source(api.client(), backend.refused_url() + "/domains.json");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Fetch failed: ")) << refused.error();
    // GitHub's API wants a User-Agent; the other sources get none.
    auto gist_req = backend.requests("/api.github.com/gists/ok");
    // Exactly one request also shows that a successful fetch is not repeated.
    ASSERT_EQ(gist_req.size(), 1u);
    EXPECT_FALSE(gist_req[0]["user_agent"].is_null());
    EXPECT_TRUE(backend.requests("/ok/domains.json")[0]["user_agent"].is_null());
}

TEST_F(ApiManagerTest, SourcesFollowHttpsRedirectsOnly) {
    auto api = make({backend.url(0)});
    const std::string http_target =
        "http://127.0.0.1:" + backend.url(1).substr(backend.url(1).rfind(':') + 1);
    backend.update(
        {{"files",
          {{"/moved/domains.json",
            {{"status", 302}, {"headers", {{"Location", backend.url(1) + "/real/domains.json"}}}}},
           {"/real/domains.json", {{"body", R"({"domains":["a.example"]})"}}},
           {"/downgrade/domains.json",
            {{"status", 302}, {"headers", {{"Location", http_target + "/real/domains.json"}}}}}}}});
    auto moved = core::fetch_domain_source(api.client(), backend.url(0) + "/moved/domains.json");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->domains, std::vector<std::string>{"a.example"});
    auto downgrade =
        core::fetch_domain_source(api.client(), backend.url(0) + "/downgrade/domains.json");
    // Both redirects lead to the same port and path, so the scheme is what separates them. The
    // refusal shows up as a failed fetch and not as an HTTP 302 status.
    ASSERT_FALSE(downgrade);
    EXPECT_TRUE(downgrade.error().starts_with("Fetch failed: ")) << downgrade.error();
}

// Three sources compete: one valid but 4 s late, one valid at once, and one that answers with
// junk. A quick failure must not win, and the late source must not hold up start-up.
TEST_F(ApiManagerTest, FastestUsableSourceWinsAndIsCached) {
    LogCapture logs;
    backend.update(
        {{"files",
          {{"/cdn/domains.json", {{"delay", 4}, {"body", R"({"domains":["slow.example"]})"}}},
           {"/gh/domains.json",
            {{"body", R"({"domains":[")" + backend.url(1) + R"(","http://x"],"website_urls":[")" +
                          backend.url(3) + R"(/site"]})"}}},
           {"/api.github.com/gists/1", {{"body", "not json"}}},
           {"/site", {{"status", 404}}}}}});
    auto s = test_settings({backend.url(0)}, dir.path);
    // Set above the 4 s delay so that the slow source stays a valid competitor and is not dropped
    // for timing out.
    s.timeouts.source_fetch = std::chrono::seconds(5);
    s.source_urls = {backend.url(0) + "/cdn/domains.json", backend.url(0) + "/gh/domains.json",
                     backend.url(0) + "/api.github.com/gists/1"};
    auto api = *ApiManager::create(s);
    auto start = std::chrono::steady_clock::now();
    api.initialize();
    auto elapsed = std::chrono::steady_clock::now() - start;
    // 3 s lies below the 4 s delay, so waiting for the slow source would fail this check.
    EXPECT_LT(elapsed, std::chrono::seconds(3));  // did not wait for the slow source
    EXPECT_EQ(api.all_domains(), std::vector<std::string>{backend.url(1)});
    EXPECT_TRUE(logs.has(info, "Domain config loaded from CDN"));
    EXPECT_TRUE(logs.has(info, "Active domains: [\"" + backend.url(1) + "\"]"));
    EXPECT_TRUE(logs.has(info, "Primary domain " + backend.url(1) + " is healthy"));
    // Cached exactly as received, before normalisation.
    EXPECT_EQ(read_file(dir.path / "com.corvale.app/domain_config.json"),
              R"({"domains":[")" + backend.url(1) + R"(","http://x"],"website_urls":[")" +
                  backend.url(3) + R"(/site"]})");
    EXPECT_EQ(api.website_url(), backend.url(3) + "/site");  // 404 is below 500
    EXPECT_TRUE(logs.has(info, "Accessible website URL: " + backend.url(3) + "/site"));
}

// A 500 status and an empty domain list both count as failures, so the race goes on until the gist
// delivers a usable list.
TEST_F(ApiManagerTest, GistWinsWhenTheOthersFail) {
    // In a raw string the backslashes stay as typed, so the quotes are still escaped when this
    // text is placed inside the gist's "content" value.
    const std::string content = R"({\"domains\":[\")" + backend.url(2) + R"(\"]})";
    backend.update(
        {{"files",
          {{"/cdn/domains.json", {{"status", 500}}},
           {"/gh/domains.json", {{"body", R"({"domains":[]})"}}},
           {"/api.github.com/gists/1",
            {{"body", R"({"files":{"domains.json":{"content":")" + content + "\"}}}"}}}}}});
    auto api = make({backend.url(0)},
                    {backend.url(0) + "/cdn/domains.json", backend.url(0) + "/gh/domains.json",
                     backend.url(0) + "/api.github.com/gists/1"});
    api.initialize();
    EXPECT_EQ(api.all_domains(), std::vector<std::string>{backend.url(2)});
}

// Start-up falls back in order: sources, then the cache file, then the domains from the settings.
// Using domain 4 in the cache and domain 0 in the settings shows which one was used.
TEST_F(ApiManagerTest, CacheThenBuiltInsWhenEverySourceFails) {
    const std::vector<std::string> sources = {backend.refused_url() + "/domains.json",
                                              backend.url(0) + "/missing/domains.json"};
    auto cache = dir.path / "com.corvale.app/domain_config.json";
    {
        LogCapture logs;
        write_file(cache, R"({"domains":[")" + backend.url(4) + R"("],"website_urls":null})");
        auto api = make({backend.url(0)}, sources);
        api.initialize();
        EXPECT_EQ(api.all_domains(), std::vector<std::string>{backend.url(4)});
        EXPECT_TRUE(logs.has(info, "Domain config loaded from cache"));
    }
    // A truncated object, a wrong type and an empty file are treated like a missing cache, and
    // start-up carries on.
    for (const char* corrupt : {"{", R"({"domains":7})", ""}) {
        LogCapture logs;
        write_file(cache, corrupt);
        auto api = make({backend.url(0)}, sources);
        api.initialize();
        EXPECT_EQ(api.all_domains(), std::vector<std::string>{backend.url(0)}) << corrupt;
        EXPECT_TRUE(logs.has(info, "Using hardcoded fallback domains"));
        // That log line belongs to an applied configuration; the fallback leaves the list as it
        // was.
        EXPECT_FALSE(logs.has_prefix(info, "Active domains"));
    }
}

// Start-up has no error to return even if nothing is reachable: the index stays at 0 and the first
// website is kept as a last resort.
TEST_F(ApiManagerTest, StartupWithEveryDomainDownAndNoReachableWebsite) {
    LogCapture logs;
    auto api = make({backend.refused_url(), backend.url(1)});
    domain(1, {{"health", 503}});
    backend.update({{"files", {{"/a", {{"status", 503}}}}}});
    // A null domain list leaves the domains alone, so this call sets just the two websites, one
    // answering 503 and one refusing connections.
    api.apply_domain_config(
        {std::nullopt, std::vector<std::string>{backend.url(1) + "/a", backend.refused_url()}});
    api.initialize();
    EXPECT_TRUE(logs.has(debug, "All domains unreachable at startup"));
    EXPECT_EQ(api.current_index(), 0u);
    // The website list survives a start-up without configuration; none answers below 500.
    EXPECT_TRUE(logs.has(debug, "No website URL reachable, using first as fallback"));
    EXPECT_EQ(api.website_url(), backend.url(1) + "/a");
}

TEST_F(ApiManagerTest, CacheWriteFailureIsOnlyAWarning) {
    LogCapture logs;
    backend.update(
        {{"files",
          {{"/d/domains.json", {{"body", R"({"domains":[")" + backend.url(0) + R"("]})"}}}}}});
    auto s = test_settings({backend.url(0)}, dir.path);
    write_file(dir.path / "blocker", "x");  // a file where the directory should be
    // A path below a regular file cannot be created by any user, root included, which a permission
    // bit would not guarantee.
    s.domain_cache_file = dir.path / "blocker" / "domain_config.json";
    s.source_urls = {backend.url(0) + "/d/domains.json"};
    auto api = ApiManager::create(s);
    ASSERT_TRUE(api);
    api->initialize();
    EXPECT_TRUE(logs.has_prefix(warn, "Failed to cache domain config: "));
    // The fetched configuration is still used; what is lost is the copy for a later start.
    EXPECT_TRUE(logs.has(info, "Domain config loaded from CDN"));
}

TEST(UserConfigDirTest, FollowsXdgWhenAbsolute) {
    // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
    // The environment belongs to the whole process, so it has to be put back for later tests.
    auto saved_xdg = std::getenv("XDG_CONFIG_HOME")
                         ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                         : std::nullopt;
    auto saved_home =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    // These checks use EXPECT and not ASSERT, so a failure still reaches the restore code at the
    // end.
    EXPECT_EQ(core::user_config_dir(), std::filesystem::path("/xdg"));
    ::setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
    // The XDG rules say that relative paths are to be ignored, so the result falls back to .config
    // under HOME.
    EXPECT_EQ(core::user_config_dir(), std::filesystem::path("/home/tester/.config"));
    EXPECT_EQ(core::ClientPaths{core::user_config_dir()}.domain_cache_file(),
              std::filesystem::path("/home/tester/.config/com.corvale.app/domain_config.json"));
    // A variable that was unset is removed again, since an empty value is not the same as no
    // value.
    if (saved_xdg)
        ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (saved_home)
        ::setenv("HOME", saved_home->c_str(), 1);
    else
        ::unsetenv("HOME");
}

// The list sizes and the gist's position are fixed here, so a change to the built-in lists needs a
// matching change in this test.
TEST(BuildSettingsTest, BuiltInListsAreHttps) {
    auto domains = core::builtin_api_domains();
    auto sources = core::builtin_domain_sources();
    EXPECT_EQ(domains.size(), 4u);
    EXPECT_EQ(sources.size(), 3u);
    // Request paths are appended as base + "/v2/ping", so a trailing slash in a domain would
    // produce a double slash.
    for (const auto& u : domains) EXPECT_TRUE(u.starts_with("https://") && !u.ends_with("/")) << u;
    for (const auto& u : sources) EXPECT_TRUE(u.starts_with("https://")) << u;
    // at(2) throws if the list is shorter than three, so a missing entry fails the test instead of
    // reading past the end.
    EXPECT_TRUE(core::is_gist_source(sources.at(2)));
}

}  // namespace
}  // namespace corvale::test
