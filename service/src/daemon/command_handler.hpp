// What the socket server asks of whoever answers the commands it carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/ipc.hpp"
#include "service/src/daemon/async.hpp"

namespace corvale::service {

class CommandHandler {
  public:
    virtual ~CommandHandler() = default;
    // Runs one command; the caller holds the handler's lock.
    virtual boost::asio::awaitable<ipc::ServiceResponse> handle_command(
        const ipc::ServiceCommand& command) = 0;
    virtual ipc::ServiceResponse get_status() = 0;
    virtual const std::string& ipc_token() const = 0;
    // A reconnection attempt may hold the lock for long: the status is answered without it, and a
    // Disconnect cuts the attempt short instead of waiting for its end.
    virtual bool attempt_running() const = 0;
    virtual void cancel_attempt() = 0;
};

// A handler and the lock that its commands, the start-up cleanup and shutdown take.
struct LockedHandler {
    AsyncMutex& mutex;
    CommandHandler& handler;
};

}  // namespace corvale::service
