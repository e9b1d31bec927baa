/*
 * Brings a WireGuard tunnel up and down through wg-quick and judges it live by its first
 * handshake. The connect coroutine records the endpoint port, screens the text, writes it to disk
 * and only then runs wg-quick on that file; after that it polls `wg show` and looks for a
 * handshake time. Success from wg-quick is not enough, since an interface comes up without hearing
 * from its peer. Errors end in fail(), a cancel seen while polling ends in disconnect().
 */
#include "service/src/wireguard_tunnel.hpp"

#include <filesystem>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
#include "service/src/files.hpp"
#include "service/src/vpn_handler.hpp"
#include "service/src/wireguard_screen.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
using ipc::ServiceResponse;

namespace {

auto logger() {
    static auto l = log::get("corvale_service::vpn_handler");
    return l;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Each line holds a peer's key and the time of its last handshake in seconds, 0 meaning none yet.
// "KEY 0" leaves `up` false and asks for the next line; "KEY 1700000000" sets it and returns
// false, as one live peer is enough. A line with fewer than two fields counts as no handshake.
bool has_handshake(std::string_view output) {
    bool up = false;
    for_each_line(output, [&](std::string_view line) {
        std::size_t i = 0, fields = 0;
        std::string_view second;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            std::size_t b = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > b && ++fields == 2) second = line.substr(b, i - b);
        }
        up = fields >= 2 && second != "0";
        return !up;
    });
    return up;
}

boost::asio::awaitable<ServiceResponse> VpnHandler::connect_wireguard(const std::string& config) {
    endpoint_port_ = wireguard_endpoint_port(config);
    if (cancelled_before_start("WireGuard connect cancelled before start")) co_return get_status();
    begin_connecting(ipc::VpnProtocol::WireGuard);

    if (auto e = wireguard_config_error(config)) co_return fail(*e);
    const std::string path = paths_.wireguard_config();
    if (auto w = write_file(path, config, 0600); !w) co_return fail("Failed to write WG config: " + w.error());

    // Clears a corvale0 left from an earlier run, which would make `up` fail. With nothing to
    // clear this call fails, and that is ignored.
    std::vector<std::string> down{"down", path};
    (void)process::run("wg-quick", down, process::RunOptions::quiet());
    std::vector<std::string> up{"up", path};
    auto r = process::run("wg-quick", up, process::RunOptions::stderr_only());
    if (!r) co_return fail("Failed to run wg-quick (is wireguard-tools installed?): " + r.error().message);
    if (!r->success()) co_return fail("wg-quick up failed: " + process::trim(process::lossy_utf8(r->err)));

    std::vector<std::string> show{"show", "corvale0", "latest-handshakes"};
    for (int poll = 0; poll < timings_.wireguard_polls; ++poll) {
        co_await sleep_for(timings_.tunnel_poll);
        if (is_cancelled()) {
            logger()->info("WireGuard connect cancelled by user");
            co_return co_await disconnect();
        }
        auto s = process::run("wg", show, process::RunOptions::stdout_only());
        if (s && has_handshake(process::lossy_utf8(s->out))) co_return finish_connected("WireGuard tunnel is active");
    }
    (void)process::run("wg-quick", down, process::RunOptions::quiet());
    co_return fail("WireGuard tunnel did not become active within 25 seconds");
}

void VpnHandler::disconnect_wireguard() {
    std::vector<std::string> args{"down", paths_.wireguard_config()};
    (void)process::run("wg-quick", args, process::RunOptions::quiet());
    std::error_code ec;
    // Removed only after `down`, because wg-quick reads this file to take the interface apart.
    fs::remove(paths_.wireguard_config(), ec);
}

}  // namespace corvale::service
