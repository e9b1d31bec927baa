// The two plain forms of `corvale status`, answered without the command-line parser.
#pragma once

#include <optional>

namespace corvale::cli {

// `status` is what scripts and shell prompts run over and over; its two plain forms skip building
// the whole command tree, which costs more than the query itself. Anything else, including
// `status` with other arguments, goes through the parser. Whether argv is one of them, and
// whether it asks for JSON.
std::optional<bool> plain_status(int argc, char** argv);

// Runs it, start to exit status.
int plain_status_main(bool json);

}  // namespace corvale::cli
