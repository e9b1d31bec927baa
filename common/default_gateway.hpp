// The default gateway in `ip route show default` output, one reading for both programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::readers {

// The gateway of the first line that has "via"; nothing when that line ends at "via".
std::optional<std::string> parse_default_gateway(std::string_view ip_output);

}  // namespace corvale::readers
