/*
 * Checks what a user reads when a command fails, from two sides. The first test hands failure
 * records straight to connect_error and compares the message and hint it builds. The second passes
 * whole command lines to run and examines the exit status and both output streams. Both are
 * tables, so a new case is one more row.
 */
#include "cli/src/commands.hpp"

#include <gtest/gtest.h>

#include "common/names.hpp"
#include "core/src/connect/connect_sequence.hpp"

namespace corvale::cli {
namespace {

using core::ConnectStop;
using core::CoreError;

// The stop says where the connect ended and the optional CoreError says why; the rows show which
// of the two decides the wording.
TEST(Commands, WhatAStoppedConnectPrints) {
    core::ConnectRequest request;
    // The server and protocol come back only in the message for NoMatchingServer, where the
    // protocol is spelled OpenVPN.
    request.server = "Atlantis";
    request.protocol = core::TunnelProtocol::OpenVpn;
    // The same text is used below as a vpn error and as a service error: the first prints it bare
    // with the group hint, the second only gets the "Service error: " prefix.
    const std::string refusal(names::kPermissionDenied);
    const struct {
        core::ConnectFailure failure;
        std::string message;
        const char* hint;
    } cases[] = {
        {{ConnectStop::DaemonNotRunning, std::nullopt},
         "The Corvale daemon is not running. Start it with: sudo corvale-service --install",
         ""},
        {{ConnectStop::Catalog, CoreError::auth("Not logged in")},
         "Not logged in — run `corvale login <email>` first",
         ""},
        {{ConnectStop::Catalog, CoreError::network("Failed to parse servers: x")},
         "Network error: Failed to parse servers: x",
         ""},
        {{ConnectStop::NoMatchingServer, std::nullopt},
         "No server matching 'Atlantis' with protocol OpenVPN — try `corvale servers`",
         ""},
        {{ConnectStop::Tunnel, CoreError::vpn("Server not found")},
         "VPN error: Server not found",
         ""},
        // The daemon's refusal of a caller outside the group, with the way in.
        {{ConnectStop::Tunnel, CoreError::vpn(refusal)}, refusal, kJoinGroupHint},
        {{ConnectStop::Tunnel, CoreError::service(refusal)}, "Service error: " + refusal, ""},
        {{ConnectStop::Tunnel, CoreError::auth("Not logged in")},
         "Not logged in — run `corvale login <email>` first",
         ""},
        {{ConnectStop::Tunnel, CoreError::service("Service response timed out after 10s")},
         "Service error: Service response timed out after 10s",
         ""},
    };
    for (const auto& c : cases) {
        const auto error = connect_error(c.failure, request);
        EXPECT_EQ(error.message, c.message);
        // The message is added to the failure output because the rows share these lines.
        EXPECT_EQ(error.hint, c.hint) << c.message;
        EXPECT_TRUE(error.causes.empty());
    }
}

// Mistakes on the command line: status 2, an "Error:" line naming the value, a guess for a
// typo, then the usage of the command it was given to. Nothing runs.
TEST(Commands, CommandLineMistakes) {
    const struct {
        std::vector<std::string> args;
        std::string head;
        std::string usage;
    } cases[] = {
        {{"conect", "paris"},
         "Error: unknown command 'conect'\nDid you mean 'connect'?\n",
         "Usage: corvale [OPTIONS] [SUBCOMMAND]"},
        {{"frobnicate"}, "Error: unknown command 'frobnicate'\n", "Usage: corvale "},
        {{"status", "--jsn"},
         "Error: unknown option '--jsn' for `corvale status`\nDid you mean '--json'?\n",
         "Usage: corvale status [OPTIONS]"},
        {{"status", "now"}, "Error: unexpected argument 'now' for `corvale status`\n", ""},
        {{"lockdown", "maybe"}, "Error: 'maybe' is not a valid STATE (on|off)\n", ""},
        {{"connect"}, "Error: missing SERVER\n", "Usage: corvale connect [OPTIONS] SERVER"},
        {{"servers", "--protocol"}, "Error: --protocol needs a value (PROTOCOL)\n", ""},
        {{"help", "stauts"}, "Error: unknown command 'stauts'\nDid you mean 'status'?\n", ""},
    };
    for (const auto& c : cases) {
        // run gets the program name as its first word, like a real argv.
        std::vector<std::string> words{"corvale"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers lead into words, so they are taken only after the last insert; growing the
        // vector later would leave them dangling.
        for (auto& w : words) argv.push_back(w.data());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int code = run(static_cast<int>(argv.size()), argv.data());
        // Both captures end before any check, so a failing row cannot leave a stream redirected
        // for the next one.
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 2) << err;
        // Mistakes go to stderr alone, which keeps the output of a script clean.
        EXPECT_EQ(out, "");
        // The head must open the text, while the usage may stand anywhere after it.
        EXPECT_TRUE(err.starts_with(c.head)) << err;
        EXPECT_NE(err.find(c.usage), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace corvale::cli
