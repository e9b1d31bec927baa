/*
 * Reads a process id from the text of a pid file, keeping text that lossy_utf8 would alter (an
 * empty PidFile) apart from readable text without a valid number.
 */
#include "service/src/pid_file.hpp"

#include <charconv>

#include "common/process.hpp"

namespace corvale::service {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    // One plus sign is allowed: " +42\n" gives 42, while "-1", "4 2" and a lone "+" give nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Only digits are left here, so this catches overflow: 4294967296 is one too many for 32 bits.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return pid;
}

PidFile parse_pid_file(std::string_view text) {
    if (process::lossy_utf8(text) != text) return {};
    return {true, parse_pid(text)};
}

}  // namespace corvale::service
