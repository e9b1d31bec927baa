// Random secrets: the IPC token and the OpenVPN management passwords.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvale::service {

__extension__ typedef unsigned __int128 uint128;

// Fallback generator for when /dev/urandom cannot be read.
std::array<std::uint8_t, 24> lcg_bytes(uint128 seed);

// 24 bytes from `urandom`, or from the fallback generator (with a warning) when it fails.
std::array<std::uint8_t, 24> draw_random(const std::string& urandom);

// Lower-case hexadecimal, two digits a byte.
std::string hex(const std::uint8_t* bytes, std::size_t n);

// The start-up draw: bytes 0..7 give the OpenVPN management password, 8..23 the IPC token.
struct Secrets {
    std::string openvpn_password;
    std::string ipc_token;
};
Secrets secrets_from(const std::array<std::uint8_t, 24>& bytes);

// A fresh management password: 16 hexadecimal digits from a new draw.
std::string fresh_password(const std::string& urandom);

}  // namespace corvale::service
