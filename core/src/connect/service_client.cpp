/*
 * Carries one command to the daemon over a Unix socket and brings back one reply, all under a
 * deadline fixed when `send` starts. `send` picks the limit by command type, reads the token and
 * encodes the frame; `exchange` then connects with retries, writes the frame and reads until a
 * whole reply is in. The socket is non-blocking, so waiting on it goes through `wait_for`, which
 * watches the deadline. Problems inside the exchange travel as a Failure, and `send` turns them
 * into Service errors. `reach` builds on `send` and tells a silent daemon from an absent one by
 * the start of the error message.
 */
#include "core/src/connect/service_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace corvale::core {

namespace {

using Clock = std::chrono::steady_clock;
// Replies are a few hundred bytes; larger ones take more reads.
constexpr std::size_t kReadChunk = 4096;

constinit const corvale::log::Logger logger{"corvale_core::vpn::service_client"};

// What went wrong inside the exchange: a message, or the deadline.
struct Failure {
    // When true, `message` stays empty: `send` words the time-out, as it knows the limit in
    // seconds.
    bool timed_out = false;
    std::string message;
};

// Milliseconds left, in the form poll() takes. The cast drops the fraction and the +1 makes up for
// it, so poll does not wake early: 1.4 ms left gives 2. Less than one whole millisecond gives 0,
// which `wait_for` takes as time up.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out anew on each round, so signals that interrupt poll() cannot
    // stretch the wait past the deadline.
    for (;;) {
        int ms = remaining_ms(deadline);
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        // Also true when poll() reports an error or a hang-up instead of `events`; the caller's
        // next call on the socket brings out which.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let the next call report the error
        if (r == 0 && Clock::now() >= deadline) return false;
    }
}

std::expected<std::string, std::string> read_token(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    unique_fd guard(fd);
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(process::os_error(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    // Trimmed so that a newline at the end of the file does not become part of the token.
    return std::string(text::trim_ascii(data));
}

std::expected<unique_fd, Failure> connect_once(const std::string& path,
                                               Clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the memcpy below copies too. With
    // the 108-byte sun_path of Linux, 107 characters still fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(Failure{false, process::os_error(ENAMETOOLONG)});
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) return std::unexpected(Failure{false, process::os_error(errno)});
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
    // A full backlog (EAGAIN) counts as a failed attempt; only a connect in progress is waited on.
    if (errno != EINPROGRESS) return std::unexpected(Failure{false, process::os_error(errno)});
    if (!wait_for(sock.get(), POLLOUT, deadline)) return std::unexpected(Failure{true, {}});
    // A connect that failed also ends the wait, so being writable proves nothing yet; SO_ERROR
    // holds the real result.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(Failure{false, process::os_error(err)});
    return sock;
}

std::expected<ipc::ServiceResponse, Failure> exchange(const ServiceClientSettings& settings,
                                                      const std::string& frame,
                                                      Clock::time_point deadline,
                                                      const std::function<void()>& on_connected) {
    unique_fd sock;
    // A setting of zero or less still makes one attempt.
    const int attempts = settings.connect_attempts < 1 ? 1 : settings.connect_attempts;
    for (int attempt = 1;; ++attempt) {
        auto c = connect_once(settings.socket_path, deadline);
        if (c) {
            sock = std::move(*c);
            on_connected();
            break;
        }
        // Not retried: the deadline is shared by the whole exchange, so no time is left for
        // another attempt.
        if (c.error().timed_out) return std::unexpected(c.error());
        if (attempt >= attempts)
            return std::unexpected(Failure{
                false, "Cannot connect to Corvale service (is it running?): " + c.error().message});
        logger->debug("Socket connect attempt {} failed: {}", attempt, c.error().message);
        auto pause_end = Clock::now() + settings.retry_pause;
        // With the default settings, six attempts have five pauses of 500 ms between them, 2.5 s
        // in all. That fits in the 5 s given to Ping, so a missing daemon ends in a connection
        // error and not in a time-out. When a pause would reach the deadline, only the rest of the
        // time is slept and the time-out is reported.
        if (pause_end >= deadline) {
            std::this_thread::sleep_until(deadline);
            return std::unexpected(Failure{true, {}});
        }
        std::this_thread::sleep_until(pause_end);
    }

    // A fresh connection takes a small request at once; waiting comes only when the socket is full.
    std::size_t written = 0;
    // send() may take only part of the frame; `written` marks where the next round goes on.
    while (written < frame.size()) {
        ssize_t n =
            ::send(sock.get(), frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (!wait_for(sock.get(), POLLOUT, deadline))
                    return std::unexpected(Failure{true, {}});
                continue;
            }
            return std::unexpected(Failure{false, "IPC write failed: " + process::os_error(errno)});
        }
        if (n == 0) return std::unexpected(Failure{false, "IPC write failed: wrote zero bytes"});
        written += static_cast<std::size_t>(n);
    }

    std::string buffer;
    char chunk[kReadChunk];
    for (;;) {
        // Scanned before each read, so a reply that comes in pieces is put together in `buffer`,
        // and reading ends with the frame instead of waiting for the daemon to close.
        auto scan = ipc::scan_frame(buffer);
        if (auto* big = std::get_if<ipc::FrameTooLarge>(&scan))
            return std::unexpected(Failure{false, ipc::message_too_large(big->announced)});
        if (auto* done = std::get_if<ipc::FrameComplete>(&scan)) {
            auto reply = ipc::parse_response(done->body);
            if (!reply)
                return std::unexpected(
                    Failure{false, "Failed to decode response: " + reply.error()});
            return *reply;
        }
        if (!wait_for(sock.get(), POLLIN, deadline)) return std::unexpected(Failure{true, {}});
        ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            // Neither is a failure: the loop goes back to `wait_for`, which still keeps the
            // deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(Failure{false, "IPC read failed: " + process::os_error(errno)});
        }
        if (n == 0)
            return std::unexpected(Failure{false, "Service closed connection unexpectedly"});
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The choice is made at compile time from the command's type. A type not named here gets `other`,
// so a new slow command must be added to a branch to get more time: by default 45 s under
// `connect` against 10 s under `other`.
std::chrono::seconds ServiceTimeouts::for_command(const ipc::ServiceCommand& command) const {
    return std::visit(
        [this]<typename T>(const T&) {
            // A settings change waits behind a reconnection attempt, which runs as long as a
            // connect: `corvale lockdown off` must get through while the daemon reconnects.
            if constexpr (std::is_same_v<T, ipc::cmd::ConnectWireGuard> ||
                          std::is_same_v<T, ipc::cmd::ConnectOpenVpn> ||
                          std::is_same_v<T, ipc::cmd::ConnectXray> ||
                          std::is_same_v<T, ipc::cmd::SetSettings>)
                return connect;
            else if constexpr (std::is_same_v<T, ipc::cmd::Disconnect>)
                return disconnect;
            else if constexpr (std::is_same_v<T, ipc::cmd::GetStatus> ||
                               std::is_same_v<T, ipc::cmd::Ping> ||
                               std::is_same_v<T, ipc::cmd::GetSettings>)
                return query;
            else
                return other;
        },
        command);
}

Result<ipc::ServiceResponse> ServiceClient::send(const ipc::ServiceCommand& command) const {
    const auto limit = settings_.timeouts.for_command(command);
    // Set before the token is read, so all the work below counts against the limit.
    const auto deadline = Clock::now() + limit;

    std::string token;
    std::string token_error;
    if (auto t = read_token(settings_.token_file))
        token = std::move(*t);
    else
        token_error = std::move(t.error());
    // Said once a daemon is there to refuse the request: with no daemon (and so no token file),
    // the connection failure alone is the news.
    auto tell_token_error = [&] {
        if (!token_error.empty())
            logger->error("Failed to read IPC token from {}: {} — commands will fail auth",
                          settings_.token_file, token_error);
    };

    std::string frame;
    // Encoding can throw; caught here so that callers get a Result for this failure as well.
    try {
        frame =
            ipc::encode_frame(ipc::encode_request_body({ipc::kProtocolVersion, token, command}));
    } catch (const std::exception& e) {
        return std::unexpected(CoreError::service(std::string("Failed to encode: ") + e.what()));
    }

    auto reply = exchange(settings_, frame, deadline, tell_token_error);
    if (reply) return std::move(*reply);
    // With a limit of 5 s the text is "Service response timed out after 5s". `reach` recognises a
    // time-out by this prefix, so both places must keep using the constant.
    if (reply.error().timed_out)
        return std::unexpected(
            CoreError::service(std::string(kTimedOutPrefix) + std::to_string(limit.count()) + "s"));
    return std::unexpected(CoreError::service(std::move(reply.error().message)));
}

bool ServiceSender::is_running() const {
    return reach() == DaemonReach::Running;
}

// A reply with success false counts as NotRunning, as does any error other than a time-out. The
// result is also stored for last_reach().
DaemonReach ServiceSender::reach() const {
    auto reply = send(ipc::cmd::Ping{});
    if (reply && reply->success)
        last_reach_ = DaemonReach::Running;
    else if (!reply && reply.error().kind == CoreError::Kind::Service &&
             reply.error().message.starts_with(kTimedOutPrefix))
        last_reach_ = DaemonReach::NotAnswering;
    else
        last_reach_ = DaemonReach::NotRunning;
    return last_reach_;
}

}  // namespace corvale::core
