#include "service/src/wireguard_tunnel.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
#include "service/src/files.hpp"
#include "service/src/vpn_handler.hpp"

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

std::optional<std::uint16_t> wireguard_endpoint_port(std::string_view config) {
    std::optional<std::uint16_t> port;
    for_each_line(config, [&](std::string_view raw) {
        std::string_view line = trim_ascii(raw);
        if (!to_lower_ascii(line).starts_with("endpoint")) return true;
        // Only the first endpoint line counts, whatever it holds.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view value = trim_ascii(line.substr(eq + 1));
        auto colon = value.rfind(':');
        if (colon == std::string_view::npos) return false;
        std::string_view digits = trim_ascii(value.substr(colon + 1));
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
        std::uint16_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size()) port = n;
        return false;
    });
    return port;
}

std::optional<std::string> forbidden_wireguard_directive(std::string_view config) {
    static constexpr std::array<std::string_view, 6> kForbidden = {"preup",    "postup",     "predown",
                                                                  "postdown", "saveconfig", "table"};
    std::optional<std::string> found;
    for_each_line(config, [&](std::string_view raw) {
        std::string_view line = trim_ascii(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') return true;
        std::string_view key = trim_ascii(line.substr(0, line.find('=')));
        for (auto bad : kForbidden) {
            if (to_lower_ascii(key) == bad) {
                found = std::string(key);
                return false;
            }
        }
        return true;
    });
    return found;
}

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

    if (auto key = forbidden_wireguard_directive(config)) {
        co_return fail("WireGuard config contains forbidden directive: '" + *key + "'");
    }
    const std::string path = paths_.wireguard_config();
    if (auto w = write_file(path, config, 0600); !w) co_return fail("Failed to write WG config: " + w.error());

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
    fs::remove(paths_.wireguard_config(), ec);
}

}  // namespace corvale::service
