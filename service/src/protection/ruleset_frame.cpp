/*
 * Builds a table's text piece by piece: each chain() closes the one before it, rules() fills the
 * open chain, and done() closes what remains and gives the text away.
 */
#include "service/src/protection/ruleset_frame.hpp"

#include <fmt/format.h>

namespace corvale::service {

Frame::Frame(std::string_view table) : out_(fmt::format("table inet {} {{\n", table)) {}

void Frame::chain(std::string_view name, std::string_view hook, int priority,
                  std::string_view policy) {
    if (in_chain_) out_ += "    }\n";
    in_chain_ = true;
    out_ += fmt::format("    chain {} {{\n", name);
    out_ += fmt::format("        type filter hook {} priority {}; policy {};\n", hook, priority,
                        policy);
}

// Every line, the last included, must end in a line feed, because each step advances just past
// one; rule() appends it.
void Frame::rules(std::string_view rules) {
    while (!rules.empty()) {
        auto end = rules.find('\n');
        out_ += "        ";
        out_ += rules.substr(0, end + 1);
        rules.remove_prefix(end + 1);
    }
}

std::string Frame::done() && {
    if (in_chain_) out_ += "    }\n";
    out_ += "}\n";
    return std::move(out_);
}

}  // namespace corvale::service
