/*
 * Turns a CompletionModel into the text of a bash, zsh or fish completion script.
 * completion_script picks a writer by shell name; the writer handles the program's own options
 * first, then the commands, and appends shell code to one string. No state is kept between calls.
 * For zsh, text first gets the escapes of the completion syntax and then shell quoting; the other
 * order would break the quoting.
 */
#include "cli/src/completion.hpp"

namespace corvale::cli {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep = " ") {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// 'text' for sh-like shells (bash, zsh).
std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Single quotes allow no escapes, so a quote closes the string, adds \' and opens it
        // again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// 'text' for fish, where a backslash escapes inside single quotes too.
std::string fish_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // it's becomes 'it\'s'; a backslash is doubled so that it can't escape the closing quote.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::vector<std::string> command_names(const CompletionModel& m) {
    std::vector<std::string> names;
    for (const auto& c : m.commands) names.push_back(c.name);
    return names;
}

std::vector<std::string> all_flags(const CompletionCommand& c) {
    std::vector<std::string> flags;
    for (const auto& o : c.options) flags.insert(flags.end(), o.flags.begin(), o.flags.end());
    return flags;
}

// my-app gives _my_app; other characters pass unchanged, so they must fit a shell function name.
std::string function_name(const CompletionModel& m) {
    std::string out = "_";
    for (char c : m.program) out += (c == '-' ? '_' : c);
    return out;
}

// --- bash ----------------------------------------------------------------------------------

std::string bash_command_case(const CompletionCommand& c) {
    // One arm of `case $cmd`. The inner `case $prev` returns by itself when an option's value is
    // being typed; otherwise the arm only sets `words`, which the end of the function turns into
    // COMPREPLY.
    std::string out = "        " + sh_quote(c.name) + ")\n";
    std::string value_cases;
    std::vector<std::string> free_text;
    for (const auto& o : c.options) {
        if (!o.takes_value()) continue;
        if (o.values.empty()) {
            // These flags share an arm that returns without suggestions; otherwise their value
            // would be completed like a positional argument.
            free_text.insert(free_text.end(), o.flags.begin(), o.flags.end());
            continue;
        }
        value_cases += "                " + join(o.flags, "|") + ") COMPREPLY=($(compgen -W " +
                       sh_quote(join(o.values)) + " -- \"$cur\")); return ;;\n";
    }
    if (!free_text.empty())
        value_cases += "                " + join(free_text, "|") + ") return ;;\n";
    if (!value_cases.empty())
        out += "            case $prev in\n" + value_cases + "            esac\n";
    std::vector<std::string> positional;
    for (const auto& a : c.arguments)
        positional.insert(positional.end(), a.values.begin(), a.values.end());
    out += "            if [[ $cur == -* ]]; then words=" + sh_quote(join(all_flags(c))) +
           "; else words=" + sh_quote(join(positional)) + "; fi\n";
    out += "            ;;\n";
    return out;
}

std::string bash_script(const CompletionModel& m) {
    const std::string fn = function_name(m);
    std::string out = "# bash completion for " + m.program + "; written by `" + m.program +
                      " completions bash`.\n\n";
    out += fn + "() {\n";
    // For --protocol=wi bash sees --protocol, = and wi, so `prev` is taken from two words back.
    // Right after the =, `cur` is emptied so that the whole value list matches.
    out += R"(    local cur=${COMP_WORDS[COMP_CWORD]} prev= cmd= words= i
    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}
    # bash splits --option=value into --option, "=" and the value.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi
    # The program's own options take no value, so the first other word is the command.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done
    case $cmd in
)";
    // An empty `cmd` means no command word stands before the cursor yet.
    out += "        '')\n            if [[ $cur == -* ]]; then words=" +
           sh_quote(join(all_flags(m.root))) + "; else words=" + sh_quote(join(command_names(m))) +
           "; fi\n            ;;\n";
    for (const auto& c : m.commands) out += bash_command_case(c);
    out += "        *) return ;;\n    esac\n";
    out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n    return 0\n}\n";
    out += "complete -F " + fn + " " + m.program + "\n";
    return out;
}

// --- zsh -----------------------------------------------------------------------------------

// Inside the brackets of an _arguments description.
std::string zsh_bracket(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ']' || c == '[' || c == '\\' || c == ':') out += '\\';
        out += c;
    }
    return out;
}

// Keeps a:b as one field where colons separate fields, by writing a\:b.
std::string zsh_colon(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A single space makes _arguments show the value's name without offering matches, which suits free
// text.
std::string zsh_action(const std::vector<std::string>& values) {
    return values.empty() ? std::string(" ") : "(" + join(values) + ")";
}

// Writes one spec per flag: -p and --protocol with help H, value name P and values a and b give
// (-p --protocol)--protocol=[H]:P:(a b) for the long one.
std::vector<std::string> zsh_specs(const CompletionCommand& c) {
    std::vector<std::string> specs;
    for (const auto& o : c.options) {
        // Reads the last flag, so `flags` must not be empty, and --help or --version must be the
        // last spelling to get (- *), which rules out everything else on the line.
        const bool ends_parsing = o.flags.back() == "--help" || o.flags.back() == "--version";
        std::string exclusion;
        if (ends_parsing)
            exclusion = "(- *)";
        else if (!o.repeatable && o.flags.size() > 1)
            exclusion = "(" + join(o.flags) + ")";
        for (const auto& flag : o.flags) {
            std::string spec = exclusion + (o.repeatable ? "*" : "") + flag;
            if (o.takes_value()) spec += flag.starts_with("--") ? "=" : "+";
            spec += "[" + zsh_bracket(o.help) + "]";
            if (o.takes_value()) spec += ":" + zsh_colon(o.value_name) + ":" + zsh_action(o.values);
            specs.push_back(spec);
        }
    }
    int position = 1;
    for (const auto& a : c.arguments) {
        // A repeatable argument takes all remaining words and uses up no position.
        std::string spec = a.repeatable ? "*" : std::to_string(position++);
        specs.push_back(spec + ":" + zsh_colon(a.name) + ":" + zsh_action(a.values));
    }
    return specs;
}

// -s lets single-letter flags share a word, and -S offers no options after --. The text ends
// without a newline so that callers can append `&& ret=0`.
std::string zsh_arguments(const std::vector<std::string>& specs, const std::string& indent) {
    std::string out = indent + "_arguments -s -S";
    for (const auto& s : specs) out += " \\\n" + indent + "  " + sh_quote(s);
    return out;
}

std::string zsh_script(const CompletionModel& m) {
    const std::string fn = function_name(m);
    std::string out = "#compdef " + m.program + "\n# zsh completion for " + m.program +
                      "; written by `" + m.program + " completions zsh`.\n\n";
    out += fn + "() {\n  local curcontext=$curcontext state line ret=1\n";
    auto root = zsh_specs(m.root);
    // The first word sets state `command`. The double colon in the next spec narrows zsh's word
    // list to the words that spec covers, so the command's own _arguments call doesn't read the
    // program's options again.
    root.push_back("1: :->command");
    root.push_back("*:: :->argument");
    out += zsh_arguments(root, "  ");
    out += " && ret=0\n  case $state in\n    command)\n      local -a commands=(\n";
    // _describe splits at the first bare colon, so the name is escaped while the help text may
    // keep its colons.
    for (const auto& c : m.commands)
        out += "        " + sh_quote(zsh_colon(c.name) + ":" + c.help) + "\n";
    out += "      )\n      _describe -t commands " + sh_quote(m.program + " command") +
           " commands && ret=0\n      ;;\n    argument)\n";
    out += "      curcontext=${curcontext%:*:*}:" + m.program + "-$line[1]:\n";
    out += "      case $line[1] in\n";
    for (const auto& c : m.commands) {
        out += "        (" + sh_quote(c.name) + ")\n";
        out += zsh_arguments(zsh_specs(c), "          ") + " && ret=0\n          ;;\n";
    }
    out += "      esac\n      ;;\n  esac\n  return ret\n}\n\n" + fn + " \"$@\"\n";
    return out;
}

// --- fish ----------------------------------------------------------------------------------

std::string fish_option(const std::string& prefix, const CompletionOption& o) {
    std::string line = prefix;
    // -p and --protocol become -s 'p' -l 'protocol'.
    for (const auto& flag : o.flags) {
        if (flag.starts_with("--"))
            line += " -l " + fish_quote(flag.substr(2));
        else
            line += " -s " + fish_quote(flag.substr(1));
    }
    if (o.takes_value()) {
        // -x requires a value and offers no file names for it.
        line += " -x";
        if (!o.values.empty()) line += " -a " + fish_quote(join(o.values));
    }
    return line + " -d " + fish_quote(o.help) + "\n";
}

std::string fish_script(const CompletionModel& m) {
    const std::string fn = "_" + function_name(m);
    const std::string p = fish_quote(m.program);
    std::string out = "# fish completion for " + m.program + "; written by `" + m.program +
                      " completions fish`.\n\n";
    out +=
        "# The command word: the first word after the program that is not an option (the\n"
        "# program's own options take no value).\n";
    // The first helper prints the command word and returns 0, or 1 when there is none; the `not`
    // condition below relies on that status, the second helper on the printed word.
    out += "function " + fn +
           "_command\n"
           "    set -l words (commandline -opc)\n"
           "    set -e words[1]\n"
           "    for word in $words\n"
           "        if not string match -q -- '-*' $word\n"
           "            echo $word\n"
           "            return 0\n"
           "        end\n"
           "    end\n"
           "    return 1\n"
           "end\n\n";
    out += "function " + fn +
           "_using\n"
           "    set -l command (" +
           fn +
           "_command)\n"
           "    and test \"$command\" = $argv[1]\n"
           "end\n\n";
    // Turns off file names, so arguments without values can be skipped below.
    out += "complete -c " + p + " -f\n";
    const std::string top = "complete -c " + p + " -n " + fish_quote("not " + fn + "_command");
    for (const auto& o : m.root.options) out += fish_option(top, o);
    for (const auto& c : m.commands)
        out += top + " -a " + fish_quote(c.name) + " -d " + fish_quote(c.help) + "\n";
    for (const auto& c : m.commands) {
        const std::string when = "complete -c " + p + " -n " + fish_quote(fn + "_using " + c.name);
        for (const auto& o : c.options) out += fish_option(when, o);
        for (const auto& a : c.arguments)
            if (!a.values.empty()) out += when + " -a " + fish_quote(join(a.values)) + "\n";
    }
    return out;
}

}  // namespace

// Shell names match exactly, so "Bash" gives nullopt.
std::optional<std::string> completion_script(const CompletionModel& model, std::string_view shell) {
    if (shell == "bash") return bash_script(model);
    if (shell == "zsh") return zsh_script(model);
    if (shell == "fish") return fish_script(model);
    return std::nullopt;
}

}  // namespace corvale::cli
