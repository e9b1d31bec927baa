// OpenVPN configuration screen: reads each line the way openvpn's own option parser does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::service {

// The port of the first "remote" line (its third word), if that line has a valid one.
std::optional<std::uint16_t> openvpn_endpoint_port(std::string_view config);

// The words of one configuration line as openvpn itself splits them: quotes, backslash escapes,
// comments. Empty for blank and comment lines.
std::vector<std::string> openvpn_line_words(std::string_view line);

// The first word (as written) of a line whose directive could make root run a program, load
// code, read or write a file the configuration names, or escape our supervision.
std::optional<std::string> forbidden_openvpn_directive(std::string_view config);

// The refusal text for a configuration: bytes or line lengths openvpn would read differently
// from this screen, or a forbidden directive.
std::optional<std::string> openvpn_config_error(std::string_view config);

}  // namespace corvale::service
