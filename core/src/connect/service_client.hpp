// The client side of the daemon's socket: one fresh connection per command, one request frame out,
// one reply frame back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/ipc.hpp"
#include "common/names.hpp"
#include "core/src/error.hpp"

namespace corvale::core {

// How long each command may take, connection attempts included.
struct ServiceTimeouts {
    std::chrono::seconds connect{45};  // the three connect commands
    std::chrono::seconds disconnect{15};
    std::chrono::seconds query{5};  // GetStatus and Ping
    std::chrono::seconds other{10};

    std::chrono::seconds for_command(const ipc::ServiceCommand& command) const;
};

struct ServiceClientSettings {
    std::string socket_path{names::kSocketPath};
    std::string token_file =
        std::string(names::kStateDir) + "/" + std::string(names::kTokenFileName);
    int connect_attempts = 6;
    std::chrono::milliseconds retry_pause{500};
    ServiceTimeouts timeouts;
};

// How the daemon answered "Ping": a socket nobody serves (missing, or connection refused) is
// not the same as a daemon that takes the connection and stays silent past the time-out.
enum class DaemonReach { Running, NotRunning, NotAnswering };

// What the client asks of the daemon. The connect sequence takes it from its caller, so a test can
// hand it a stand-in that records the requests and answers from a script.
class ServiceSender {
  public:
    virtual ~ServiceSender() = default;

    // The decoded reply, whatever its "success"; every failure is a Service error.
    virtual Result<ipc::ServiceResponse> send(const ipc::ServiceCommand& command) const = 0;
    // True only when "Ping" gets a reply with success true.
    bool is_running() const;
    // "Ping", told apart as above; remembered for last_reach().
    DaemonReach reach() const;
    // What the latest is_running() or reach() found.
    DaemonReach last_reach() const { return last_reach_; }
    // The seconds a time-out of this command means.
    virtual std::chrono::seconds limit_for(const ipc::ServiceCommand&) const {
        return std::chrono::seconds(5);
    }

  private:
    mutable DaemonReach last_reach_ = DaemonReach::NotRunning;
};

// The start of the message of a command that ran out of time.
inline constexpr std::string_view kTimedOutPrefix = "Service response timed out after ";

class ServiceClient final : public ServiceSender {
  public:
    explicit ServiceClient(ServiceClientSettings settings = {}) : settings_(std::move(settings)) {}

    Result<ipc::ServiceResponse> send(const ipc::ServiceCommand& command) const override;
    std::chrono::seconds limit_for(const ipc::ServiceCommand& command) const override {
        return settings_.timeouts.for_command(command);
    }

    const ServiceClientSettings& settings() const { return settings_; }

  private:
    ServiceClientSettings settings_;
};

}  // namespace corvale::core
