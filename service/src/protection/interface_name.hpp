// Interface names the daemon puts into nft rules and resolvectl arguments.
#pragma once

#include <string>

namespace corvale::service {

// At most 15 ASCII letters, digits, '-' and '_': a name the kernel takes and no rule or argument
// can read as anything else.
bool valid_interface_name(const std::string& name);

}  // namespace corvale::service
