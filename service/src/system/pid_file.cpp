/*
 * Parses pid file bytes; valid text that holds no number stays readable, with an empty pid.
 */
#include "service/src/system/pid_file.hpp"

#include "common/text.hpp"

namespace corvale::service {

std::optional<std::uint32_t> parse_pid(std::string_view pid) {
    return text::parse_unsigned<std::uint32_t>(text::trim_ascii(pid));
}

PidFile parse_pid_file(std::string_view contents) {
    if (!text::valid_utf8(contents)) return {};
    return {true, parse_pid(contents)};
}

}  // namespace corvale::service
