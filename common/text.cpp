#include "common/text.hpp"

namespace corvale::text {

namespace {

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) out.push_back(lower(c));
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<CodePoint> decode_utf8(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return CodePoint{b0, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return CodePoint{value, length};
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto cp = decode_utf8(s);
        if (!cp) return false;
        s.remove_prefix(cp->length);
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
    for (;;) {
        auto cp = decode_utf8(s);
        if (!cp || !is_unicode_space(cp->value)) break;
        s.remove_prefix(cp->length);
    }
    for (;;) {
        // Step back over continuation bytes to the start of the last code point.
        std::size_t start = s.size();
        while (start > 0 && s.size() - start < 4) {
            --start;
            if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
        }
        if (start == s.size()) break;
        auto cp = decode_utf8(s.substr(start));
        if (!cp || start + cp->length != s.size() || !is_unicode_space(cp->value)) break;
        s.remove_suffix(cp->length);
    }
    return s;
}

}  // namespace corvale::text
