// The client side of the daemon's socket: one fresh connection per command, one request frame out,
// one reply frame back.
#pragma once

#include <chrono>
#include <string>

#include "common/ipc.hpp"
#include "core/src/error.hpp"

namespace corvale::core {

struct ServiceClientSettings {
    std::string socket_path = ipc::kSocketPath;
    std::string token_file = std::string(ipc::kStateDir) + "/" + ipc::kTokenFileName;
    int connect_attempts = 6;
    std::chrono::milliseconds retry_pause{500};
    // Test hook: scales every per-command time-out (1.0 in production).
    double timeout_scale = 1.0;
};

// Whole seconds a command may take, connection attempts included.
int command_timeout_seconds(const ipc::ServiceCommand& command);

class ServiceClient {
  public:
    explicit ServiceClient(ServiceClientSettings settings = {}) : settings_(std::move(settings)) {}

    // The decoded reply, whatever its "success"; every failure is a Service error.
    Result<ipc::ServiceResponse> send(const ipc::ServiceCommand& command) const;
    // True only when "Ping" gets a reply with success true.
    bool is_running() const;

    const ServiceClientSettings& settings() const { return settings_; }

  private:
    ServiceClientSettings settings_;
};

}  // namespace corvale::core
