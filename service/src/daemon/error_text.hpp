// Error texts as the daemon reports them: in a status, a reply, or a program's log tail.
#pragma once

#include <string>
#include <string_view>

namespace corvale::service {

// Replaces Windows drive-letter paths ("C:\...") up to the next blank with "<path>".
std::string sanitize_error(std::string_view text);

}  // namespace corvale::service
