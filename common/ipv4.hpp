// IPv4 addresses as text, one spelling per address, for both programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale {

// Dotted-quad IPv4 text of at most 15 characters, four decimal parts of 0..255.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// Dotted-quad text of an address from parse_ipv4.
std::string format_ipv4(std::uint32_t address);

}  // namespace corvale
