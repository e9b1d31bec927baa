/*
 * Logs a user in, renews the token pair, keeps it on disk and reads the account and subscription
 * records. Endpoint calls go through ApiManager::request_with_failover, which may run a callback
 * twice, so each callback builds its request from the base URL it is given. Bodies are decoded by
 * decode_record with the read_keys overload for the record type. fetch_account ties the parts
 * together: it loads the stored pair, fetches both records in turn, and on an expired token calls
 * refresh_once, which saves the new pair.
 */
#include "core/src/backend/auth.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/log.hpp"
#include "core/src/json_decode.hpp"

namespace corvale::core {

namespace {

using nlohmann::ordered_json;

// Token refresh logs under the manager, which drives it.
constinit const corvale::log::Logger manager_logger{"corvale_core::vpn::manager"};

// The body is taken by value, so a callback that failover runs twice can send the same document
// again. Refresh and logout pass no body, and then no content type is set.
http::Request post(const std::string& url, std::optional<ordered_json> body,
                   std::optional<std::string> bearer) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    if (bearer) req.headers.push_back({"authorization", "Bearer " + *bearer});
    if (body) {
        req.headers.push_back({"content-type", "application/json"});
        req.body = json_decode::dump(*body);
    }
    return req;
}

http::Request get(const std::string& url, const std::string& bearer) {
    http::Request req;
    req.url = url;
    req.headers.push_back({"authorization", "Bearer " + bearer});
    return req;
}

struct StatusAndAuth {
    long status;
    AuthResponse response;
};

// Decodes the body whatever the HTTP status, since error answers carry their text in the same
// record. A body that cannot be decoded gives a decoding error even for a 500, and the status is
// then not reported.
Result<StatusAndAuth> send_auth(const http::Client& client, const http::Request& req) {
    auto res = client.send(req);
    if (!res) return std::unexpected(res.error());
    auto parsed = parse_auth_response(res->body);
    if (!parsed) return std::unexpected(parsed.error());
    return StatusAndAuth{res->status, std::move(*parsed)};
}

// The keys of each backend record.
void read_keys(json_decode::Reader& rd, AuthResponse& r) {
    rd.opt_string("access_token", r.access_token)
        .opt_string("refresh_token", r.refresh_token)
        .opt_string("error", r.error)
        .opt_bool("requires_2fa", r.requires_2fa)
        .opt_int("attempts_remaining", r.attempts_remaining)
        .opt_int("backup_attempts_remaining", r.backup_attempts_remaining);
}

void read_keys(json_decode::Reader& rd, AccountInfo& a) {
    rd.opt_string("email", a.email)
        .opt_string("first_name", a.first_name)
        .opt_string("last_name", a.last_name)
        .opt_string("firstname", a.firstname)
        .opt_string("lastname", a.lastname)
        .opt_bool("email_verified", a.email_verified)
        .opt_int("confirmed", a.confirmed)
        .opt_bool("is_premium", a.is_premium)
        .opt_string("registered_on", a.registered_on)
        .opt_string("subscription_end", a.subscription_end)
        .opt_bool("is_2fa_enabled", a.is_2fa_enabled)
        .opt_bool("alert_email", a.alert_email);
}

void read_keys(json_decode::Reader& rd, SubscriptionInfo& s) {
    rd.opt_bool("premium", s.premium)
        .opt_string("subscription_type", s.subscription_type)
        .opt_string("expiration", s.expiration)
        .opt_string("subscription_period", s.subscription_period)
        .opt_string("subscriptionId", s.subscription_id)
        .opt_string("paymentType", s.payment_type)
        .opt_string("type", s.type);
}

// A backend record, with a decoding failure as the backend's error.
template <typename T>
Result<T> decode_record(std::string_view body, const char* what) {
    // The generic lambda leaves the choice of read_keys to overload resolution on T, so a new
    // record type needs its own overload.
    auto record =
        json_decode::read_object<T>(body, what, [](auto& rd, T& value) { read_keys(rd, value); });
    if (!record) return std::unexpected(http::decode_error(record.error()));
    return std::move(*record);
}

}  // namespace

Result<AuthResponse> parse_auth_response(std::string_view body) {
    return decode_record<AuthResponse>(body, "struct AuthResponse");
}

Result<AccountInfo> parse_account_info(std::string_view body) {
    return decode_record<AccountInfo>(body, "struct AccountInfo");
}

Result<SubscriptionInfo> parse_subscription_info(std::string_view body) {
    return decode_record<SubscriptionInfo>(body, "struct SubscriptionInfo");
}

// ---- token store -------------------------------------------------------------------------

Result<std::filesystem::path> TokenStore::path() const {
    // load, save and clear all come through here, so the mode 0700 is applied again on each use,
    // also to a directory that existed before; create_directories does not treat that case as an
    // error.
    auto dir = paths_.token_dir();
    if (!dir) return std::unexpected(CoreError::storage("No config directory"));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return std::unexpected(CoreError::storage("Failed to create config dir: " + ec.message()));
    ::chmod(dir->c_str(), 0700);
    return *dir / "tokens.json";
}

// An unreadable file gives a storage error, text that does not decode an internal one.
// fetch_account reports both as not being logged in.
Result<AuthTokens> TokenStore::load() const {
    auto p = path();
    if (!p) return std::unexpected(p.error());
    auto text = read_file(*p);
    if (!text) return std::unexpected(CoreError::storage("Failed to load tokens: " + text.error()));
    auto tokens =
        json_decode::read_object<AuthTokens>(*text, "struct AuthTokens", [](auto& rd, auto& t) {
            rd.req_string("access_token", t.access_token)
                .req_string("refresh_token", t.refresh_token);
        });
    if (!tokens) return std::unexpected(CoreError::internal(tokens.error()));
    return std::move(*tokens);
}

Result<void> TokenStore::save(const AuthTokens& tokens) const {
    auto p = path();
    if (!p) return std::unexpected(p.error());
    ordered_json doc = ordered_json::object();
    doc["access_token"] = tokens.access_token;
    doc["refresh_token"] = tokens.refresh_token;
    auto written = write_file_atomic(*p, json_decode::dump(doc), 0600);
    if (!written)
        return std::unexpected(CoreError::storage("Failed to save tokens: " + written.error()));
    return {};
}

void TokenStore::clear() const {
    auto p = path();
    if (!p) return;
    std::error_code ec;
    std::filesystem::remove(*p, ec);
}

// ---- endpoints ---------------------------------------------------------------------------

Result<AuthResponse> AuthClient::login(const std::string& email,
                                       const std::string& password) const {
    ordered_json body = ordered_json::object();
    body["email"] = email;
    body["password"] = password;
    // Errors made from an answer are auth errors, not network ones, so request_with_failover
    // counts the domain as working and does not try another.
    return api_.request_with_failover([&](const std::string& base) -> Result<AuthResponse> {
        auto r = send_auth(api_.client(), post(base + "/v2/mobile/auth/login", body, std::nullopt));
        if (!r) return std::unexpected(r.error());
        // The error text decides before the status, so a 200 with an error field still fails.
        if (r->response.error) return std::unexpected(CoreError::auth(*r->response.error));
        // A 206 is a login waiting for its second factor. Only the flag and the counters are
        // passed on: an answer with attempts_remaining 3 and an access_token comes out with
        // requires_2fa true, the 3 and no token.
        if (r->status == 206) {
            AuthResponse pending;
            pending.requires_2fa = true;
            pending.attempts_remaining = r->response.attempts_remaining;
            pending.backup_attempts_remaining = r->response.backup_attempts_remaining;
            return pending;
        }
        if (r->status < 400) return r->response;
        return std::unexpected(
            CoreError::auth("Login failed (HTTP " + std::to_string(r->status) + ")"));
    });
}

// The code travels under the key token. Answers are judged as in login, the error field first and
// then the status.
Result<AuthResponse> AuthClient::verify_2fa(const std::string& email,
                                            const std::string& code) const {
    ordered_json body = ordered_json::object();
    body["email"] = email;
    body["token"] = code;
    return api_.request_with_failover([&](const std::string& base) -> Result<AuthResponse> {
        auto r = send_auth(api_.client(),
                           post(base + "/v2/mobile/auth/verify-login-2fa", body, std::nullopt));
        if (!r) return std::unexpected(r.error());
        if (r->response.error) return std::unexpected(CoreError::auth(*r->response.error));
        if (r->status <= 399) return r->response;
        return std::unexpected(
            CoreError::auth("2FA verification failed (HTTP " + std::to_string(r->status) + ")"));
    });
}

// The refresh token itself is the bearer. Success is judged by both tokens being present, not by
// the status; a backend error text is replaced by the fixed message.
Result<AuthTokens> AuthClient::refresh_once(const std::string& refresh_token) const {
    auto r = api_.request_with_failover([&](const std::string& base) {
        return send_auth(api_.client(),
                         post(base + "/v2/mobile/auth/token/refresh", std::nullopt, refresh_token));
    });
    if (!r) return std::unexpected(r.error());
    if (!r->response.access_token || !r->response.refresh_token)
        return std::unexpected(CoreError::auth("Failed to refresh token"));
    AuthTokens tokens{*r->response.access_token, *r->response.refresh_token};
    // A failed save returns the storage error, so a pair handed out is also on disk.
    if (auto saved = store_.save(tokens); !saved) return std::unexpected(saved.error());
    return tokens;
}

Result<AuthTokens> AuthClient::refresh_with_retries(const std::string& refresh_token) const {
    // The default delays of 1 s and 2 s give 2 + 1 = 3 attempts: the first at once, the second
    // after delays[0], the third after delays[1]. An empty list gives one attempt.
    const std::size_t attempts = retry_.delays.size() + 1;
    for (std::size_t attempt = 1;; ++attempt) {
        if (attempt >= 2) {
            auto delay = retry_.delays[attempt - 2];
            manager_logger->info("Token refresh retry {} after {}s", attempt,
                                 std::chrono::duration_cast<std::chrono::seconds>(delay).count());
            if (retry_.sleep)
                retry_.sleep(delay);
            else
                std::this_thread::sleep_for(delay);
        }
        auto r = refresh_once(refresh_token);
        if (r) return r;
        // The loop has no bound of its own; besides success this is the way out, on an error not
        // worth retrying or on the last attempt.
        if (!is_retryable(r.error()) || attempt >= attempts) return r;
        manager_logger->debug("Token refresh attempt {} failed (network): {}", attempt,
                              r.error().display());
    }
}

// Leaves the stored pair on disk; removing it is up to TokenStore::clear.
void AuthClient::logout(const std::string& access_token) const {
    (void)api_.request_with_failover([&](const std::string& base) {
        return api_.client().send(
            post(base + "/v2/mobile/auth/logout", std::nullopt, access_token));
    });
}

namespace {

// A 401 on the first pass becomes the auth error that with_renewal in fetch_account acts on. Other
// statuses, and a 401 on the retry, go to parse, so the outcome rests on whether the body decodes.
template <typename T, typename Parse>
Result<T> fetch_record(const ApiManager& api, const std::string& path, const std::string& token,
                       AuthPass pass, Parse parse) {
    return api.request_with_failover([&](const std::string& base) -> Result<T> {
        auto res = api.client().send(get(base + path, token));
        if (!res) return std::unexpected(res.error());
        if (pass == AuthPass::First && res->status == 401)
            return std::unexpected(CoreError::auth("Token expired"));
        return parse(res->body);
    });
}

}  // namespace

Result<AccountInfo> AuthClient::account_details(const std::string& access_token,
                                                AuthPass pass) const {
    return fetch_record<AccountInfo>(api_, "/v2/mobile/auth/me", access_token, pass,
                                     parse_account_info);
}

Result<SubscriptionInfo> AuthClient::subscription(const std::string& access_token,
                                                  AuthPass pass) const {
    return fetch_record<SubscriptionInfo>(api_, "/v2/mobile/auth/is-user-premium", access_token,
                                          pass, parse_subscription_info);
}

Result<AccountData> AuthClient::fetch_account() const {
    auto stored = store_.load();
    if (!stored) return std::unexpected(CoreError::auth("Not logged in"));
    AuthTokens tokens = std::move(*stored);

    // The second call uses whatever pair the first one left behind: a renewed refresh token
    // replaces the old one on the backend.
    auto with_renewal = [&](auto fetch) -> decltype(fetch(std::string(), AuthPass::First)) {
        // Only an auth error leads to a renewal; network and decoding errors go back unchanged.
        // The retry is not followed by another renewal, so the calls cannot loop.
        auto first = fetch(tokens.access_token, AuthPass::First);
        if (first || first.error().kind != CoreError::Kind::Auth) return first;
        auto renewed = refresh_once(tokens.refresh_token);
        if (!renewed)
            return std::unexpected(CoreError::auth("Session expired, please login again"));
        tokens = std::move(*renewed);
        return fetch(tokens.access_token, AuthPass::Retry);
    };

    // Both calls share tokens by reference: if the first renews pair A into pair B, the
    // subscription is fetched with B. A failure of either fails the whole, with no partial result.
    auto account =
        with_renewal([&](const std::string& t, AuthPass p) { return account_details(t, p); });
    if (!account) return std::unexpected(account.error());
    auto sub = with_renewal([&](const std::string& t, AuthPass p) { return subscription(t, p); });
    if (!sub) return std::unexpected(sub.error());
    return AccountData{std::move(*account), std::move(*sub)};
}

}  // namespace corvale::core
