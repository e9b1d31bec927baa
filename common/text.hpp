// Small text helpers both programs share: trimming, case, lines, words, numbers, UTF-8.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::text {

// The six ASCII white-space characters, as isspace sees them in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

bool is_ascii_space(char c);
// Drops any of `chars` from both ends.
std::string_view trim(std::string_view s, std::string_view chars);
std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The value of one hexadecimal digit of either case, -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls f(line) for each line until it returns false; a carriage return ending a line is
// dropped. A final line feed starts no further line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}
std::vector<std::string_view> lines(std::string_view text);

// The runs of text between white space (any of `spaces`).
std::vector<std::string_view> words(std::string_view s, std::string_view spaces = kAsciiSpace);
// The pieces between each `separator`, empty ones included.
std::vector<std::string_view> split(std::string_view s, char separator);

// Decimal digits with an optional leading '+', nothing else, within the type's range.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    T value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}
inline std::optional<std::uint16_t> parse_port(std::string_view s) {
    return parse_unsigned<std::uint16_t>(s);
}

// The two-character escape JSON and Rust's debug form share for `c` (quote, backslash, line
// feed, carriage return, tab); empty when there is none.
inline std::string_view short_escape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

// One code point decoded from the front of `s`, with its length in bytes. Nothing for a byte
// sequence that is not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view s);
// Appends the UTF-8 form of `c`, which must be a Unicode scalar value (no surrogate, at most
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);
bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one for each longest broken prefix.
std::string lossy_utf8(std::string_view bytes);
// What a program wrote, as text for a message: lossy UTF-8 with ASCII white space trimmed.
std::string output_text(std::string_view bytes);

// White space as glibc's [[:space:]] sees it in a UTF-8 locale: the ASCII six, NEL and the
// Unicode separators other than the no-break ones.
bool is_unicode_space(char32_t c);
// Unicode's White_Space property: the above plus the no-break spaces.
bool is_white_space(char32_t c);

// Trims code points `is_space` takes from both ends of well-formed UTF-8 (stops at a malformed
// byte).
std::string_view trim_code_points(std::string_view s, bool (*is_space)(char32_t));
inline std::string_view trim_unicode_space(std::string_view s) {
    return trim_code_points(s, is_unicode_space);
}
inline std::string_view trim_white_space(std::string_view s) {
    return trim_code_points(s, is_white_space);
}

}  // namespace corvale::text
