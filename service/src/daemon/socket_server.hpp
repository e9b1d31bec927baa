// The daemon's only door: the Unix socket that carries length-prefixed requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "common/names.hpp"
#include "service/src/base/async.hpp"
#include "service/src/daemon/command_handler.hpp"
#include "service/src/daemon/socket_server_timings.hpp"

namespace corvale::service {

class SocketServer {
  public:
    SocketServer(std::string socket_path, ServerTimings timings,
                 std::string control_group = std::string(names::kControlGroup))
        : socket_path_(std::move(socket_path)),
          timings_(timings),
          control_group_(std::move(control_group)) {}

    // Serves every client in a task of its own until shutdown is requested (then waits for them)
    // or binding fails. Commands still run one at a time, under the controller's lock.
    boost::asio::awaitable<void> run(LockedHandler shared, WatchFlag& shutdown);

  private:
    std::string socket_path_;
    ServerTimings timings_;
    // Root and its members may change the VPN; everyone may when the machine has no such group.
    std::string control_group_;
};

}  // namespace corvale::service
