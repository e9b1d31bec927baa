/*
 * Checks a name byte by byte, so that it cannot close the quotes around it in a rule.
 */
#include "service/src/protection/interface_name.hpp"

#include <cctype>

namespace corvale::service {

bool valid_interface_name(const std::string& name) {
    if (name.empty() || name.size() > 15) return false;
    for (unsigned char c : name) {
        // isalnum follows the locale; the 0x80 test keeps the letters ASCII.
        if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace corvale::service
