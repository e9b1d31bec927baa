/*
 * Builds ICMP echo requests, recognises their replies, and combines the two into a probe that
 * tells whether a host answers through one given interface. probe_through sends one packet to each
 * target from a raw socket, then hands what the socket receives to is_echo_reply until something
 * matches or time runs out. Request and matcher share one checksum routine and the same
 * identifier, sequence and payload, which tie a reply to its request. route_gateways stands apart:
 * it turns routing table text into host-order addresses of the kind the probe takes as targets.
 */
#include "service/src/tunnels/path_probe.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/names.hpp"
#include "common/text.hpp"

namespace corvale::service {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
// Type, code, checksum, identifier and sequence take 1 + 1 + 2 + 2 + 2 bytes; the payload follows
// directly.
constexpr std::size_t kIcmpHeader = 8;

// One's complement sum of big-endian 16-bit words, inverted. A request with id 1, sequence 1 and
// no payload sums to 0x0800 + 0 + 1 + 1 = 0x0802 and yields 0xf7fd; summed again with that value
// in place it makes 0xffff, so the result is 0, which is what is_echo_reply tests for.
std::uint16_t checksum(std::span<const std::uint8_t> data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back() << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t read16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> icmp_echo_request(std::uint16_t id, std::uint16_t sequence,
                                            std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> packet(kIcmpHeader + payload.size(), 0);
    packet[0] = kEchoRequest;
    packet[4] = static_cast<std::uint8_t>(id >> 8);
    packet[5] = static_cast<std::uint8_t>(id);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence);
    std::ranges::copy(payload, packet.begin() + kIcmpHeader);
    // The sum has to be taken while the checksum bytes are still zero, and after all the other
    // bytes are in place.
    const std::uint16_t sum = checksum(packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
    return packet;
}

bool is_echo_reply(std::span<const std::uint8_t> packet, std::uint32_t from, std::uint16_t id,
                   std::uint16_t sequence, std::span<const std::uint8_t> payload) {
    if (packet.size() < 20 || packet[0] >> 4 != 4) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes. IP
    // options make the header longer, so the ICMP part has no fixed offset.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    // The ICMP reads below rely on this check. With a 20-byte header and a 16-byte payload, at
    // least 20 + 8 + 16 = 44 bytes must be there.
    if (header < 20 || packet.size() < header + kIcmpHeader + payload.size()) return false;
    if (packet[9] != 1) return false;  // ICMP
    const std::uint32_t source = static_cast<std::uint32_t>(packet[12]) << 24 |
                                 static_cast<std::uint32_t>(packet[13]) << 16 |
                                 static_cast<std::uint32_t>(packet[14]) << 8 | packet[15];
    if (source != from) return false;
    auto icmp = packet.subspan(header);
    if (icmp[0] != kEchoReply || icmp[1] != 0) return false;
    if (read16(icmp, 4) != id || read16(icmp, 6) != sequence) return false;
    if (checksum(icmp) != 0) return false;
    auto echoed = icmp.subspan(kIcmpHeader);
    // The length check above lets longer packets through; equal sizes are required here, so
    // trailing bytes disqualify a reply.
    return echoed.size() == payload.size() && std::ranges::equal(echoed, payload);
}

std::vector<std::uint32_t> route_gateways(std::string_view table, std::string_view ifname) {
    constexpr unsigned long kGatewayFlag = 0x2;  // RTF_GATEWAY
    std::vector<std::uint32_t> gateways;
    text::for_each_line(table, [&](std::string_view line) {
        auto f = text::words(line);
        if (f.size() < 4 || f[0] != ifname || f[2].size() != 8) return true;
        unsigned long gateway = 0, flags = 0;
        const std::string g(f[2]), fl(f[3]);
        char* end = nullptr;
        gateway = std::strtoul(g.c_str(), &end, 16);
        if (*end != '\0') return true;
        flags = std::strtoul(fl.c_str(), &end, 16);
        if (*end != '\0' || !(flags & kGatewayFlag) || gateway == 0) return true;
        // The kernel prints the address as the number its bytes, in network order, make here.
        std::array<std::uint8_t, 4> bytes{};
        // On a little-endian machine the field "0100080A" is stored as the bytes 0A 08 00 01,
        // which gives 0x0A080001 in host order. Going through memory keeps this right for either
        // byte order.
        const auto raw = static_cast<std::uint32_t>(gateway);
        std::memcpy(bytes.data(), &raw, 4);
        const std::uint32_t address = static_cast<std::uint32_t>(bytes[0]) << 24 |
                                      static_cast<std::uint32_t>(bytes[1]) << 16 |
                                      static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
        if (std::ranges::find(gateways, address) == gateways.end()) gateways.push_back(address);
        return true;
    });
    return gateways;
}

asio::awaitable<std::expected<bool, std::string>> probe_through(std::string ifname,
                                                                std::vector<std::uint32_t> targets,
                                                                std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    if (targets.empty()) co_return std::unexpected("nothing to probe");
    auto ex = co_await asio::this_coro::executor;
    asio::ip::icmp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(asio::ip::icmp::v4(), ec);
    if (ec) co_return std::unexpected("cannot open an ICMP socket: " + ec.message());
    // Bound before anything is sent, so that both the requests and the replies read back are
    // confined to this interface. Failure is an error and not false: the path was never tested.
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                     static_cast<socklen_t>(ifname.size())) != 0) {
        co_return std::unexpected("cannot bind the probe to " + ifname + ": " +
                                  std::strerror(errno));
    }
    // Set ahead of the first send, since a packet carries the mark its socket has when it is sent.
    const int mark = static_cast<int>(names::kProbeMark);
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        co_return std::unexpected(std::string("cannot mark the probe: ") + std::strerror(errno));
    std::random_device random;
    const auto id = static_cast<std::uint16_t>(random());
    const auto sequence = static_cast<std::uint16_t>(random());
    std::array<std::uint8_t, 16> payload{};
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    const auto request = icmp_echo_request(id, sequence, payload);
    bool sent = false;
    // One target that cannot be reached does not end the probe; a single complete send is enough
    // to go on and wait.
    for (auto target : targets) {
        asio::ip::icmp::endpoint to(asio::ip::address_v4(target), 0);
        auto [send_ec, n] = co_await socket.async_send_to(asio::buffer(request), to,
                                                          asio::as_tuple(asio::use_awaitable));
        sent = sent || (!send_ec && n == request.size());
    }
    if (!sent) co_return std::unexpected("no probe could be sent out of " + ifname);

    // Started once, outside the loop, so unrelated ICMP packets arriving on the socket cannot
    // extend the wait.
    asio::steady_timer timer(ex, timeout);
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
        // as_tuple turns errors into values, so whichever operation finishes first decides the
        // result and the other is cancelled. Index 1 is the timer.
        auto got = co_await (
            socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1) co_return false;
        auto [receive_ec, n] = std::get<0>(got);
        if (receive_ec) co_return false;
        std::span<const std::uint8_t> packet(buffer.data(), n);
        for (auto target : targets)
            if (is_echo_reply(packet, target, id, sequence, payload)) co_return true;
    }
}

}  // namespace corvale::service
