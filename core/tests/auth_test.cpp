// Login, two-factor verification, token renewal and storage, account data.
#include "core/src/backend/auth.hpp"

#include <gtest/gtest.h>

#include "core/tests/backend_fixture.hpp"

namespace corvale::test {
namespace {

using core::AuthClient;
using core::AuthTokens;
using core::CoreError;
using core::TokenStore;
using spdlog::level::info;
using spdlog::level::warn;

// The backend process is shared by all tests of the program, while each test has its own temporary
// directory. A test therefore starts from known accounts and without stored tokens, whatever ran
// before it.
class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The three accounts differ in what a login leads to: plain gets tokens at once, tfa has a
        // code and so has to verify it first, and premium carries the account and subscription
        // records that fetch_account reads.
        backend.reset(
            {{"accounts",
              {{"plain@example.com", {{"password", "pw"}}},
               {"tfa@example.com", {{"password", "pw"}, {"code", "123456"}}},
               {"premium@example.com",
                {{"password", "pw"},
                 {"account",
                  {{"email", "premium@example.com"}, {"firstname", "Ada"}, {"lastname", "L"}}},
                 {"subscription", {{"premium", true}, {"expiration", "2027-01-01"}}}}}}}});
    }

    // Without arguments the client talks to listener 0. All clients of one test keep their tokens
    // under the same directory, so a second client finds what the first one saved.
    AuthClient client(std::vector<std::string> domains = {}) {
        if (domains.empty()) domains = {Backend::get().url(0)};
        auto api = core::ApiManager::create(test_settings(domains, dir.path));
        core::RetryPolicy retry;
        // Delays are recorded instead of slept, so the backoff tests run at once and can compare
        // exact durations. The callback captures the fixture, so a client must not outlive its
        // test.
        retry.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
        return AuthClient(*api, TokenStore(dir.path), retry);
    }

    // Logs in and saves the tokens explicitly, which the calls that read the store, such as
    // fetch_account, depend on. It expects both tokens, so it suits only accounts without a second
    // factor.
    AuthTokens login(const AuthClient& auth, const std::string& email) {
        auto r = auth.login(email, "pw");
        EXPECT_TRUE(r && r->access_token && r->refresh_token);
        AuthTokens t{*r->access_token, *r->refresh_token};
        EXPECT_TRUE(auth.store().save(t));
        return t;
    }

    // Sets the replies for one route, written as method and path. Each body is passed as raw text,
    // not as a JSON value, so that a test can also send malformed bodies.
    void script(const std::string& route, json responses) {
        backend.update({{"script", {{route, responses}}}});
    }

    Backend& backend = Backend::get();
    TempDir dir;
    // Delays asked for by the retry policy, in order; it stays empty when nothing was retried.
    std::vector<std::chrono::milliseconds> slept;
};

TEST_F(AuthTest, LoginWithAndWithoutTwoFactor) {
    auto auth = client();
    auto plain = auth.login("plain@example.com", "pw");
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(plain->access_token && plain->refresh_token);
    EXPECT_FALSE(plain->needs_2fa());
    // The body is compared as text, so the order of the fields counts too. A login must not carry
    // an authorization header, hence the null.
    auto sent = backend.requests("/v2/mobile/auth/login").at(0);
    EXPECT_EQ(sent["body"], R"({"email":"plain@example.com","password":"pw"})");
    EXPECT_EQ(sent["content_type"], "application/json");
    EXPECT_TRUE(sent["auth"].is_null());

    // A correct password alone gives this account no tokens. That is a successful result with
    // needs_2fa set, not an error.
    auto pending = auth.login("tfa@example.com", "pw");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->needs_2fa());
    EXPECT_FALSE(pending->access_token);
    EXPECT_EQ(pending->attempts_remaining, 5);
    EXPECT_EQ(pending->backup_attempts_remaining, 10);

    // A wrong code is an authentication error with the server's own text, and it doesn't end the
    // pending login: the right code is still accepted right after it.
    auto wrong = auth.verify_2fa("tfa@example.com", "000000");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), CoreError::auth("Invalid 2FA code"));
    auto ok = auth.verify_2fa("tfa@example.com", "123456");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->access_token && ok->refresh_token);
    // The code travels in the field named token, next to the email; the password is not sent
    // again.
    EXPECT_EQ(backend.requests("/v2/mobile/auth/verify-login-2fa").back()["body"],
              R"({"email":"tfa@example.com","token":"123456"})");
}

// Pins down how status and body together decide the outcome of a login. An error text in the body
// wins even under status 200, and a null error counts as absent, so the 404 row falls back to the
// message with the HTTP status. A body that can't be decoded, or a token of the wrong type, is a
// network error and not an authentication error.
TEST_F(AuthTest, LoginAnswers) {
    auto auth = client();
    struct Case {
        int status;
        std::string body;
        std::string error;  // display text; empty for success
        bool needs_2fa = false;
        bool tokens = false;
    } cases[] = {
        {206, "{}", "", true, false},
        {206, R"({"access_token":"a","refresh_token":"r"})", "", true,
         false},  // 206 never carries tokens
        {200, R"({"requires_2fa":true,"access_token":"a","refresh_token":"r"})", "", true, true},
        {401, R"({"error":"Account locked"})", "Authentication error: Account locked"},
        {200, R"({"error":"Try later"})", "Authentication error: Try later"},
        {500, "{}", "Authentication error: Login failed (HTTP 500)"},
        {404, R"({"error":null})", "Authentication error: Login failed (HTTP 404)"},
        {200, "<html>", "Network error: error decoding response body: "},
        {200, R"({"access_token":5})", "Network error: error decoding response body: "},
    };
    // Each round scripts its own reply just before the login, so the account's real password and
    // state play no part in the result.
    for (const auto& c : cases) {
        script("POST /v2/mobile/auth/login",
               json::array({{{"status", c.status}, {"body", c.body}}}));
        auto r = auth.login("plain@example.com", "pw");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().display();
            EXPECT_EQ(r->needs_2fa(), c.needs_2fa) << c.body;
            // Tokens and the need for a second factor are checked separately because status 200
            // can bring both, whereas 206 drops the tokens even when the body has them.
            EXPECT_EQ(r->access_token.has_value(), c.tokens) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            // Only the beginning is compared: the decoding errors go on with the parser's own
            // description.
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
    }
    // Without an error text in the body, verification has a fallback message of its own, different
    // from the one for login.
    script("POST /v2/mobile/auth/verify-login-2fa",
           json::array({{{"status", 500}, {"body", "{}"}}}));
    auto v = auth.verify_2fa("tfa@example.com", "1");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), CoreError::auth("2FA verification failed (HTTP 500)"));
}

TEST_F(AuthTest, TokenStoreFileAndErrors) {
    TokenStore store(dir.path);
    // A store that was never written is a Storage error, so callers can tell it from a file that
    // exists but can't be decoded, which is Internal below.
    auto missing = store.load();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CoreError::Kind::Storage);
    EXPECT_TRUE(missing.error().message.starts_with("Failed to load tokens: "))
        << missing.error().message;

    ASSERT_TRUE(store.save({"acc", "ref"}));
    auto file = dir.path / "corvale" / "tokens.json";
    // The exact text and the modes are part of the contract: the tokens are readable and writable
    // by the owner alone, and the directory can be entered only by the owner.
    EXPECT_EQ(read_file(file), R"({"access_token":"acc","refresh_token":"ref"})");
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(dir.path / "corvale"), 0700u);
    EXPECT_EQ(store.load(), (AuthTokens{"acc", "ref"}));
    // Saving again must replace the old pair completely, not merge with it or append to it.
    ASSERT_TRUE(store.save({"acc2", "ref2"}));
    EXPECT_EQ(store.load(), (AuthTokens{"acc2", "ref2"}));
    // Nothing but the token file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path / "corvale"), {}), 1);

    // A missing field, truncated JSON and a field of the wrong type. None of them may yield a
    // partly filled token pair.
    for (const char* bad :
         {R"({"access_token":"a"})", "{", R"({"access_token":"a","refresh_token":1})"}) {
        write_file(file, bad);
        auto r = store.load();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, CoreError::Kind::Internal) << bad;
    }
    write_file(file, R"({"access_token":"a"})");
    EXPECT_EQ(store.load().error().message, "missing field `refresh_token`");

    // The second call meets a file that is already gone and must do no harm, since clear has no
    // result to report a failure with.
    store.clear();
    store.clear();
    EXPECT_FALSE(std::filesystem::exists(file));

    // Without a config directory, loading and saving fail with the same Storage error, while clear
    // simply does nothing.
    TokenStore nowhere(std::nullopt);
    EXPECT_EQ(nowhere.load().error(), CoreError::storage("No config directory"));
    EXPECT_EQ(nowhere.save({"a", "b"}).error(), CoreError::storage("No config directory"));
    nowhere.clear();

    // A regular file takes the place of the parent directory, so creating the directory below it
    // fails whatever the user's permissions are.
    write_file(dir.path / "blocked", "x");
    TokenStore blocked(dir.path / "blocked");
    auto r = blocked.save({"a", "b"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to create config dir: "))
        << r.error().message;
}

TEST_F(AuthTest, RefreshRotatesAndStoresTokens) {
    auto auth = client();
    auto first = login(auth, "plain@example.com");
    // The refresh token itself is the bearer credential and the body stays empty. The call also
    // stores the new pair, so the store already matches the result when it returns.
    auto renewed = auth.refresh_once(first.refresh_token);
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_NE(renewed->access_token, first.access_token);
    EXPECT_EQ(auth.store().load(), *renewed);
    EXPECT_EQ(backend.requests("/v2/mobile/auth/token/refresh").back()["auth"],
              "Bearer " + first.refresh_token);
    EXPECT_EQ(backend.requests("/v2/mobile/auth/token/refresh").back()["body"], "");

    // The old refresh token is gone: an error object under 401, not retried.
    LogCapture logs;
    auto stale = auth.refresh_with_retries(first.refresh_token);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), CoreError::auth("Failed to refresh token"));
    // One request for the successful renewal and one for the stale token: an authentication error
    // ends the retries after the first attempt. The store still holds the renewed pair, so a
    // failed renewal doesn't overwrite good tokens.
    EXPECT_EQ(backend.requests("/v2/mobile/auth/token/refresh").size(), 2u);
    EXPECT_TRUE(slept.empty());
    EXPECT_EQ(auth.store().load(), *renewed);
}

// Three attempts with doubling delays: the first fails, 1 s, the second fails, 2 s, the third
// fails and its error is returned. No delay follows the last attempt, hence two entries in slept.
TEST_F(AuthTest, RefreshRetriesTransportFailuresWithBackoff) {
    LogCapture logs;
    auto auth = client();
    backend.update({{"domains", {{"0", {{"drop", true}}}}}});
    auto r = auth.refresh_with_retries("ref");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Network);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                             std::chrono::seconds(2)}));
    // The number in the message is that of the attempt about to start, so retry 2 is the first one
    // to be logged.
    EXPECT_TRUE(logs.has(info, "Token refresh retry 2 after 1s"));
    EXPECT_TRUE(logs.has(info, "Token refresh retry 3 after 2s"));
    EXPECT_TRUE(logs.has_prefix(spdlog::level::debug,
                                "Token refresh attempt 1 failed (network): Network error: "));
    EXPECT_TRUE(
        logs.has_prefix(spdlog::level::debug, "Token refresh attempt 2 failed (network): "));
    // Every attempt went through failover: the third reached the threshold and found no other
    // domain.
    EXPECT_EQ(r.error().message, "All API domains are unreachable");
    // Three attempts failed, but the domain is reported once, when its count of consecutive
    // failures reaches 3.
    EXPECT_EQ(logs.count("Domain " + backend.url(0) + " failed (3 consecutive failures)"), 1u);
}

// The server did answer here, so the failure lies in the content and not in the transport. The
// empty list of delays shows that no second attempt was made.
TEST_F(AuthTest, RefreshDoesNotRetryUndecodableBodies) {
    auto auth = client();
    script("POST /v2/mobile/auth/token/refresh",
           json::array({{{"status", 200}, {"body", "oops"}}}));
    auto r = auth.refresh_with_retries("ref");
    ASSERT_FALSE(r);
    EXPECT_FALSE(core::is_retryable(r.error()));
    EXPECT_TRUE(slept.empty());
}

// The kind decides first: service errors are retried whatever their text, and an authentication
// error isn't, even if it says connect. For network errors the text decides; words that point to
// decoding rule out a retry, in any letter case, as the row with PARSE shows.
TEST(RetryableTest, Classification) {
    struct Case {
        CoreError error;
        bool retryable;
    } cases[] = {
        {CoreError::service("anything"), true},
        {CoreError::network("error sending request: connect error"), true},
        {CoreError::network("All API domains are unreachable"), true},
        {CoreError::network("Failed to PARSE servers"), false},
        {CoreError::network("Deserialize failed"), false},
        {CoreError::network("invalid type"), false},
        {CoreError::network("Expected value"), false},
        {CoreError::auth("connect"), false},
        {CoreError::storage("x"), false},
        {CoreError::internal("x"), false},
        {CoreError::vpn("x"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::is_retryable(c.error), c.retryable) << c.error.display();
}

TEST_F(AuthTest, LogoutAlwaysSucceeds) {
    // Nothing listens at this address, so the request fails at the connection. Logout has no
    // result, and returning normally is all this part checks.
    auto auth = client({backend.refused_url()});
    auth.logout("acc");  // unreachable backend: nothing to report
    auto up = client();
    auto t = login(up, "plain@example.com");
    up.logout(t.access_token);
    EXPECT_EQ(backend.requests("/v2/mobile/auth/logout").back()["auth"],
              "Bearer " + t.access_token);
}

TEST_F(AuthTest, AccountDataRenewsAnExpiredToken) {
    auto auth = client();
    // The temporary directory is still empty, so there is no token to send and the call ends with
    // its own error.
    EXPECT_EQ(auth.fetch_account().error(), CoreError::auth("Not logged in"));

    auto first = login(auth, "premium@example.com");
    // Only the access token becomes invalid; the refresh token still works, which lets
    // fetch_account renew the session without a login.
    backend.control("expire_access");
    auto data = auth.fetch_account();
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_EQ(data->account.firstname, "Ada");
    // The two spellings are separate fields, and only the one that the backend sent is filled.
    EXPECT_FALSE(data->account.first_name);
    EXPECT_TRUE(data->subscription.is_premium());
    EXPECT_EQ(data->subscription.expiration, "2027-01-01");
    // One renewal, stored; both calls then used the new access token.
    EXPECT_EQ(backend.requests("/v2/mobile/auth/token/refresh").size(), 1u);
    auto stored = auth.store().load();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->access_token, first.access_token);
    EXPECT_EQ(backend.requests("/v2/mobile/auth/is-user-premium").back()["auth"],
              "Bearer " + stored->access_token);

    // Renewal refused: the session is over.
    backend.control("reset", {{"accounts", {{"premium@example.com", {{"password", "pw"}}}}}});
    // After the reset the backend no longer knows either stored token. The account call is
    // rejected, the renewal is refused as well, and the caller sees one final error instead of the
    // refresh error.
    auto expired = auth.fetch_account();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), CoreError::auth("Session expired, please login again"));
}

TEST_F(AuthTest, AccountRecordsDecodeLeniently) {
    auto auth = client();
    auto t = login(auth, "plain@example.com");
    // An error object under 200 has none of the record's fields. It decodes to an empty record and
    // not to a failure.
    script("GET /v2/mobile/auth/me",
           json::array({{{"status", 200}, {"body", R"({"error":"nope"})"}}}));
    auto empty = auth.account_details(t.access_token, core::AuthPass::First);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, core::AccountInfo{});

    // On the first pass a 401 without a JSON body is reported as an expired token, an error of its
    // own that a caller can answer with a renewal.
    script("GET /v2/mobile/auth/me", json::array({{{"status", 401}, {"body", "not json"}}}));
    EXPECT_EQ(auth.account_details(t.access_token, core::AuthPass::First).error(),
              CoreError::auth("Token expired"));
    script("GET /v2/mobile/auth/me",
           json::array({{{"status", 401}, {"body", R"({"error":"x"})"}}}));
    EXPECT_TRUE(
        auth.account_details(t.access_token, core::AuthPass::Retry));  // error object: empty record
    // Leniency ends at the shape of the document: an array is no record, so this is a decoding
    // failure, reported as a network error.
    script("GET /v2/mobile/auth/me", json::array({{{"status", 200}, {"body", "[]"}}}));
    EXPECT_EQ(auth.account_details(t.access_token, core::AuthPass::Retry).error().kind,
              CoreError::Kind::Network);

    struct Case {
        std::string body;
        bool premium;
    } subs[] = {{R"({"premium":false})", false},
                {"{}", false},
                {R"({"premium":null})", false},
                {R"({"premium":true,"subscriptionId":"s1","paymentType":"card"})", true}};
    // Premium needs an explicit true. False, an absent field and null all count as not premium,
    // and none of them is an error.
    for (const auto& c : subs) {
        script("GET /v2/mobile/auth/is-user-premium",
               json::array({{{"status", 200}, {"body", c.body}}}));
        auto s = auth.subscription(t.access_token, core::AuthPass::First);
        ASSERT_TRUE(s) << c.body;
        EXPECT_EQ(s->is_premium(), c.premium) << c.body;
    }
    // The keys arrive in camel case and must end up in the snake case fields.
    auto last = core::parse_subscription_info(
        R"({"premium":true,"subscriptionId":"s1","paymentType":"card"})");
    EXPECT_EQ(last->subscription_id, "s1");
    EXPECT_EQ(last->payment_type, "card");
    // The largest signed 32-bit value is 2147483647, so 3000000000 is rejected instead of wrapping
    // to a negative number.
    EXPECT_FALSE(core::parse_account_info(R"({"confirmed":3000000000})"));  // beyond 32 bits
}

}  // namespace
}  // namespace corvale::test
