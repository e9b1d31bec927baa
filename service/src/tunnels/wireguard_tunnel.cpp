/*
 * Runs a WireGuard tunnel through the wg-quick and wg command line tools and judges its state from
 * their text output and from the kernel's interface directory. A connect request is read once in
 * admit, carried through the plan to bring_up, which puts resolved addresses into the tunnel text,
 * and then handed to up. There the configuration is written, the interface raised and the
 * handshake polled for; DNS is applied only after that, and the link snapshot kept in up_ is what
 * alive later compares against. The teardown in down undoes this in an order that matters: DNS
 * first, then the interface, then the configuration file wg-quick reads.
 */
#include "service/src/tunnels/wireguard_tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ctime>
#include <filesystem>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"
#include "service/src/base/error_text.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// Spelled out instead of calling std::isspace, so the result does not depend on the locale and a
// negative char is no hazard.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Reads `wg show ... latest-handshakes`, where each line is a peer key and an epoch time, 0
// meaning that peer has had no handshake. One peer with a nonzero time is enough. Empty output, or
// lines with fewer than two fields, give false.
bool has_handshake(std::string_view output) {
    bool up = false;
    text::for_each_line(output, [&](std::string_view line) {
        std::size_t i = 0, fields = 0;
        std::string_view second;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            std::size_t b = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > b && ++fields == 2) second = line.substr(b, i - b);
        }
        // Given a first peer with 0 and a second with 1700000000, the first line leaves this false
        // and the walk goes on; the second sets it true and the callback returns false to end the
        // walk, so a later peer with 0 cannot overwrite the answer.
        up = fields >= 2 && second != "0";
        return !up;
    });
    return up;
}

// The results go back onto a `wg set` command line in follow_network, so a line is taken only if
// both fields pass a strict character check; other lines are dropped without an error.
std::vector<PeerEndpoint> parse_peer_endpoints(std::string_view output) {
    std::vector<PeerEndpoint> peers;
    auto key_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    };
    // An IPv4 or bracketed IPv6 address and a port, nothing that could read as an option.
    auto endpoint_char = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '.' || c == ':' || c == '[' || c == ']';
    };
    text::for_each_line(output, [&](std::string_view line) {
        auto f = text::words(line);
        // A WireGuard key is 32 bytes, which is 44 characters in base64 with its padding. A peer
        // with no endpoint yet is listed as "(none)", which fails on the parentheses, and a
        // leading colon would mean a port without an address.
        if (f.size() == 2 && f[0].size() == 44 && std::ranges::all_of(f[0], key_char) &&
            !f[1].empty() && std::ranges::all_of(f[1], endpoint_char) && f[1].find(':') != 0) {
            peers.push_back({std::string(f[0]), std::string(f[1])});
        }
        return true;
    });
    return peers;
}

namespace {

// The second field of each peer line of a `wg show` listing, read by `parse`; nothing when no
// line has one that reads.
template <typename T, typename Parse, typename Fold>
std::optional<T> fold_peer_lines(std::string_view output, std::size_t field, Parse parse,
                                 Fold fold) {
    std::optional<T> result;
    text::for_each_line(output, [&](std::string_view line) {
        auto f = text::words(line);
        if (f.size() <= field) return true;
        // A value that does not parse is passed over and leaves the result so far alone. The first
        // good value is taken as it is, so `fold` needs no neutral start value and an empty result
        // stays distinct from a real 0.
        if (auto v = parse(f[field])) result = result ? fold(*result, *v) : *v;
        return true;
    });
    return result;
}

}  // namespace

// With several peers the largest time wins, so one live peer is enough to look recent. If no peer
// has completed a handshake the result is 0, not nothing; nothing means no line could be read.
std::optional<std::int64_t> newest_handshake(std::string_view output) {
    return fold_peer_lines<std::int64_t>(
        output, 1,
        [](std::string_view v) -> std::optional<std::int64_t> {
            auto u = text::parse_unsigned<std::uint32_t>(v);
            if (!u) return std::nullopt;
            return static_cast<std::int64_t>(*u);
        },
        [](std::int64_t a, std::int64_t b) { return std::max(a, b); });
}

// In `transfer` output field 1 is the bytes received and field 2 the bytes sent; only the received
// ones say anything about the peer. Adding them up means growth at one peer changes the total:
// 1000 and 500 give 1500, and 1000 and 700 give 1700.
std::optional<std::uint64_t> bytes_received(std::string_view output) {
    return fold_peer_lines<std::uint64_t>(
        output, 1, [](std::string_view v) { return text::parse_unsigned<std::uint64_t>(v); },
        [](std::uint64_t a, std::uint64_t b) { return a + b; });
}

// Compares each look with the last one that showed a change. Waiting is measured on the steady
// clock, while the handshake's age needs wall time because wg reports epoch seconds.
PathEvidence HandshakeWatch::look(const PeerProof& proof, Clock::time_point now,
                                  std::int64_t epoch_now) {
    // An incomplete reading returns before the stored state is touched: it neither restarts the
    // wait nor counts as silence, and the next full reading is still compared with the last good
    // one.
    if (!proof.handshake || !proof.received) return PathEvidence::unknown();
    const bool moved = proof.handshake != last_.handshake || proof.received != last_.received;
    // The first full reading only sets the baseline, so it proves nothing. If received then goes
    // from 1000 to 1200 at second 5, the answer is Answers and the wait restarts there; an
    // unchanged look at second 9 has waited 4 seconds, not 9.
    if (!since_ || moved) {
        const bool first = !since_;
        last_ = proof;
        since_ = now;
        return first ? PathEvidence::unknown() : PathEvidence::answers();
    }
    const auto waited = now - *since_;
    const std::int64_t age = epoch_now - *proof.handshake;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    // Silence for the whole answer window is enough by itself, whatever the handshake's age. The
    // check below covers the other case, where the retry window has passed and the last handshake
    // is also older than the rejection limit.
    if (waited >= kAnswerWindow)
        return PathEvidence::dead(fmt::format(
            "nothing from the WireGuard peer for {} s, its last handshake {} s ago", seconds, age));
    if (waited >= kRetryWindow && age > kRejectAfterSeconds)
        return PathEvidence::dead(fmt::format(
            "no WireGuard handshake for {} s, none completed in the last {} s", age, seconds));
    return PathEvidence::unknown();
}

// The outcome is dropped on purpose: callers use this for clearing up and carry on whether or not
// there was something to take down.
boost::asio::awaitable<void> WireGuardTunnel::wg_quick_down(std::string path) {
    std::vector<std::string> argv{"down", std::move(path)};
    (void)co_await ctx_.tools.run("wg-quick", std::move(argv), process::RunOptions::quiet());
}

// Failed and cancelled exits leave the file and the interface where they are; down clears them,
// whichever step was reached. up_ is filled only on the Connected path.
boost::asio::awaitable<UpResult> WireGuardTunnel::up(const readers::WireGuardConfig& read) {
    const std::string path = ctx_.paths.wireguard_config();
    // wg-quick would hand DNS lines to resolvconf, which stock Debian lacks, and set them before
    // the tunnel works: they are ours to apply once the handshake proves it.
    for (const auto& v : read.ignored_dns)
        logger->warn("Ignoring DNS value '{}': neither an address nor a domain", v);
    // The text holds the private key, so the file is readable by its owner alone. It has to be in
    // place before the takedown below, since wg-quick is given this path for both down and up.
    if (auto w = write_file(path, read.tunnel_text, 0600); !w) {
        co_return UpResult::failed("Failed to write WG config: " + w.error());
    }

    // Only what is there needs taking down: a wg-quick run costs a connect some 50 ms.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(
            ctx_.paths.net_class_dir + "/" + std::string(names::kWireGuardInterface), ec)))
        co_await wg_quick_down(path);
    std::vector<std::string> argv{"up", path};
    auto r =
        co_await ctx_.tools.run("wg-quick", std::move(argv), process::RunOptions::stderr_only());
    if (!r)
        co_return UpResult::failed("Failed to run wg-quick (is wireguard-tools installed?): " +
                                   r.error().message);
    // The tool's error output can quote configuration lines, so the known secrets are removed
    // before the text goes into an error others may see.
    if (!r->success())
        co_return UpResult::failed(
            "wg-quick up failed: " +
            readers::without_secrets(text::output_text(r->err), read.secrets));

    const std::vector<std::string> show{"show", std::string(names::kWireGuardInterface),
                                        "latest-handshakes"};
    // The first handshake takes one round trip: look at once, then at doubling pauses up to the
    // usual poll, within the same overall wait.
    const auto deadline = std::chrono::steady_clock::now() + ctx_.timings.wireguard_wait();
    // With the default 500 ms poll the pauses run 10, 20, 40, 80, 160, 320 and then 500 ms, so
    // apart from the commands' own time the looks fall at 0, 10, 30, 70, 150, 310 and 630 ms. The
    // minimum keeps a poll shorter than 10 ms from being exceeded.
    std::chrono::milliseconds pause =
        std::min(std::chrono::milliseconds(10), ctx_.timings.tunnel_poll);
    for (;;) {
        if (ctx_.is_cancelled())
            co_return UpResult::cancelled("WireGuard connect cancelled by user");
        // The link is looked at alongside: wg-quick has set it up, and the connect waits for both.
        using namespace asio::experimental::awaitable_operators;
        auto [s, seen] = co_await (ctx_.tools.run("wg", show, process::RunOptions::stdout_only()) &&
                                   look_at_link(ctx_.tools, ctx_.paths.net_class_dir,
                                                std::string(names::kWireGuardInterface)));
        if (s && has_handshake(text::lossy_utf8(s->out))) {
            // A handshake without a readable link is not yet success: alive would have no snapshot
            // to compare with. The loop goes on looking until the deadline.
            if (!seen) {
                logger->warn("WireGuard has a handshake, but {}", seen.error());
            } else {
                auto d =
                    co_await ctx_.resolver.apply(std::string(names::kWireGuardInterface), read.dns);
                if (!d) {
                    co_return UpResult::failed("Failed to set the tunnel's DNS servers: " +
                                               d.error());
                }
                up_ = std::move(*seen);
                co_return UpResult::connected("WireGuard tunnel is active");
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The last pause is cut to the time left, so one more look happens at the deadline itself
        // before the loop gives up.
        co_await sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, ctx_.timings.tunnel_poll);
    }
    co_return UpResult::failed("WireGuard tunnel did not become active within " +
                               seconds_text(ctx_.timings.wireguard_wait()) + " seconds");
}

// Each step tolerates finding nothing, so this works after a connect that stopped halfway and when
// called twice. The file goes last because wg-quick down reads it.
boost::asio::awaitable<void> WireGuardTunnel::down() {
    up_.reset();
    // While the link still exists: systemd-resolved reverts per link.
    co_await ctx_.resolver.restore();
    // wg-quick needs the file; without it and without the link there is nothing to take down.
    std::error_code ec;
    const bool link = fs::exists(fs::symlink_status(
        ctx_.paths.net_class_dir + "/" + std::string(names::kWireGuardInterface), ec));
    if (link || fs::exists(ctx_.paths.wireguard_config(), ec))
        co_await wg_quick_down(ctx_.paths.wireguard_config());
    remove_quietly(ctx_.paths.wireguard_config());
}

boost::asio::awaitable<std::optional<std::string>> WireGuardTunnel::alive() {
    // wireguard-go takes the interface with it when it dies, and so does `ip link del`.
    std::error_code ec;
    // Entries in the kernel's interface directory are symbolic links; symlink_status looks at the
    // entry itself without following it. An error while looking reads as an absent interface.
    if (!fs::exists(fs::symlink_status(
            ctx_.paths.net_class_dir + "/" + std::string(names::kWireGuardInterface), ec))) {
        co_return "WireGuard tunnel went down: interface corvale0 is gone";
    }
    // Without a snapshot from a finished connect there is nothing to compare addresses and routes
    // with, so the interface's presence alone decides.
    if (!up_) co_return std::nullopt;
    // Its addresses and routes as wg-quick set them: anyone removing one ends the tunnel.
    auto lost = co_await link_lost(ctx_.tools, ctx_.paths.net_class_dir,
                                   std::string(names::kWireGuardInterface), *up_);
    if (lost) co_return "WireGuard tunnel went down: " + *lost;
    co_return std::nullopt;
}

std::optional<PacketCounts> WireGuardTunnel::packets() {
    return read_packet_counts(ctx_.paths.net_class_dir, names::kWireGuardInterface);
}

boost::asio::awaitable<TrafficCounters> WireGuardTunnel::traffic() {
    std::vector<std::string> argv{"show", std::string(names::kWireGuardInterface), "transfer"};
    auto r = co_await ctx_.tools.run("wg", std::move(argv), process::RunOptions::stdout_only());
    if (!r) co_return TrafficCounters{};
    co_return parse_wg_transfer(text::lossy_utf8(r->out));
}

// Sets each peer's endpoint to the value it already has, which makes WireGuard drop the source
// address it had cached for the old uplink. The interface stays up throughout.
boost::asio::awaitable<bool> WireGuardTunnel::follow_network() {
    const std::string ifname(names::kWireGuardInterface);
    std::vector<std::string> argv{"show", ifname, "endpoints"};
    auto r = co_await ctx_.tools.run("wg", std::move(argv), process::RunOptions::stdout_only());
    if (!r || !r->success()) co_return false;
    auto peers = parse_peer_endpoints(text::lossy_utf8(r->out));
    // True needs at least one peer with a usable endpoint and every renewal to succeed. After a
    // failure the remaining peers are still tried, but the caller is told to rebuild.
    bool moved = !peers.empty();
    for (const auto& peer : peers) {
        std::vector<std::string> set{"set",           ifname,     "peer",
                                     peer.public_key, "endpoint", peer.endpoint};
        auto s = co_await ctx_.tools.run("wg", std::move(set), process::RunOptions::stderr_only());
        if (!s || !s->success()) {
            logger->warn("Failed to renew the endpoint of peer {}: {}", peer.public_key,
                         s ? text::output_text(s->err) : s.error().message);
            moved = false;
        }
    }
    if (moved) logger->info("WireGuard peers renewed on the new uplink");
    co_return moved;
}

boost::asio::awaitable<PathEvidence> WireGuardTunnel::evidence(
    std::chrono::steady_clock::time_point now) {
    const std::string ifname(names::kWireGuardInterface);
    std::vector<std::string> show{"show", ifname, "latest-handshakes"};
    auto h = co_await ctx_.tools.run("wg", std::move(show), process::RunOptions::stdout_only());
    std::vector<std::string> transfer{"show", ifname, "transfer"};
    auto t = co_await ctx_.tools.run("wg", std::move(transfer), process::RunOptions::stdout_only());
    PeerProof proof;
    // A command that fails leaves its field empty, and look answers Unknown to that, so a failing
    // tool is never taken for a dead path.
    if (h && h->success()) proof.handshake = newest_handshake(text::lossy_utf8(h->out));
    if (t && t->success()) proof.received = bytes_received(text::lossy_utf8(t->out));
    co_return handshakes_.look(proof, now, static_cast<std::int64_t>(std::time(nullptr)));
}

boost::asio::awaitable<void> WireGuardTunnel::clean_stale() {
    std::error_code ec;
    // down removes this file at its end, so finding it here points to a run that did not get that
    // far.
    if (fs::exists(ctx_.paths.wireguard_config(), ec))
        co_await wg_quick_down(ctx_.paths.wireguard_config());
}

TunnelPlan WireGuardTunnel::admit(const ipc::ServiceCommand& request) {
    TunnelPlan plan;
    plan.protocol = ipc::VpnProtocol::WireGuard;
    plan.cancelled_message = "WireGuard connect cancelled before start";
    const auto* c = std::get_if<ipc::cmd::ConnectWireGuard>(&request);
    if (!c) {
        plan.refusal = "not a WireGuard request";
        return plan;
    }
    auto read =
        std::make_shared<readers::WireGuardConfig>(readers::read_wireguard_config(c->config));
    plan.endpoint_port = read->endpoint_port;
    plan.refusal = read->error;
    // Runs even when the reader already found an error, so the plan still lists the servers that
    // could be read; the reader's own error takes precedence as the refusal.
    auto unnamed = wireguard_servers(*read, plan.servers);
    if (!plan.refusal) plan.refusal = std::move(unnamed);
    plan.reading = std::move(read);
    return plan;
}

// Appends to `servers` and stops at the first peer it refuses, so the list may already hold the
// peers before it. The caller passes an empty list, since the final check takes an empty one to
// mean no peer had an Endpoint.
std::optional<std::string> wireguard_servers(const readers::WireGuardConfig& read,
                                             std::vector<ServerName>& servers) {
    for (const auto& e : read.peer_endpoints) {
        if (!e.port)
            return "WireGuard config has a peer Endpoint without a numeric port: the kill switch "
                   "could not let it out";
        if (e.host.starts_with('['))
            return "WireGuard config has an IPv6 peer Endpoint: only IPv4 servers are supported";
        servers.push_back({e.host, *e.port, Transport::Udp});
    }
    if (servers.empty()) return "WireGuard config names no peer Endpoint";
    return std::nullopt;
}

boost::asio::awaitable<UpResult> WireGuardTunnel::bring_up(TunnelPlan plan) {
    // The plan holds the reading as a pointer to void; the cast is valid only because admit of
    // this same driver stored a WireGuardConfig there. A request of another kind leaves it null.
    auto read = std::static_pointer_cast<const readers::WireGuardConfig>(plan.reading);
    if (!read) co_return UpResult::failed("not a WireGuard request");
    if (plan.refusal) co_return UpResult::failed(*plan.refusal);
    // The addresses the daemon let out, so wg-quick looks nothing up past the kill switch.
    readers::WireGuardConfig resolved = *read;
    // Works on a copy because the plan's reading is const. When a host has several addresses the
    // first is used.
    resolved.tunnel_text = readers::with_endpoint_addresses(
        read->tunnel_text, [&](const std::string& host) -> std::optional<std::string> {
            auto found = plan.resolved.find(host);
            if (found == plan.resolved.end() || found->second.empty()) return std::nullopt;
            return format_ipv4(found->second.front());
        });
    co_return co_await up(resolved);
}

boost::asio::awaitable<std::optional<ServerAddress>> WireGuardTunnel::server_in_use() {
    std::vector<std::string> argv{"show", std::string(names::kWireGuardInterface), "endpoints"};
    auto r = co_await ctx_.tools.run("wg", std::move(argv), process::RunOptions::stdout_only());
    if (!r || !r->success()) co_return std::nullopt;
    // Gives the first peer whose endpoint reads as IPv4 and port. The split is at the last colon,
    // and a bracketed IPv6 address then fails to parse and the next peer is tried.
    for (const auto& peer : parse_peer_endpoints(text::lossy_utf8(r->out))) {
        auto colon = peer.endpoint.rfind(':');
        if (colon == std::string::npos) continue;
        auto ip = parse_ipv4(std::string_view(peer.endpoint).substr(0, colon));
        auto port = text::parse_port(std::string_view(peer.endpoint).substr(colon + 1));
        if (ip && port) co_return ServerAddress{*ip, *port, Transport::Udp};
    }
    co_return std::nullopt;
}

}  // namespace corvale::service
