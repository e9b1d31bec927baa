// Small text helpers both programs share: ASCII trimming and case, UTF-8 decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::text {

std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// One code point decoded from the front of `s`, with its length in bytes. Nothing for a byte
// sequence that is not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view s);
bool valid_utf8(std::string_view s);

// White space as glibc's [[:space:]] sees it in a UTF-8 locale: the ASCII six, NEL and the
// Unicode separators other than the no-break ones.
bool is_unicode_space(char32_t c);

// Trims that white space from both ends of well-formed UTF-8 (stops at a malformed byte).
std::string_view trim_unicode_space(std::string_view s);

}  // namespace corvale::text
