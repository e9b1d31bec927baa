// Shell completion scripts, written from the parser's own definition of the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::cli {

struct CompletionOption {
    std::vector<std::string> flags;  // as typed: "-p", "--protocol"
    std::string help;
    std::string value_name;  // empty for a flag
    bool repeatable = false;
    std::vector<std::string> values;  // offered for the value; empty means free text

    bool takes_value() const { return !value_name.empty(); }
};

struct CompletionArgument {
    std::string name;
    bool repeatable = false;
    std::vector<std::string> values;  // empty means free text
};

struct CompletionCommand {
    std::string name;  // empty for the program itself
    std::string help;
    std::vector<CompletionOption> options;
    std::vector<CompletionArgument> arguments;
};

struct CompletionModel {
    std::string program;
    CompletionCommand root;                   // the program's own options
    std::vector<CompletionCommand> commands;  // in help order
};

// The command line exactly as `corvale` parses it (defined in app.cpp, next to the parser).
CompletionModel command_line_model();

inline constexpr const char* kCompletionShells[] = {"bash", "zsh", "fish"};

// The script for "bash", "zsh" or "fish"; nothing for another shell.
std::optional<std::string> completion_script(const CompletionModel& model, std::string_view shell);

}  // namespace corvale::cli
