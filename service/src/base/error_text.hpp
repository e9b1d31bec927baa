// Error texts as the daemon reports them: in a status, a reply, or a program's log tail.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvale::service {

// Replaces Windows drive-letter paths ("C:\...") up to the next blank with "<path>".
std::string sanitize_error(std::string_view text);

// A wait as a message states it, in seconds: "25", or "0.05" when it is not whole. Messages
// name the wait they describe, so a changed timing cannot leave a stale number behind.
std::string seconds_text(std::chrono::milliseconds wait);

}  // namespace corvale::service
