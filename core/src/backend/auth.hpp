// Session and account: login with two-factor verification, token renewal, the token store and
// the account and subscription records.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/backend/api_manager.hpp"
#include "core/src/error.hpp"
#include "core/src/paths.hpp"

namespace corvale::core {

struct AuthResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> error;
    std::optional<bool> requires_2fa;
    std::optional<std::int32_t> attempts_remaining;
    std::optional<std::int32_t> backup_attempts_remaining;

    bool needs_2fa() const { return requires_2fa.value_or(false); }
    bool operator==(const AuthResponse&) const = default;
};

struct AuthTokens {
    std::string access_token;
    std::string refresh_token;
    bool operator==(const AuthTokens&) const = default;
};

struct AccountInfo {
    std::optional<std::string> email;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> firstname;
    std::optional<std::string> lastname;
    std::optional<bool> email_verified;
    std::optional<std::int32_t> confirmed;
    std::optional<bool> is_premium;
    std::optional<std::string> registered_on;
    std::optional<std::string> subscription_end;
    std::optional<bool> is_2fa_enabled;
    std::optional<bool> alert_email;
    bool operator==(const AccountInfo&) const = default;
};

struct SubscriptionInfo {
    std::optional<bool> premium;
    std::optional<std::string> subscription_type;
    std::optional<std::string> expiration;
    std::optional<std::string> subscription_period;
    std::optional<std::string> subscription_id;  // "subscriptionId"
    std::optional<std::string> payment_type;     // "paymentType"
    std::optional<std::string> type;

    // Only an explicit true counts; the account record's own flag does not decide the plan.
    bool is_premium() const { return premium.value_or(false); }
    bool operator==(const SubscriptionInfo&) const = default;
};

Result<AuthResponse> parse_auth_response(std::string_view body);
Result<AccountInfo> parse_account_info(std::string_view body);
Result<SubscriptionInfo> parse_subscription_info(std::string_view body);

// The stored login: "corvale/tokens.json" under the per-user configuration directory.
class TokenStore {
  public:
    explicit TokenStore(std::optional<std::filesystem::path> config_dir)
        : paths_{std::move(config_dir)} {}
    static TokenStore from_environment() { return TokenStore(user_config_dir()); }

    // Creates the directory (mode 0700) as a side effect.
    Result<std::filesystem::path> path() const;
    Result<AuthTokens> load() const;
    // The file is written whole with mode 0600.
    Result<void> save(const AuthTokens& tokens) const;
    void clear() const;

  private:
    ClientPaths paths_;
};

// Waits between token refresh attempts.
struct RetryPolicy {
    std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(2)};
    std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
};

enum class AuthPass {
    First,  // a 401 is "Token expired" and the body is not read
    Retry,  // every response is read the same way
};

struct AccountData {
    AccountInfo account;
    SubscriptionInfo subscription;
};

class AuthClient {
  public:
    AuthClient(ApiManager api, TokenStore store, RetryPolicy retry = {})
        : api_(std::move(api)), store_(std::move(store)), retry_(std::move(retry)) {}

    Result<AuthResponse> login(const std::string& email, const std::string& password) const;
    Result<AuthResponse> verify_2fa(const std::string& email, const std::string& code) const;
    // Renew once; the new pair is stored before it is returned.
    Result<AuthTokens> refresh_once(const std::string& refresh_token) const;
    // Up to three attempts on retryable errors (log target corvale_core::vpn::manager).
    Result<AuthTokens> refresh_with_retries(const std::string& refresh_token) const;
    // Tells the backend; any answer or failure is ignored.
    void logout(const std::string& access_token) const;

    Result<AccountInfo> account_details(const std::string& access_token, AuthPass pass) const;
    Result<SubscriptionInfo> subscription(const std::string& access_token, AuthPass pass) const;
    // Stored tokens, account details, subscription, each with one renewal on an expired token.
    Result<AccountData> fetch_account() const;

    const ApiManager& api() const { return api_; }
    const TokenStore& store() const { return store_; }

  private:
    ApiManager api_;
    TokenStore store_;
    RetryPolicy retry_;
};

}  // namespace corvale::core
