/*
 * Checks the model of the command line that completion is generated from, and what is built on it.
 * command_line_model yields commands, options and arguments; one test compares it with the
 * expected interface, one passes it to completion_script for several shells, and one looks up its
 * words in the manual page. The lookup helpers throw on a missing name, which gtest reports as a
 * failure of the running test.
 */
#include "cli/src/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/src/catalog/protocol.hpp"

namespace corvale::cli {
namespace {

// The result refers into m, so the model must outlive it; the tests keep it in a local variable
// for that reason.
const CompletionCommand& command(const CompletionModel& m, std::string_view name) {
    auto it = std::find_if(m.commands.begin(), m.commands.end(),
                           [&](const auto& c) { return c.name == name; });
    if (it == m.commands.end()) throw std::runtime_error("no command " + std::string(name));
    return *it;
}

// Any spelling finds the option: "-p" and "--protocol" lead to the same entry.
const CompletionOption& option(const CompletionCommand& c, std::string_view flag) {
    for (const auto& o : c.options)
        if (std::find(o.flags.begin(), o.flags.end(), flag) != o.flags.end()) return o;
    throw std::runtime_error("no option " + std::string(flag));
}

// What the walk over the parser finds: options apart from arguments, flags apart from options
// with a value, and the values offered.
TEST(Completion, ModelFollowsTheParser) {
    const auto m = command_line_model();
    std::vector<std::string> names;
    for (const auto& c : m.commands) names.push_back(c.name);
    // Vectors compare in order, so moving a command fails here just as adding or removing one
    // does.
    EXPECT_EQ(names, (std::vector<std::string>{"login", "logout", "status", "servers", "connect",
                                               "disconnect", "account", "killswitch-off",
                                               "lockdown", "autoconnect", "killswitch", "lan",
                                               "exclude", "completions", "help"}));
    EXPECT_EQ(command(m, "lan").arguments.at(0).values,
              (std::vector<std::string>{"allow", "block"}));
    EXPECT_EQ(option(m.root, "-V").flags, (std::vector<std::string>{"-V", "--version"}));
    EXPECT_FALSE(option(m.root, "--help").takes_value());

    const auto& connect = command(m, "connect");
    ASSERT_EQ(connect.arguments.size(), 1u);
    EXPECT_EQ(connect.arguments[0].name, "SERVER");
    EXPECT_FALSE(option(connect, "--killswitch").takes_value());
    const auto& protocol = option(connect, "--protocol");
    EXPECT_EQ(protocol.flags, (std::vector<std::string>{"-p", "--protocol"}));
    EXPECT_EQ(protocol.value_name, "PROTOCOL");
    EXPECT_FALSE(protocol.repeatable);
    // Each offered value must be one the parser accepts; the size check after it catches a
    // protocol name that is not offered.
    for (const auto& name : protocol.values) EXPECT_TRUE(core::parse_tunnel_protocol(name)) << name;
    EXPECT_EQ(protocol.values.size(), std::size(core::kTunnelProtocolNames));
    // Both commands must offer the same protocols in the same order.
    EXPECT_EQ(option(command(m, "servers"), "-p").values, protocol.values);
    const auto& exclude = option(connect, "--exclude-apps");
    EXPECT_TRUE(exclude.repeatable);
    EXPECT_EQ(exclude.value_name, "EXCLUDE_APPS");
    EXPECT_TRUE(exclude.values.empty());
    EXPECT_TRUE(option(connect, "--bypass").takes_value());

    // --json is a plain switch on each of these, so completion must not wait for a value after it.
    for (const char* json_command :
         {"login", "logout", "status", "servers", "connect", "disconnect", "account",
          "killswitch-off", "lockdown", "autoconnect", "killswitch", "lan"})
        EXPECT_FALSE(option(command(m, json_command), "--json").takes_value());
    // help completes to the full list of commands, itself included.
    EXPECT_EQ(command(m, "help").arguments.at(0).values, names);
    EXPECT_TRUE(command(m, "help").arguments.at(0).repeatable);
    EXPECT_EQ(command(m, "completions").arguments.at(0).values,
              (std::vector<std::string>{"bash", "zsh", "fish"}));
}

TEST(Completion, ScriptsPerShell) {
    const auto m = command_line_model();
    // A shell without a generator gives no script at all.
    EXPECT_FALSE(completion_script(m, "tcsh"));
    const auto bash = completion_script(m, "bash");
    ASSERT_TRUE(bash);
    // The registration comes last, after the function it names has been defined.
    EXPECT_TRUE(bash->ends_with("complete -F _corvale corvale\n"));
    EXPECT_TRUE(completion_script(m, "zsh")->starts_with("#compdef corvale\n"));
    // A quote in a help text must not end fish's quoted description early.
    EXPECT_NE(completion_script(m, "fish")->find(R"(the IP you\'re SSH\'d in)"), std::string::npos);
}

// A file that cannot be opened gives no text instead of an error, which is why the manual test
// first asserts that it has some.
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// roff writes a hyphen as "\-"; compare with plain hyphens.
std::string plain(std::string roff) {
    // Erases only the backslash and searches again until none is left before a hyphen: "\-\-json"
    // becomes "--json".
    for (std::size_t at; (at = roff.find("\\-")) != std::string::npos;) roff.erase(at, 1);
    return roff;
}

// The manual cannot fall behind the parser: every command, option and value name is in it.
TEST(Completion, ManualCoversTheCommandLine) {
    const std::string manual = plain(read(CORVALE_SOURCE_DIR "/man/corvale.1"));
    ASSERT_FALSE(manual.empty());
    const auto m = command_line_model();
    // Uses EXPECT, not ASSERT, so one run lists every missing word.
    auto covered = [&](const std::string& word) {
        EXPECT_THAT(manual, ::testing::HasSubstr(word)) << word << " is not in corvale(1)";
    };
    // The one-element list lets the root's options go through the same kind of loop as the
    // commands below.
    for (const auto& c : {m.root})
        for (const auto& o : c.options)
            for (const auto& f : o.flags) covered(f);
    // The name must be followed by a space or a line end, so the entry for "killswitch-off" cannot
    // pass for "killswitch".
    for (const auto& c : m.commands) {
        // Each command heads an entry of its own.
        EXPECT_TRUE(std::regex_search(manual, std::regex("\\.TP\n\\.B[IR]? " + c.name + "( |\n)")))
            << c.name << " has no entry in corvale(1)";
        for (const auto& o : c.options) {
            for (const auto& f : o.flags) covered(f);
            if (o.takes_value()) covered(o.value_name);
            for (const auto& v : o.values) covered(v);
        }
        for (const auto& a : c.arguments) {
            // The name of help's argument is the one name the manual may leave out; its values are
            // still required.
            if (c.name != "help") covered(a.name);
            for (const auto& v : a.values) covered(v);
        }
    }
    // The model knows nothing of environment variables, so these are listed by hand.
    for (const char* env : {"CORVALE_LOG", "CORVALE_LOG_STYLE", "XDG_CONFIG_HOME", "HOME"})
        covered(env);
}

}  // namespace
}  // namespace corvale::cli
