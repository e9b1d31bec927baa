#include "service/src/wireguard_tunnel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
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

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// Calls f(line) for each line; a carriage return before the line feed is dropped.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

std::expected<void, std::string> write_private_file(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(process::os_error(err));
        }
        done += static_cast<std::size_t>(w);
    }
    (void)::fchmod(fd, 0600);  // an older file may have had another mode
    if (::close(fd) != 0) return std::unexpected(process::os_error(errno));
    return {};
}

}  // namespace

std::optional<std::uint16_t> wireguard_endpoint_port(std::string_view config) {
    std::size_t start = 0;
    while (start < config.size()) {
        std::size_t end = config.find('\n', start);
        std::string_view line = config.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_view(line);
        std::string lower;
        for (char c : line) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower.starts_with("endpoint")) {
            auto eq = line.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            std::string_view value = trim_view(line.substr(eq + 1));
            auto colon = value.rfind(':');
            if (colon == std::string_view::npos) return std::nullopt;
            std::string_view port = trim_view(value.substr(colon + 1));
            if (port.starts_with('+')) port.remove_prefix(1);
            if (port.empty() || port.front() < '0' || port.front() > '9') return std::nullopt;
            std::uint16_t n = 0;
            auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
            if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
            return n;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> forbidden_wireguard_directive(std::string_view config) {
    static constexpr std::array<std::string_view, 6> kForbidden = {"preup",    "postup",     "predown",
                                                                  "postdown", "saveconfig", "table"};
    std::optional<std::string> found;
    for_each_line(config, [&](std::string_view raw) {
        std::string_view line = trim_view(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') return true;
        std::string_view key = trim_view(line.substr(0, line.find('=')));
        for (auto bad : kForbidden) {
            if (lower(key) == bad) {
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
    if (auto w = write_private_file(path, config); !w) co_return fail("Failed to write WG config: " + w.error());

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
