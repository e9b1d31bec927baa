/*
 * Serves length-limited request frames over a Unix socket, one client at a time: the accept loop
 * finishes a connection before it takes the next, and further clients wait in the listen backlog.
 * Bytes read from a client collect in a buffer, complete frames are decoded from it, and each is
 * answered in order through the shared handler under its lock. A deadline bounds each connection,
 * and the shutdown flag interrupts both a waiting accept and a waiting read. The socket file is
 * removed before binding and again on shutdown.
 */
#include "service/src/socket_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/ipc.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using stream = asio::local::stream_protocol;
using ipc::ServiceResponse;

namespace {

auto logger() {
    static auto l = log::get("corvale_service::pipe_server");
    return l;
}

// Size of one read, not a limit on messages: longer ones build up over several reads until
// kMaxMessageSize.
constexpr std::size_t kChunkSize = 65536;

// A listening socket that is non-blocking and close-on-exec from the start.
std::expected<int, std::string> bind_listener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte stays free for the terminating zero that the cleared struct provides. With Linux's
    // 108-byte sun_path, a path of 107 characters fits and one of 108 is refused.
    if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(process::os_error(ENAMETOOLONG));
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // close() may overwrite errno, so the cause is saved first.
        int err = errno;
        ::close(fd);
        return std::unexpected(process::os_error(err));
    }
    return fd;
}

// Errors are ignored because a missing file is the normal case. A file left by an earlier run must
// go, since bind() fails on a path that already exists.
void remove_socket_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

using ConnectionResult = std::expected<void, std::string>;

// The frame is a local of this coroutine, so it outlives the asynchronous write that points into
// it. async_write goes on until all bytes are sent or an error occurs.
asio::awaitable<ConnectionResult> write_reply(stream::socket& socket, const ServiceResponse& reply) {
    std::string frame = ipc::encode_frame(ipc::encode_response_body(reply));
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    if (n != frame.size()) co_return std::unexpected(std::string("write made no progress"));
    co_return ConnectionResult{};
}

// Version and token checks, then the command under the controller's lock.
asio::awaitable<ServiceResponse> answer(const ipc::ServiceRequest& request, SharedHandler& shared) {
    // Checked before the lock and the token, so even a Ping of another version gets the mismatch
    // reply, and gets it without waiting for a running command.
    if (request.version != ipc::kProtocolVersion) {
        co_return ServiceResponse::failure(fmt::format("Protocol version mismatch: got {}, expected {}",
                                                       request.version, ipc::kProtocolVersion));
    }
    // Held until the reply is ready, so commands never overlap with each other or with the tunnel
    // watcher's check.
    auto guard = co_await shared.mutex.lock();
    // Ping alone passes without a token. The socket file's own mode is 0666, so the token decides
    // who may give the other commands. The comparison takes no shortcut at the first differing
    // byte, which would reveal how much of a guess was right.
    if (!std::holds_alternative<ipc::cmd::Ping>(request.command) &&
        !ipc::constant_time_equal(request.token, shared.handler.ipc_token())) {
        logger()->warn("Rejected unauthenticated IPC request");
        co_return ServiceResponse::failure("Authentication failed");
    }
    co_return co_await shared.handler.handle_command(request.command);
}

asio::awaitable<ConnectionResult> handle_connection(stream::socket& socket, SharedHandler& shared,
                                                    WatchFlag& shutdown) {
    std::vector<char> chunk(kChunkSize, 0);
    std::string buffer;
    // A shutdown request interrupts the read it finds waiting.
    auto interrupt = shutdown.subscribe([&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    for (;;) {
        // The subscription only interrupts a read already waiting. A shutdown set while a reply
        // was being written is noticed here.
        if (shutdown.value()) co_return ConnectionResult{};
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted && shutdown.value()) co_return ConnectionResult{};
        if (ec == asio::error::operation_aborted) {
            // Cut off by the connection deadline rather than by a shutdown: stop here.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return ConnectionResult{};
            continue;
        }
        // The client hung up, which is a normal end; an incomplete frame still in the buffer is
        // dropped.
        if (ec == asio::error::eof || (!ec && n == 0)) co_return ConnectionResult{};
        if (ec) co_return std::unexpected(ec.message());
        buffer.append(chunk.data(), n);
        // The limit applies to everything unanswered at this moment, so several small frames sent
        // together count as a sum.
        if (buffer.size() > ipc::kMaxMessageSize) {
            logger()->warn("Socket buffer exceeded 1 MB, disconnecting client");
            co_return std::unexpected(std::string("Buffer overflow: message too large"));
        }

        // Answer every complete frame in order; the unread rest moves to the front afterwards.
        std::size_t offset = 0;
        for (;;) {
            // There are three outcomes: an error, an empty optional when the frame is still
            // incomplete, or a request with its length. With frames of 40 and 60 bytes and 10
            // bytes of a third, offset goes 0, 40, 100; the third decode finds nothing complete,
            // and the erase below leaves those 10 bytes for the next read.
            auto decoded = ipc::decode_request(std::string_view(buffer).substr(offset));
            if (!decoded) {
                logger()->error("Failed to decode message: {}", decoded.error());
                // After a bad frame there is no telling where the next one starts, so all buffered
                // bytes are discarded. The client is told and may go on over the same connection.
                buffer.clear();
                offset = 0;
                auto w = co_await write_reply(socket, ServiceResponse::failure("Invalid message: " + decoded.error()));
                if (!w) co_return w;
                break;
            }
            if (!*decoded) break;
            offset += (*decoded)->consumed;
            ServiceResponse reply = co_await answer((*decoded)->request, shared);
            auto w = co_await write_reply(socket, reply);
            if (!w) co_return w;
        }
        buffer.erase(0, offset);
    }
}

}  // namespace

asio::awaitable<void> SocketServer::run(SharedHandler& shared, WatchFlag& shutdown) {
    auto executor = co_await asio::this_coro::executor;
    {
        std::error_code ec;
        // A failure here is not reported at once; it shows up when bind() fails.
        fs::create_directories(fs::path(socket_path_).parent_path(), ec);
    }
    remove_socket_file(socket_path_);
    auto fd = bind_listener(socket_path_);
    if (!fd) {
        logger()->error("Failed to bind {}: {}", socket_path_, fd.error());
        co_return;
    }
    stream::acceptor acceptor(executor);
    boost::system::error_code assign_ec;
    // On success the acceptor owns the descriptor and closes it; on failure it is still ours to
    // close.
    acceptor.assign(stream(), *fd, assign_ec);
    if (assign_ec) {
        ::close(*fd);
        logger()->error("Failed to bind {}: {}", socket_path_, assign_ec.message());
        co_return;
    }
    ::chmod(socket_path_.c_str(), 0666);
    logger()->info("Socket server listening on {}", socket_path_);

    for (;;) {
        // Taken before the flag is tested, so that a change between the test and the wait below
        // still counts as new to changed_since.
        std::uint64_t seen = shutdown.version();
        if (shutdown.value()) {
            logger()->info("Socket server shutting down");
            remove_socket_file(socket_path_);
            co_return;
        }
        auto event = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                               shutdown.changed_since(seen));
        if (event.index() == 1) continue;  // re-checked at the top of the loop
        auto [ec, socket] = std::move(std::get<0>(event));
        if (ec) {
            logger()->error("Socket accept error: {}", ec.message());
            // Causes such as running out of descriptors tend to last; without the pause this loop
            // would spin and flood the log.
            co_await sleep_for(timings_.accept_retry);
            continue;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        logger()->debug("Client connected to socket");

        // Covers the whole connection, not the idle time between requests: a client that asks
        // something every 10 seconds is still cut off when it expires. As nobody else is served
        // meanwhile, this limits how long one client can hold up the rest.
        asio::steady_timer deadline(executor, timings_.connection_deadline);
        // Whichever side finishes first cancels the other, and the result comes only after both
        // have ended. The handler is therefore no longer using the socket when it is closed below.
        auto outcome = co_await (handle_connection(socket, shared, shutdown) ||
                                 deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            logger()->warn("Socket connection timed out (120s), disconnecting client");
        } else if (auto& result = std::get<0>(outcome); !result) {
            logger()->warn("Socket connection ended: {}", result.error());
        }
        boost::system::error_code close_ec;
        socket.shutdown(stream::socket::shutdown_both, close_ec);
        socket.close(close_ec);

        if (shutdown.value()) {
            logger()->info("Socket server shutting down after client disconnect");
            remove_socket_file(socket_path_);
            co_return;
        }
    }
}

}  // namespace corvale::service
