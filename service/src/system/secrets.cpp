/*
 * Draws 24 bytes and turns them into hexadecimal secrets. draw_random reads the given device and
 * goes to lcg_bytes, seeded from clock and process id, when it cannot fill the array; a partial
 * draw is dropped. secrets_from splits one draw in two, while fresh_password makes its own draw
 * and uses the first 8 bytes.
 */
#include "service/src/system/secrets.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

}  // namespace

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: 0x3f gives `3f`, and 0x05 keeps its zero as `05`.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

std::array<std::uint8_t, 24> draw_random(const std::string& urandom) {
    std::array<std::uint8_t, 24> bytes{};
    int fd = ::open(urandom.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    if (fd >= 0) {
        // read may return less than asked, so the loop resumes at `got`; end of file or an error
        // other than EINTR ends it.
        while (got < bytes.size()) {
            ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        ::close(fd);
    }
    if (got == bytes.size()) return bytes;
    logger->warn("/dev/urandom unavailable, using fallback PRNG");
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    uint128 now = ts.tv_sec < 0 ? 0
                                : static_cast<uint128>(ts.tv_sec) * 1000000000u +
                                      static_cast<uint128>(ts.tv_nsec);
    return lcg_bytes(now ^ static_cast<uint128>(::getpid()));
}

std::array<std::uint8_t, 24> lcg_bytes(uint128 state) {
    const uint128 multiplier = 6364136223846793005ull;
    const uint128 increment = 1442695040888963407ull;
    std::array<std::uint8_t, 24> out{};
    for (auto& byte : out) {
        state = state * multiplier + increment;
        byte = static_cast<std::uint8_t>((state >> 33) & 0xff);
    }
    return out;
}

Secrets secrets_from(const std::array<std::uint8_t, 24>& bytes) {
    // 8 bytes become 16 digits, the other 16 become 32.
    return {hex(bytes.data(), 8), hex(bytes.data() + 8, 16)};
}

std::string fresh_password(const std::string& urandom) {
    auto bytes = draw_random(urandom);
    return hex(bytes.data(), 8);
}

}  // namespace corvale::service
