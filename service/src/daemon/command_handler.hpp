// What the socket server asks of whoever answers the commands it carries.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/ipc.hpp"
#include "service/src/base/async.hpp"

namespace corvale::service {

class CommandHandler {
  public:
    virtual ~CommandHandler() = default;
    // Runs one command; the caller holds the handler's lock.
    virtual boost::asio::awaitable<ipc::ServiceResponse> handle_command(
        const ipc::ServiceCommand& command) = 0;
    // The same for a caller whose uid the kernel reported (nothing when it would not say): the
    // commands that act on a caller's own processes need it.
    virtual boost::asio::awaitable<ipc::ServiceResponse> handle_command_from(
        ipc::ServiceCommand command, std::optional<uid_t> caller) = 0;
    // The status; the caller holds the lock, so a tunnel found gone is acted on.
    virtual boost::asio::awaitable<ipc::ServiceResponse> get_status() = 0;
    // The status as it stands, changing nothing: for a caller without the lock while a command,
    // an attempt or a network change holds it.
    virtual boost::asio::awaitable<ipc::ServiceResponse> peek_status() = 0;
    virtual const std::string& ipc_token() const = 0;
    // A reconnection attempt may hold the lock for long: a Disconnect cuts it short instead of
    // waiting for its end.
    virtual bool attempt_running() const = 0;
    virtual void cancel_attempt() = 0;
};

// A handler and the lock that its commands, the start-up cleanup and shutdown take.
struct LockedHandler {
    AsyncMutex& mutex;
    CommandHandler& handler;
};

}  // namespace corvale::service
