// Thin HTTPS client over libcurl. Errors come back as CoreError::Network values whose text names
// the failure class ("dns error", "connect error", "operation timed out", ...) before libcurl's
// own detail, so that transport failures can be recognised by their text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace corvale::core::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";  // GET, POST or HEAD
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    // Total time allowed for this request; the client's own limit when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // Only for requests without credentials; https targets only.
    bool follow_redirects = false;
};

struct Response {
    long status = 0;
    std::string body;
};

struct ClientConfig {
    std::chrono::milliseconds timeout{15000};
    // CA bundle used to check servers; the system store when absent.
    std::optional<std::string> ca_file;
};

// Cheap to copy: copies share one connection pool.
class Client {
  public:
    static Result<Client> create(ClientConfig config);

    Result<Response> send(const Request& request) const;

    // Runs the requests concurrently. `on_done` sees each outcome as it arrives; when it returns
    // true the transfers still running are aborted. Returns the index it accepted, if any.
    std::optional<std::size_t> race(
        std::span<const Request> requests,
        const std::function<bool(std::size_t, Result<Response>)>& on_done) const;

    const ClientConfig& config() const;

    struct Impl;

  private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// "404 Not Found": the three-digit code and the standard reason phrase.
std::string status_text(long code);

// CoreError::Network for a body that could not be decoded.
CoreError decode_error(std::string_view detail);

}  // namespace corvale::core::http
