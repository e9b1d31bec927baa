/*
 * Runs openvpn as a child process and polls its management port on loopback until the tunnel is
 * up, the child exits, the user cancels or the polls run out. The configuration is screened before
 * it is written, and both files openvpn needs are on disk before it starts. Each poll opens a
 * fresh management connection, and an exception there becomes an empty answer, so an interface
 * that is not ready yet just means another round. The password file goes as soon as a poll shows
 * that openvpn accepted the password.
 */
#include "service/src/openvpn_tunnel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
#include "service/src/files.hpp"
#include "service/src/openvpn_screen.hpp"
#include "service/src/vpn_handler.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using ipc::ServiceResponse;

namespace {

// Created on first use and shared by later calls.
auto logger() {
    static auto l = log::get("corvale_service::vpn_handler");
    return l;
}

// Races the read against a timer, so a silent peer costs at most `limit`. as_tuple makes an error
// an ordinary result: a failed read ends the race at once instead of throwing. Timeout, error and
// end of stream all come back as nullopt.
asio::awaitable<std::optional<std::size_t>> read_some_for(asio::ip::tcp::socket& socket,
                                                          asio::mutable_buffer buffer,
                                                          std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), limit);
    auto r = co_await (socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the read finished first, index 1 the timer.
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return std::nullopt;
    co_return n;
}

// async_write goes on until the whole text is sent, so `limit` covers all of it and not each
// piece. `text` is only a view: its storage must live until the await ends.
asio::awaitable<bool> write_for(asio::ip::tcp::socket& socket, std::string_view text,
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

// Holds the password by reference; query_management keeps the string in its own frame while this
// runs. A step that fails early returns what is known so far, with `connected` still false.
asio::awaitable<ManagementAnswer> query_once(const std::string& password,
                                             ManagementEndpoint endpoint) {
    using namespace asio::experimental::awaitable_operators;
    using asio::ip::tcp;
    ManagementAnswer answer;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    {
        // Connecting has its own limit. A refused port, as when openvpn has not opened it yet,
        // ends the race early and gives an empty answer.
        asio::steady_timer timer(ex, endpoint.connect_timeout);
        tcp::endpoint target(asio::ip::address_v4::loopback(), endpoint.port);
        auto r = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // The inner get picks the connect's result tuple, the outer one its error code.
        if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return answer;
    }
    std::array<char, 2048> buffer{};
    // The password prompt, then the verdict on the password: only the verdict matters to us.
    (void)co_await read_some_for(socket, asio::buffer(buffer.data(), 1024), endpoint.read_timeout);
    // The joined string is a temporary that lives until the end of this whole expression, so the
    // view passed to write_for stays valid across the await.
    if (!co_await write_for(socket, password + "\r\n", endpoint.read_timeout)) co_return answer;
    // A missing verdict does not end the query: it may arrive in a later read, and the state
    // answer is searched for it too.
    if (auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), 1024),
                                        endpoint.read_timeout)) {
        answer.logged_in =
            std::string_view(buffer.data(), *n).find(kPasswordAccepted) != std::string_view::npos;
    }
    if (!co_await write_for(socket, "state\r\n", endpoint.read_timeout)) co_return answer;
    std::string text;
    // One answer may arrive in several pieces, so they are joined before the search for END. Five
    // reads at most bound the wait to five read timeouts; a failed read ends the loop, but the
    // text gathered by then still counts.
    for (int i = 0; i < 5 && text.find("END") == std::string::npos; ++i) {
        auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), buffer.size()),
                                        endpoint.read_timeout);
        if (!n) break;
        text += process::lossy_utf8(std::string_view(buffer.data(), *n));
    }
    // If the prompt came in two pieces, the read meant for the verdict took the second one, and
    // the verdict lands here.
    if (text.find(kPasswordAccepted) != std::string::npos) answer.logged_in = true;
    answer.connected = management_reports_connected(text);
    // The interface answers "state" only after a login, so a connected answer proves the password
    // was accepted even when the verdict was missed.
    if (answer.connected) answer.logged_in = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return answer;
}

// A non-empty override replaces the normal search: when none of its paths is a regular file the
// result is nullopt, with no fallback to find_openvpn.
std::optional<std::string> locate_openvpn() {
    const auto& candidates = openvpn_program_override();
    if (candidates.empty()) return find_openvpn();
    for (const auto& path : candidates) {
        if (process::is_regular_file_no_follow(path)) return path;
    }
    return std::nullopt;
}

}  // namespace

// --management takes address, port and password file in that order, and the port must match the
// one connect_openvpn polls. --script-security 0 forbids external programs and follows --config,
// so it is parsed after the file's own settings.
std::vector<std::string> openvpn_arguments(const std::string& config_path,
                                           const std::string& password_path) {
    return {"--config", config_path,   "--management",      "127.0.0.1",
            "7505",     password_path, "--script-security", "0"};
}

// A state line such as "12345,CONNECTED,SUCCESS,..." matches; one that reads "12345,WAIT,..." does
// not.
bool management_reports_connected(std::string_view answer) {
    return answer.find("CONNECTED,SUCCESS") != std::string_view::npos;
}

// Takes the password by value so that it lives in this coroutine's frame for as long as query_once
// refers to it.
asio::awaitable<ManagementAnswer> query_management(std::string password,
                                                   ManagementEndpoint endpoint) {
    try {
        co_return co_await query_once(password, endpoint);
    } catch (const std::exception& e) {
        logger()->debug("Management query failed: {}", e.what());
    }
    co_return ManagementAnswer{};
}

// Returns the one shared list by reference, so a caller can fill it; while it is empty
// locate_openvpn searches as usual.
std::vector<std::string>& openvpn_program_override() {
    static std::vector<std::string> candidates;
    return candidates;
}

asio::awaitable<ServiceResponse> VpnHandler::connect_openvpn(const std::string& config) {
    endpoint_port_ = openvpn_endpoint_port(config);
    if (cancelled_before_start("OpenVPN connect cancelled before start")) co_return get_status();
    begin_connecting(ipc::VpnProtocol::OpenVpn);

    // A refused configuration returns here, before any file is written or process started.
    if (auto e = openvpn_config_error(config)) co_return fail(*e);
    const std::string config_path = paths_.openvpn_config();
    const std::string password_path = paths_.openvpn_password();
    if (auto w = write_file(config_path, config, 0600); !w)
        co_return fail("Failed to write OVPN config: " + w.error());
    auto program = locate_openvpn();
    if (!program) co_return fail("openvpn.exe not found. Please install OpenVPN.");
    // Written before the start because openvpn is given only the path and reads the password from
    // there.
    if (auto w = write_file(password_path, secrets_.openvpn_password, 0600); !w) {
        co_return fail("Failed to write mgmt password file: " + w.error());
    }
    if (auto started =
            children_.start_openvpn(*program, openvpn_arguments(config_path, password_path));
        !started) {
        remove_quietly(config_path);
        remove_quietly(password_path);
        co_return fail(started.error());
    }

    const ManagementEndpoint management{7505, timings_.management_timeout,
                                        std::chrono::milliseconds(1000)};
    bool password_on_disk = true;
    // Each round sleeps, then looks for a cancel, then for an exited child, and only then asks the
    // interface. A child that died is thus reported with its exit status, not taken for a port
    // that does not answer.
    for (int poll = 0; poll < timings_.openvpn_polls; ++poll) {
        co_await sleep_for(timings_.tunnel_poll);
        if (is_cancelled()) {
            logger()->info("OpenVPN connect cancelled by user");
            co_return co_await disconnect();
        }
        if (auto& slot = children_.openvpn_child()) {
            auto exited = slot->try_wait();
            // The outer test is whether the check worked, the inner one whether there is an exit
            // status. A child still running falls through to the query.
            if (exited && *exited) {
                process::ExitStatus status = **exited;
                slot->close_pipes();
                slot.reset();
                remove_quietly(config_path);
                // Nobody is left to read the password; it must not outlive the process.
                remove_quietly(password_path);
                co_return fail("OpenVPN exited with status: " + status.describe());
            }
        }
        auto answer = co_await query_management(secrets_.openvpn_password, management);
        // The flag makes this removal happen once; later polls log in with the password held in
        // memory.
        if (answer.logged_in && password_on_disk) {
            // The interface took our password, so openvpn has read the file.
            remove_quietly(password_path);
            password_on_disk = false;
        }
        // The child and its configuration file stay in place for the running tunnel.
        if (answer.connected) co_return finish_connected("OpenVPN tunnel is active");
    }

    if (auto& slot = children_.openvpn_child()) {
        // The child moves into a shared pointer that the lambda owns, and the slot is emptied
        // before the await, so other code finds no child there while this one is being killed.
        auto child = std::make_shared<process::Child>(std::move(*slot));
        slot.reset();
        // Waiting for the killed process blocks, so it is handed to run_blocking and does not hold
        // up the coroutines; the wait also reaps it.
        co_await run_blocking([child] {
            child->send_signal(SIGKILL);
            (void)child->wait();
            child->close_pipes();
        });
    }
    remove_quietly(config_path);
    remove_quietly(password_path);
    co_return fail("OpenVPN tunnel did not come up within 30 seconds");
}

}  // namespace corvale::service
