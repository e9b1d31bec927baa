#include "service/src/daemon/socket_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "common/ipc.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "service/src/base/error_text.hpp"
#include "service/src/daemon/access.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using stream = asio::local::stream_protocol;
using ipc::ServiceResponse;

namespace {

constinit const log::Logger logger{"corvale_service::pipe_server"};

constexpr std::size_t kChunkSize = 65536;

// A listening socket that is non-blocking and close-on-exec from the start.
std::expected<int, std::string> bind_listener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return std::unexpected(process::os_error(ENAMETOOLONG));
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(process::os_error(err));
    }
    return fd;
}

void remove_socket_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

using ConnectionResult = std::expected<void, std::string>;

// One accepted client for as long as it is served.
struct Connection {
    Connection(stream::socket s, const ServerTimings& timings)
        : socket(std::move(s)),
          deadline(socket.get_executor(), timings.connection_deadline),
          deadline_length(timings.connection_deadline),
          next_frame_spin(timings.next_frame_spin) {}
    stream::socket socket;
    // The kernel's record of who connected, fixed at connect time; read on the first command
    // that needs it, so a status query costs nothing more.
    const std::optional<PeerCredentials>& peer() {
        if (!peer_read_) {
            peer_read_ = true;
            if (auto p = peer_credentials(socket.native_handle()))
                peer_ = std::move(*p);
            else
                logger->warn("Cannot read the client's credentials: {}", p.error());
        }
        return peer_;
    }
    // Fires at the connection deadline, or at once to drop an idle client from a full server.
    asio::steady_timer deadline;
    std::chrono::milliseconds deadline_length;
    std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
    bool busy = false;  // its command waits for or holds the controller
    bool evicted = false;
    std::chrono::steady_clock::duration next_frame_spin;

  private:
    bool peer_read_ = false;
    std::optional<PeerCredentials> peer_;
};

struct ReadResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};

// Reads whatever arrives within `window` without waiting on the event loop (the socket is in
// non-blocking mode); nothing when the client sent nothing in that time. Bounded, so other
// clients and the deadline wait at most that long.
std::optional<ReadResult> read_soon(stream::socket& socket, asio::mutable_buffer into,
                                    std::chrono::steady_clock::duration window) {
    if (window <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + window;
    do {
        ReadResult r;
        r.n = socket.read_some(into, r.ec);
        if (r.ec != asio::error::would_block && r.ec != asio::error::try_again) return r;
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

asio::awaitable<ConnectionResult> write_reply(stream::socket& socket,
                                              const ServiceResponse& reply) {
    std::string frame = ipc::encode_frame(ipc::encode_response_body(reply));
    // Through the event loop even when the socket takes it at once: that pass lets other clients
    // and the deadline in between the frames of a client answered from the read window.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    if (n != frame.size()) co_return std::unexpected(std::string("write made no progress"));
    co_return ConnectionResult{};
}

// Whether this caller may run this command, with the group database read now, so a group made
// or changed while the daemon runs counts from the next request on.
bool permitted(const ipc::ServiceCommand& command, Connection& conn,
               const std::string& control_group) {
    if (is_read_only(command)) return true;
    const auto& peer = conn.peer();
    if (peer && peer->uid == 0) return true;
    auto group = lookup_control_group(control_group);
    if (group.state == ControlGroup::State::Unknown)
        logger->warn("Cannot look up the group '{}': {}", control_group, group.error);
    return may_run(command, peer, group);
}

// Version and token checks, then the caller's permission, then the command under the
// controller's lock. Nothing when shutdown was requested while it waited for the lock: a command
// not yet started is not started then.
asio::awaitable<std::optional<ServiceResponse>> answer(const ipc::ServiceRequest& request,
                                                       Connection& conn, LockedHandler shared,
                                                       WatchFlag& shutdown,
                                                       const std::string& control_group) {
    if (request.version != ipc::kProtocolVersion) {
        co_return ServiceResponse::failure(
            fmt::format("Protocol version mismatch: got {}, expected {}", request.version,
                        ipc::kProtocolVersion));
    }
    // Looked up before the lock: a slow group database must not hold up everyone else.
    const bool allowed = permitted(request.command, conn, control_group);
    // A connect, a reconnection attempt or a network change holds the lock for seconds while its
    // tools run: a Ping and the status are answered without it, and a Disconnect cuts an attempt
    // short instead of waiting for its end.
    if (shared.mutex.locked() && !shutdown.value()) {
        if (std::holds_alternative<ipc::cmd::Ping>(request.command))
            co_return ServiceResponse::ok();
        const bool authentic = ipc::constant_time_equal(request.token, shared.handler.ipc_token());
        if (authentic && std::holds_alternative<ipc::cmd::GetStatus>(request.command))
            co_return co_await shared.handler.peek_status();
        if (authentic && allowed && shared.handler.attempt_running() &&
            std::holds_alternative<ipc::cmd::Disconnect>(request.command))
            shared.handler.cancel_attempt();
    }
    auto guard = co_await shared.mutex.lock();
    if (shutdown.value()) co_return std::nullopt;
    if (!std::holds_alternative<ipc::cmd::Ping>(request.command) &&
        !ipc::constant_time_equal(request.token, shared.handler.ipc_token())) {
        logger->warn("Rejected unauthenticated IPC request");
        co_return ServiceResponse::failure("Authentication failed");
    }
    if (!allowed) {
        logger->warn("Refused {} from uid {}: not root and not in the group '{}'",
                     ipc::command_name(request.command),
                     conn.peer() ? std::to_string(conn.peer()->uid) : std::string("unknown"),
                     control_group);
        co_return ServiceResponse::failure(std::string(names::kPermissionDenied));
    }
    std::optional<uid_t> caller;
    if (conn.peer()) caller = conn.peer()->uid;
    co_return co_await shared.handler.handle_command_from(request.command, caller);
}

asio::awaitable<ConnectionResult> handle_connection(Connection& conn, LockedHandler shared,
                                                    WatchFlag& shutdown,
                                                    const std::string& control_group) {
    auto& socket = conn.socket;
    std::vector<char> chunk(kChunkSize, 0);
    std::string buffer;
    bool replied = false;
    boost::system::error_code nb_ec;
    socket.non_blocking(true, nb_ec);
    if (nb_ec) co_return std::unexpected(nb_ec.message());
    // A shutdown request interrupts the read it finds waiting.
    auto interrupt = shutdown.subscribe([&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    for (;;) {
        if (shutdown.value()) co_return ConnectionResult{};
        auto soon =
            replied ? read_soon(socket, asio::buffer(chunk), conn.next_frame_spin) : std::nullopt;
        replied = false;
        auto [ec, n] = soon ? std::tuple(soon->ec, soon->n)
                            : co_await socket.async_read_some(asio::buffer(chunk),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted && shutdown.value()) co_return ConnectionResult{};
        if (ec == asio::error::operation_aborted) {
            // Cut off by the connection deadline rather than by a shutdown: stop here.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return ConnectionResult{};
            continue;
        }
        if (ec == asio::error::eof || (!ec && n == 0)) co_return ConnectionResult{};
        if (ec) co_return std::unexpected(ec.message());
        conn.last_active = std::chrono::steady_clock::now();
        buffer.append(chunk.data(), n);
        if (buffer.size() > ipc::kMaxMessageSize) {
            logger->warn("Socket buffer exceeded 1 MB, disconnecting client");
            co_return std::unexpected(std::string("Buffer overflow: message too large"));
        }

        // Answer every complete frame in order; the unread rest moves to the front afterwards.
        std::size_t offset = 0;
        for (;;) {
            auto decoded = ipc::decode_request(std::string_view(buffer).substr(offset));
            if (!decoded) {
                logger->error("Failed to decode message: {}", decoded.error());
                buffer.clear();
                offset = 0;
                auto w = co_await write_reply(
                    socket, ServiceResponse::failure("Invalid message: " + decoded.error()));
                if (!w) co_return w;
                break;
            }
            if (!*decoded) break;
            offset += (*decoded)->consumed;
            conn.busy = true;
            auto reply =
                co_await answer((*decoded)->request, conn, shared, shutdown, control_group);
            conn.busy = false;
            if (!reply) co_return ConnectionResult{};
            auto w = co_await write_reply(socket, *reply);
            if (!w) co_return w;
            replied = true;
            conn.last_active = std::chrono::steady_clock::now();
        }
        buffer.erase(0, offset);
    }
}

// One client from accept to close, under its own deadline.
asio::awaitable<void> serve(std::shared_ptr<Connection> conn, LockedHandler shared,
                            WatchFlag& shutdown, const std::string& control_group) {
    auto outcome = co_await (handle_connection(*conn, shared, shutdown, control_group) ||
                             conn->deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1 && conn->evicted) {
        logger->warn("Socket connection dropped: too many clients");
    } else if (outcome.index() == 1) {
        logger->warn("Socket connection timed out ({}s), disconnecting client",
                     seconds_text(conn->deadline_length));
    } else if (auto& result = std::get<0>(outcome); !result) {
        logger->warn("Socket connection ended: {}", result.error());
    }
    boost::system::error_code close_ec;
    conn->socket.shutdown(stream::socket::shutdown_both, close_ec);
    conn->socket.close(close_ec);
}

// Makes room for one more client by dropping the one that has waited longest without a command
// in hand, so clients that keep connections open idle cannot lock the others out. False when
// every client has a command under way.
bool evict_idlest(std::list<std::shared_ptr<Connection>>& connections) {
    std::shared_ptr<Connection> idlest;
    for (const auto& c : connections) {
        if (c->busy || c->evicted) continue;
        if (!idlest || c->last_active < idlest->last_active) idlest = c;
    }
    if (!idlest) return false;
    idlest->evicted = true;
    // Moved into the past rather than cancelled, so it also fires if its wait has not begun yet.
    idlest->deadline.expires_at(std::chrono::steady_clock::time_point::min());
    return true;
}

}  // namespace

asio::awaitable<void> SocketServer::run(LockedHandler shared, WatchFlag& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    {
        std::error_code ec;
        fs::create_directories(fs::path(socket_path_).parent_path(), ec);
    }
    remove_socket_file(socket_path_);
    auto fd = bind_listener(socket_path_);
    if (!fd) {
        logger->error("Failed to bind {}: {}", socket_path_, fd.error());
        co_return;
    }
    stream::acceptor acceptor(executor);
    boost::system::error_code assign_ec;
    acceptor.assign(stream(), *fd, assign_ec);
    if (assign_ec) {
        ::close(*fd);
        logger->error("Failed to bind {}: {}", socket_path_, assign_ec.message());
        co_return;
    }
    ::chmod(socket_path_.c_str(), 0666);
    logger->info("Socket server listening on {}", socket_path_);

    std::list<std::shared_ptr<Connection>> connections;
    std::size_t evicting = 0;
    bool served_during_shutdown = false;
    // Cancelled when the last connection ends, for the shutdown to wait on.
    asio::steady_timer all_closed(executor, asio::steady_timer::time_point::max());

    for (;;) {
        std::uint64_t seen = shutdown.version();
        if (shutdown.value()) break;
        auto event = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                               shutdown.changed_since(seen));
        if (event.index() == 1) continue;  // re-checked at the top of the loop
        auto [ec, socket] = std::move(std::get<0>(event));
        if (ec) {
            logger->error("Socket accept error: {}", ec.message());
            co_await sleep_for(timings_.accept_retry);
            continue;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        logger->debug("Client connected to socket");

        if (connections.size() - evicting >= timings_.max_clients) {
            if (!evict_idlest(connections)) {
                logger->warn("Socket connection refused: {} clients have commands under way",
                             connections.size());
                boost::system::error_code close_ec;
                socket.close(close_ec);
                continue;
            }
            ++evicting;
        }
        auto conn = std::make_shared<Connection>(std::move(socket), timings_);
        auto at = connections.insert(connections.end(), conn);
        asio::co_spawn(
            executor,
            [&, at]() -> asio::awaitable<void> {
                co_await serve(*at, shared, shutdown, control_group_);
                // Open when the signal came, as it ends only now.
                if (shutdown.value()) served_during_shutdown = true;
                if ((*at)->evicted) --evicting;
                connections.erase(at);
                if (connections.empty()) all_closed.cancel();
            },
            [](std::exception_ptr ep) {
                if (ep) std::rethrow_exception(ep);
            });
    }

    // Connections still open were told by the same signal: idle ones end now, a running command
    // finishes and writes its reply first.
    while (!connections.empty())
        co_await all_closed.async_wait(asio::as_tuple(asio::use_awaitable));
    logger->info(served_during_shutdown ? "Socket server shutting down after client disconnect"
                                        : "Socket server shutting down");
    remove_socket_file(socket_path_);
}

}  // namespace corvale::service
