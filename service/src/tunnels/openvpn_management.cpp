/*
 * Asks a running openvpn over its Unix management socket whether it took the password and whether
 * the tunnel is up. query_management wraps query_once, which sends the password and then "state"
 * on a new connection, and reads the log on that same connection only when the state answer shows
 * a connected tunnel. Each connect, read and write races a timer, so a silent peer costs a bounded
 * time per step. A failed connect, or a failed write of the password or of "state", ends the query
 * with what the answer holds so far.
 */
#include "service/src/tunnels/openvpn_management.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// A timeout, an error and end of stream all come back as nullopt, so callers cannot tell them
// apart. as_tuple matters: errors stay values, whereas with a throwing token the || would keep
// waiting for the timer after a failed read.
asio::awaitable<std::optional<std::size_t>> read_some_for(
    asio::local::stream_protocol::socket& socket, asio::mutable_buffer buffer,
    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), limit);
    auto r = co_await (socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return std::nullopt;
    co_return n;
}

// False may still mean that part of the text went out, so callers give up the dialogue on this
// connection instead of sending again.
asio::awaitable<bool> write_for(asio::local::stream_protocol::socket& socket, std::string_view text,
                                std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), limit);
    auto r = co_await (asio::async_write(socket, asio::buffer(text.data(), text.size()),
                                         asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(r);
    co_return !ec && n == text.size();
}

constexpr std::string_view kPasswordAccepted = "SUCCESS: password is correct";

// The log history ends with a line "END"; openvpn keeps a few hundred lines at most.
asio::awaitable<std::string> read_log(asio::local::stream_protocol::socket& socket,
                                      std::chrono::milliseconds limit) {
    std::string text;
    // Each result awaited apart from its test: g++ 12 ends the awaited frame early inside a
    // condition.
    const bool asked = co_await write_for(socket, "log all\r\n", limit);
    if (!asked) co_return text;
    std::array<char, 8192> buffer{};
    // The cap is tested before each read, so the text can end up to 8191 bytes above 1 MiB.
    while (text.size() < (std::size_t{1} << 20)) {
        // The whole text is searched each time, so a marker split over two reads is found. END has
        // to fill its own line; a log line that merely contains it does not stop the loop.
        if (text.starts_with("END\r\n") || text.find("\nEND\r\n") != std::string::npos) break;
        auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), buffer.size()), limit);
        if (!n) break;
        text.append(buffer.data(), *n);
    }
    co_return text;
}

asio::awaitable<ManagementAnswer> query_once(const std::string& password,
                                             ManagementEndpoint endpoint) {
    using namespace asio::experimental::awaitable_operators;
    using asio::local::stream_protocol;
    ManagementAnswer answer;
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket socket(ex);
    {
        asio::steady_timer timer(ex, endpoint.connect_timeout);
        // A path too long for a Unix socket address throws here; query_management turns that into
        // an empty answer.
        stream_protocol::endpoint target(endpoint.socket_path);
        auto r = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The index is tested first because std::get<0> throws when the timer won. The outer get
        // takes the connect result, the inner one its error code.
        if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return answer;
    }
    std::array<char, 2048> buffer{};
    // The password prompt, then the verdict on the password: only the verdict matters to us.
    (void)co_await read_some_for(socket, asio::buffer(buffer.data(), 1024), endpoint.read_timeout);
    const bool sent = co_await write_for(socket, password + "\r\n", endpoint.read_timeout);
    if (!sent) co_return answer;
    if (auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), 1024),
                                        endpoint.read_timeout)) {
        answer.logged_in =
            std::string_view(buffer.data(), *n).find(kPasswordAccepted) != std::string_view::npos;
    }
    const bool asked = co_await write_for(socket, "state\r\n", endpoint.read_timeout);
    if (!asked) co_return answer;
    std::string text;
    // At most five reads, so with the default 1000 ms limit this loop ends within about five
    // seconds.
    for (int i = 0; i < 5 && text.find("END") == std::string::npos; ++i) {
        auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), buffer.size()),
                                        endpoint.read_timeout);
        if (!n) break;
        text += text::lossy_utf8(std::string_view(buffer.data(), *n));
    }
    // A verdict that missed the read above arrives in front of the state answer.
    if (text.find(kPasswordAccepted) != std::string::npos) answer.logged_in = true;
    answer.connected = management_reports_connected(text);
    if (answer.connected) {
        answer.logged_in = true;
        answer.log = co_await read_log(socket, endpoint.read_timeout);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return answer;
}

}  // namespace

// For example, "100,CONNECTED,SUCCESS" matches, while "100,RECONNECTING,ping-restart" and
// "100,CONNECTED,ERROR" do not.
bool management_reports_connected(std::string_view answer) {
    return answer.find("CONNECTED,SUCCESS") != std::string_view::npos;
}

// The arguments are taken by value because query_once refers to the password across its
// suspensions; this frame keeps it alive.
asio::awaitable<ManagementAnswer> query_management(std::string password,
                                                   ManagementEndpoint endpoint) {
    try {
        co_return co_await query_once(password, endpoint);
    } catch (const std::exception& e) {
        logger->debug("Management query failed: {}", e.what());
    }
    co_return ManagementAnswer{};
}

}  // namespace corvale::service
