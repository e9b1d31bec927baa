#include "common/default_gateway.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvale::readers {

std::optional<std::string> parse_default_gateway(std::string_view output) {
    for (auto line : text::lines(output)) {
        auto fields = text::words(line);
        auto via = std::find(fields.begin(), fields.end(), "via");
        if (via != fields.end()) {
            if (via + 1 == fields.end()) return std::nullopt;
            return std::string(*(via + 1));
        }
    }
    return std::nullopt;
}

}  // namespace corvale::readers
