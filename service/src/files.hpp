// Small file and text helpers the daemon's parts share.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace corvale::service {

// Creates or truncates `path` with `mode` (also forced on an existing file) and writes `text`.
// A symbolic link at `path` is refused rather than followed.
std::expected<void, std::string> write_file(const std::string& path, std::string_view text,
                                            mode_t mode);

std::optional<std::string> read_file(const std::string& path);
void remove_quietly(const std::string& path);

using text::to_lower_ascii;
using text::trim_ascii;

// Calls f(line) for each line until it returns false; a carriage return before the line feed
// is dropped.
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

}  // namespace corvale::service
