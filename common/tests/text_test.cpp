/*
 * Checks the text helpers on literals, from trimming and splitting to number parsing and UTF-8.
 * The cases lie close to the edges: empty text, values one past a type's range, and malformed
 * bytes. Encoding and decoding are tested against the same table, so each must undo the other.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::text {
namespace {

using Views = std::vector<std::string_view>;

TEST(Text, TrimKeepsWhatTheCallerCountsAsText) {
    EXPECT_EQ(trim_ascii("\n \t x y \r\v\f"), "x y");
    EXPECT_EQ(trim_ascii(" \t\n"), "");
    // The explicit lengths keep the NUL bytes in the views; built from a plain literal, both would
    // stop at the first NUL and be empty.
    EXPECT_EQ(trim(std::string_view("\0 a\0", 4), std::string_view(" \0", 2)), "a");
    EXPECT_EQ(trim("\n a \n", " \t"), "\n a \n");
    // U+00A0 is White_Space for Unicode but not [[:space:]] for glibc.
    EXPECT_EQ(trim_white_space("\u00a0\u2003a b\u3000\u0085"), "a b");
    EXPECT_EQ(trim_unicode_space("\u2003a\u00a0"), "a\u00a0");
    // A malformed byte ends the trimming on its side.
    EXPECT_EQ(trim_white_space("\xff \u00a0a \xc2"), "\xff \u00a0a \xc2");
}

TEST(Text, LinesWordsAndFields) {
    EXPECT_EQ(lines("a\r\nb\n\nc"), (Views{"a", "b", "", "c"}));
    EXPECT_EQ(lines("a\n"), (Views{"a"}));
    EXPECT_EQ(lines(""), Views{});
    EXPECT_EQ(words("  default via\t10.0.0.1 \r"), (Views{"default", "via", "10.0.0.1"}));
    EXPECT_EQ(words(" \t "), Views{});
    EXPECT_EQ(words("1.1.1.1,, 8.8.8.8\tx", ", \t"), (Views{"1.1.1.1", "8.8.8.8", "x"}));
    EXPECT_EQ(split("a\t\tb", '\t'), (Views{"a", "", "b"}));
    // Unlike lines and words, split gives one empty piece for empty text, since there is always
    // one more piece than separators.
    EXPECT_EQ(split("", ','), (Views{""}));
}

TEST(Text, HexDigits) {
    for (char c : std::string_view("0123456789")) EXPECT_EQ(hex_digit(c), c - '0');
    EXPECT_EQ(hex_digit('a'), 10);
    EXPECT_EQ(hex_digit('F'), 15);
    // The characters next to each accepted range: '/' and ':' around the digits, '@' and 'G'
    // around A to F, '`' and 'g' around a to f.
    for (char c : std::string_view("gG/:@`% ")) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

TEST(Text, UnsignedNumbers) {
    const struct {
        std::string_view text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"443", 443},         {"+443", 443},           {"0", 0},
        {"65535", 65535},     {"65536", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},  {"-1", std::nullopt},    {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"++1", std::nullopt},   {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // One past the largest 64-bit value must be refused, not wrapped to 0.
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(Text, Utf8) {
    for (std::string_view ok : {"", "plain", "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
        EXPECT_TRUE(valid_utf8(ok)) << ok;
    // In order: a lone continuation byte, overlong forms of two and three bytes, the surrogate
    // U+D800, the value 0x110000, a sequence cut short, and a byte that UTF-8 never uses.
    for (std::string_view bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80", "\xe2\x82", "a\xff"})
        EXPECT_FALSE(valid_utf8(bad));

    EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the \xFF escape.
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A broken sequence is one replacement character, then decoding goes on after it.
    EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");
    // The x breaks the sequence but is not swallowed with it.
    EXPECT_EQ(lossy_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(output_text("\n  nft: \xFF error \r\n"), "nft: \xEF\xBF\xBD error");
}

// The values sit on both sides of each change in length, such as 0x7FF with two bytes and 0x800
// with three.
TEST(Text, Utf8EncodingAtEachLengthBoundary) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFD, "\xef\xbf\xbd"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [c, bytes] : cases) {
        // Starting from "x" shows that append_utf8 adds to the string and does not replace it.
        std::string out = "x";
        append_utf8(out, c);
        EXPECT_EQ(out, "x" + std::string(bytes)) << static_cast<std::uint32_t>(c);
        auto back = decode_utf8(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value, c);
        EXPECT_EQ(back->length, bytes.size());
    }
}

}  // namespace
}  // namespace corvale::text
