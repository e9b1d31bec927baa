#include "common/ipv4.hpp"

#include <charconv>

namespace corvale {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = text.find('.', pos);
        std::string_view part =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Leading zeros are ambiguous (octal to some tools): refuse them.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        unsigned n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // from_chars stops at the first non-digit without an error, so the pointer check is what
        // refuses "1a".
        if (ec != std::errc() || p != part.data() + part.size() || n > 255) return std::nullopt;
        // Refused before a fifth shift would drop the first part.
        if (++parts > 4) return std::nullopt;
        value = (value << 8) | n;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (parts != 4) return std::nullopt;
    return value;
}

std::string format_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

}  // namespace corvale
