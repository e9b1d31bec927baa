#include "service/src/tunnels/openvpn_management.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

asio::awaitable<std::optional<std::size_t>> read_some_for(
    asio::local::stream_protocol::socket& socket, asio::mutable_buffer buffer,
    std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), limit);
    auto r = co_await (socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return std::size_t{0};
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

constexpr std::string_view kPasswordPrompt = "ENTER PASSWORD:";
constexpr std::string_view kPasswordAccepted = "SUCCESS: password is correct";

}  // namespace

asio::awaitable<bool> ManagementSession::open(std::string password, ManagementEndpoint endpoint) {
    using namespace asio::experimental::awaitable_operators;
    close();
    read_timeout_ = endpoint.read_timeout;
    try {
        asio::steady_timer timer(socket_.get_executor(), endpoint.connect_timeout);
        asio::local::stream_protocol::endpoint target(endpoint.socket_path);
        auto r = co_await (socket_.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() != 0 || std::get<0>(std::get<0>(r))) {
            close();
            co_return false;
        }
        closed_ = false;
        // The prompt ends without a line feed; the verdict on the password is a line.
        std::array<char, 1024> buffer{};
        std::string seen;
        for (int i = 0; i < 4 && seen.find(kPasswordPrompt) == std::string::npos; ++i) {
            auto n = co_await read_some_for(socket_, asio::buffer(buffer), read_timeout_);
            if (!n || *n == 0) break;
            seen.append(buffer.data(), *n);
        }
        const bool sent = co_await write_for(socket_, password + "\r\n", read_timeout_);
        if (!sent) {
            close();
            co_return false;
        }
        for (int i = 0; i < 8; ++i) {
            auto lines = co_await read_lines(read_timeout_);
            for (const auto& line : lines) {
                if (line.starts_with(kPasswordPrompt)) {
                    std::string_view after = std::string_view(line).substr(kPasswordPrompt.size());
                    if (after.starts_with(kPasswordAccepted)) co_return true;
                }
                if (line.starts_with(kPasswordAccepted)) co_return true;
                if (line.starts_with("ERROR")) {
                    close();
                    co_return false;
                }
            }
            if (lines.empty()) break;
        }
    } catch (const std::exception& e) {
        logger->debug("Management connection failed: {}", e.what());
    }
    close();
    co_return false;
}

asio::awaitable<bool> ManagementSession::send(std::string command) {
    if (closed_) co_return false;
    try {
        const bool sent = co_await write_for(socket_, command, read_timeout_);
        if (!sent) close();
        co_return sent;
    } catch (const std::exception& e) {
        logger->debug("Management write failed: {}", e.what());
    }
    close();
    co_return false;
}

asio::awaitable<std::vector<std::string>> ManagementSession::read_lines(
    std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    if (closed_) co_return lines;
    try {
        std::array<char, 8192> buffer{};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (lines.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto n = co_await read_some_for(socket_, asio::buffer(buffer), left);
            if (!n) break;
            if (*n == 0) {
                close();
                break;
            }
            auto more = split_management_lines(rest_, std::string_view(buffer.data(), *n));
            for (auto& l : more) lines.push_back(text::lossy_utf8(l));
        }
    } catch (const std::exception& e) {
        logger->debug("Management read failed: {}", e.what());
        close();
    }
    co_return lines;
}

void ManagementSession::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    closed_ = true;
    rest_.clear();
}

std::vector<std::string> ManagementSession::lines_now() {
    std::vector<std::string> lines;
    if (closed_) return lines;
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    std::array<char, 8192> buffer{};
    // Bounded: whatever floods past it is read at the next look.
    for (int i = 0; i < 64 && !ec; ++i) {
        const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec || n == 0) {
            close();
            break;
        }
        for (auto& l : split_management_lines(rest_, std::string_view(buffer.data(), n)))
            lines.push_back(text::lossy_utf8(l));
    }
    if (!closed_) socket_.non_blocking(false, ec);
    return lines;
}

asio::awaitable<std::optional<OpenVpnState>> ask_state(ManagementSession& session,
                                                       std::string command,
                                                       std::chrono::milliseconds limit) {
    const bool asked = co_await session.send(std::move(command));
    if (!asked) co_return std::nullopt;
    std::optional<OpenVpnState> state;
    // The answer is the current record and "END"; notifications may come between.
    for (int i = 0; i < 16 && !session.closed(); ++i) {
        auto lines = co_await session.read_lines(limit);
        if (lines.empty()) break;
        bool end = false;
        for (const auto& line : lines) {
            auto parsed = parse_management_line(line);
            if (parsed.kind == ManagementLine::Kind::State) {
                if (parsed.state) state = std::move(parsed.state);
                continue;
            }
            if (parsed.kind != ManagementLine::Kind::Reply) continue;
            if (parsed.text == "END") {
                end = true;
                break;
            }
            if (auto s = parse_state_record(parsed.text)) state = std::move(s);
        }
        if (end) break;
    }
    co_return state;
}

asio::awaitable<std::optional<OpenVpnState>> query_state(std::string password,
                                                         ManagementEndpoint endpoint) {
    ManagementSession session(co_await asio::this_coro::executor);
    const bool in = co_await session.open(password, endpoint);
    if (!in) co_return std::nullopt;
    auto state = co_await ask_state(session, "state\r\n", endpoint.read_timeout);
    session.close();
    co_return state;
}

}  // namespace corvale::service
