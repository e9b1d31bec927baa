/*
 * Both functions work on their arguments alone: one copies text byte by byte with drive-letter
 * paths replaced, the other prints milliseconds as seconds.
 */
#include "service/src/base/error_text.hpp"

#include <algorithm>
#include <cstdio>

namespace corvale::service {

std::string sanitize_error(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z' && i + 2 < text.size() && text[i + 1] == ':' &&
            text[i + 2] == '\\') {
            // The path runs to the next white space; a vertical tab does not end it.
            i = std::min(text.find_first_of(" \t\n\f\r", i + 3), text.size());
            // The blank that ended the path is copied by the next pass, so "open C:\a now" becomes
            // "open <path> now".
            out += "<path>";
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

std::string seconds_text(std::chrono::milliseconds wait) {
    const auto ms = wait.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    char buf[32];
    // %g drops trailing zeros, so 1500 ms gives "1.5" and 50 ms gives "0.05".
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000.0);
    return buf;
}

}  // namespace corvale::service
