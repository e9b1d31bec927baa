// OpenVPN's management interface as the daemon uses it: its records read field by field, one
// session that follows openvpn from its hold to the tunnel, and short looks afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/src/screens/openvpn_records.hpp"

namespace corvale::service {

struct ManagementEndpoint {
    std::string socket_path;
    std::chrono::milliseconds connect_timeout{500};
    std::chrono::milliseconds read_timeout{1000};
};

// One connection to the management socket. Never throws.
class ManagementSession {
  public:
    explicit ManagementSession(boost::asio::any_io_executor ex) : socket_(std::move(ex)) {}
    // Connects and logs in; true once the interface took the password (openvpn has then read
    // its password file).
    boost::asio::awaitable<bool> open(std::string password, ManagementEndpoint endpoint);
    boost::asio::awaitable<bool> send(std::string command);
    // The complete lines that arrive within `limit` (stopping early once any came); nothing on
    // timeout. `closed()` tells when the other side has gone.
    boost::asio::awaitable<std::vector<std::string>> read_lines(std::chrono::milliseconds limit);
    // The complete lines already there, without waiting.
    std::vector<std::string> lines_now();
    bool closed() const { return closed_; }
    void close();

  private:
    boost::asio::local::stream_protocol::socket socket_;
    std::string rest_;
    bool closed_ = true;
    std::chrono::milliseconds read_timeout_{1000};
};

// Sends `command` (ending in "state") and reads the answer up to its END: the last state record
// in it, or nothing.
boost::asio::awaitable<std::optional<OpenVpnState>> ask_state(ManagementSession& session,
                                                              std::string command,
                                                              std::chrono::milliseconds limit);

// A fresh connection: password, "state", the state record of the answer. Nothing when openvpn
// could not be asked or answered no record.
boost::asio::awaitable<std::optional<OpenVpnState>> query_state(std::string password,
                                                                ManagementEndpoint endpoint);

}  // namespace corvale::service
