#include "service/src/tunnels/openvpn_tunnel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/daemon/async.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/src/system/files.hpp"
#include "service/src/system/secrets.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using readers::openvpn_arguments;
using readers::OpenVpnConfig;
using readers::read_openvpn_config;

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
    if (ec || n == 0) co_return std::nullopt;
    co_return n;
}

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
    if (!co_await write_for(socket, "log all\r\n", limit)) co_return text;
    std::array<char, 8192> buffer{};
    while (text.size() < (std::size_t{1} << 20)) {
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
        stream_protocol::endpoint target(endpoint.socket_path);
        auto r = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return answer;
    }
    std::array<char, 2048> buffer{};
    // The password prompt, then the verdict on the password: only the verdict matters to us.
    (void)co_await read_some_for(socket, asio::buffer(buffer.data(), 1024), endpoint.read_timeout);
    if (!co_await write_for(socket, password + "\r\n", endpoint.read_timeout)) co_return answer;
    if (auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), 1024),
                                        endpoint.read_timeout)) {
        answer.logged_in =
            std::string_view(buffer.data(), *n).find(kPasswordAccepted) != std::string_view::npos;
    }
    if (!co_await write_for(socket, "state\r\n", endpoint.read_timeout)) co_return answer;
    std::string text;
    for (int i = 0; i < 5 && text.find("END") == std::string::npos; ++i) {
        auto n = co_await read_some_for(socket, asio::buffer(buffer.data(), buffer.size()),
                                        endpoint.read_timeout);
        if (!n) break;
        text += text::lossy_utf8(std::string_view(buffer.data(), *n));
    }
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

bool management_reports_connected(std::string_view answer) {
    return answer.find("CONNECTED,SUCCESS") != std::string_view::npos;
}

asio::awaitable<ManagementAnswer> query_management(std::string password,
                                                   ManagementEndpoint endpoint) {
    try {
        co_return co_await query_once(password, endpoint);
    } catch (const std::exception& e) {
        logger->debug("Management query failed: {}", e.what());
    }
    co_return ManagementAnswer{};
}

asio::awaitable<UpResult> OpenVpnTunnel::up(const std::string& config, const OpenVpnConfig& read) {
    const std::string config_path = ctx_.paths.openvpn_config();
    const std::string password_path = ctx_.paths.openvpn_password();
    const std::string socket_path = ctx_.paths.openvpn_management_socket();
    // Only root may reach the management socket and the files beside it.
    ::chmod(ctx_.paths.openvpn_dir().c_str(), 0700);
    if (auto w = write_file(config_path, config, 0600); !w) {
        co_return UpResult::failed("Failed to write OVPN config: " + w.error());
    }
    auto program = find_openvpn(ctx_.paths);
    if (!program) co_return UpResult::failed("openvpn.exe not found. Please install OpenVPN.");
    // A new password for every run: one that outlived a run would open the next one.
    const std::string password = fresh_password(ctx_.paths.urandom);
    if (auto w = write_file(password_path, password, 0600); !w) {
        co_return UpResult::failed("Failed to write mgmt password file: " + w.error());
    }
    remove_quietly(socket_path);
    auto& children = ctx_.children;
    if (auto started = children.start_openvpn(
            *program, openvpn_arguments(config_path, password_path, socket_path, read));
        !started) {
        co_return UpResult::failed(started.error());
    }

    const ManagementEndpoint management{socket_path, ctx_.timings.management_timeout,
                                        std::chrono::milliseconds(1000)};
    bool password_on_disk = true;
    for (int poll = 0; poll < ctx_.timings.openvpn_polls; ++poll) {
        co_await sleep_for(ctx_.timings.tunnel_poll);
        if (ctx_.is_cancelled()) co_return UpResult::cancelled("OpenVPN connect cancelled by user");
        if (auto& slot = children.openvpn_child()) {
            auto exited = slot->try_wait();
            if (exited && *exited)
                co_return UpResult::failed("OpenVPN exited with status: " + (*exited)->describe());
        }
        auto answer = co_await query_management(password, management);
        if (answer.logged_in && password_on_disk) {
            // The interface took our password, so openvpn has read the file.
            remove_quietly(password_path);
            password_on_disk = false;
        }
        if (!answer.connected) continue;
        OpenVpnPushed pushed = openvpn_pushed_dns(answer.log, read.pull_filters, read.route_nopull);
        for (const auto& v : pushed.ignored) logger->warn("Ignoring pushed DNS value '{}'", v);
        if (auto d = ctx_.resolver.apply(std::string(names::kTunInterface), pushed.dns); !d) {
            co_return UpResult::failed("Failed to set the tunnel's DNS servers: " + d.error());
        }
        co_return UpResult::connected("OpenVPN tunnel is active");
    }
    co_return UpResult::failed("OpenVPN tunnel did not come up within 30 seconds");
}

asio::awaitable<void> OpenVpnTunnel::down() {
    // While the tun device still exists: systemd-resolved reverts per link.
    ctx_.resolver.restore();
    co_await ctx_.children.stop_openvpn();
}

std::optional<std::string> OpenVpnTunnel::alive() {
    auto& slot = ctx_.children.openvpn_child();
    if (!slot) return "OpenVPN tunnel went down: openvpn is not running";
    auto exited = slot->try_wait();
    if (exited && *exited)
        return "OpenVPN tunnel went down: openvpn exited with status: " + (*exited)->describe();
    return std::nullopt;
}

asio::awaitable<void> OpenVpnTunnel::clean_stale() {
    ctx_.children.cleanup_stale_pid(ChildProcesses::Program::OpenVpn);
    co_return;
}

std::optional<PacketCounts> OpenVpnTunnel::packets() {
    return read_packet_counts(ctx_.paths.net_class_dir, names::kTunInterface);
}

boost::asio::awaitable<UpResult> OpenVpnTunnel::bring_up(const ipc::ServiceCommand& request) {
    const auto* c = std::get_if<ipc::cmd::ConnectOpenVpn>(&request);
    if (!c) co_return UpResult::failed("not an OpenVPN request");
    const OpenVpnConfig read = read_openvpn_config(c->config);
    if (read.error) co_return UpResult::failed(*read.error);
    co_return co_await up(c->config, read);
}

}  // namespace corvale::service
