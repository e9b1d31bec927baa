// Reading the pid files the daemon writes for its tunnel programs. Pure text handling, kept out of
// the process supervision header so small tools can use it without Asio.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvale::service {

// Contents of a pid file: whether it could be read as text, and the pid it names if any.
struct PidFile {
    bool readable = false;
    std::optional<std::uint32_t> pid;
};

// Decimal pid with optional ASCII white space around it and an optional "+".
std::optional<std::uint32_t> parse_pid(std::string_view text);
// A pid file's bytes: text that is not UTF-8 counts as unreadable.
PidFile parse_pid_file(std::string_view text);

}  // namespace corvale::service
