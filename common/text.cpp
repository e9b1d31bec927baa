/*
 * Implements the text helpers as scans over bytes. The functions that return views copy no text,
 * so the caller's buffer must outlive the results. Validation and Unicode trimming go through
 * decode_utf8 one code point at a time, while lossy_utf8 scans for itself because it needs the
 * length of a broken prefix, which decode_utf8 does not report.
 */
#include "common/text.hpp"

namespace corvale::text {

namespace {

// Works without the locale and leaves bytes from 0x80 up alone, so UTF-8 sequences pass through
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s, std::string_view chars) {
    auto first = s.find_first_not_of(chars);
    // Text made up only of `chars`, or empty, gives an empty view at the end of `s`, which still
    // points into the caller's buffer.
    if (first == std::string_view::npos) return s.substr(s.size());
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string_view trim_ascii(std::string_view s) {
    return trim(s, kAsciiSpace);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_line(text, [&](std::string_view line) {
        out.push_back(line);
        return true;
    });
    return out;
}

std::vector<std::string_view> words(std::string_view s, std::string_view spaces) {
    std::vector<std::string_view> out;
    for (;;) {
        auto start = s.find_first_not_of(spaces);
        // Ends the loop for empty text and after trailing spaces, so no empty word is ever added.
        if (start == std::string_view::npos) return out;
        s.remove_prefix(start);
        auto end = s.find_first_of(spaces);
        out.push_back(s.substr(0, end));
        if (end == std::string_view::npos) return out;
        s.remove_prefix(end);
    }
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t at = s.find(separator);
        // With no separator left, `at` is npos and substr takes the whole rest. "a,," thus gives
        // "a", "" and "".
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string to_lower_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) out.push_back(lower(c));
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Besides being a quick exit, this keeps b[i] within bounds in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<CodePoint> decode_utf8(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // char may be signed, in which case 0xE2 would be negative and pass the test for ASCII below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return CodePoint{b0, 1};
    std::size_t length;
    char32_t value;
    // The smallest value that needs this many bytes; anything below it is an overlong form.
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
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // C0 AF, for example, comes out as 0x2F, below the minimum of 0x80, and is refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return CodePoint{value, length};
}

void append_utf8(std::string& out, char32_t c) {
    auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | c >> 6);
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Shifts bind tighter than & and |, so no further parentheses are needed. U+20AC gives
        // E0|2, 80|02 and 80|2C, which is E2 82 AC.
        put(0xE0 | c >> 12);
        put(0x80 | (c >> 6 & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | c >> 18);
        put(0x80 | (c >> 12 & 0x3F));
        put(0x80 | (c >> 6 & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto cp = decode_utf8(s);
        if (!cp) return false;
        s.remove_prefix(cp->length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    static constexpr const char kReplacement[] = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len = 0;
        // The range allowed for the second byte. Narrowing it below shuts out overlong forms after
        // E0 and F0, surrogates after ED and values past U+10FFFF after F4, so no decoded value
        // has to be checked. C0 and C1 could only begin overlong forms and are refused as lead
        // bytes.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; a broken sequence becomes one replacement character.
        std::size_t j = 1;
        while (j < len && i + j < n) {
            unsigned char b = p[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++j;
        }
        if (j == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += kReplacement;
        }
        // `j` is at least 1, so the loop always advances. For E2 82 x it stops at 2: one
        // replacement is written and x is read next as a lead byte.
        i += j;
    }
    return out;
}

std::string output_text(std::string_view bytes) {
    // The trimmed view points into a temporary string that lasts only for this expression, so it
    // has to be copied before returning.
    return std::string(trim_ascii(lossy_utf8(bytes)));
}

bool is_unicode_space(char32_t c) {
    // The gap at 0x2007 is the figure space, a no-break space that only is_white_space accepts.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x205F || c == 0x3000;
}

bool is_white_space(char32_t c) {
    return is_unicode_space(c) || c == 0xA0 || c == 0x2007 || c == 0x202F;
}

std::string_view trim_code_points(std::string_view s, bool (*is_space)(char32_t)) {
    for (;;) {
        auto cp = decode_utf8(s);
        // Empty text decodes to nothing, so this also ends the loop once everything has been
        // trimmed.
        if (!cp || !is_space(cp->value)) break;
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
        // The code point must reach exactly to the end. With a space followed by a stray 0x80, the
        // step back lands on the space, whose length of 1 does not cover both bytes; without this
        // test the stray byte would be cut off instead.
        if (!cp || start + cp->length != s.size() || !is_space(cp->value)) break;
        s.remove_suffix(cp->length);
    }
    return s;
}

}  // namespace corvale::text
