// The command handlers of the corvale program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace corvale::core {
struct ConnectFailure;
struct ConnectRequest;
class ServiceSender;
}  // namespace corvale::core

namespace corvale::cli {

// Printed as "Error: <message>[: <cause>]..." with exit status 1, then the hint on a line of its
// own when there is one.
struct CommandError {
    std::string message;
    std::vector<std::string> causes;
    std::string hint;
};
using CommandResult = std::expected<void, CommandError>;

inline constexpr const char* kNotLoggedIn = "Not logged in — run `corvale login <email>` first";

// What every command ends with: its error on standard error and the exit status.
int finish(const CommandResult& result);

// One line on standard output.
void say(const std::string& line);

// How long a ping to the daemon may take, in seconds.
std::int64_t ping_seconds(const core::ServiceSender& service);

// Library errors as commands that need a session show them.
CommandError session_error(const core::CoreError& error);
// Library errors with their own text.
CommandError plain_error(const core::CoreError& error);

// How a user outside the control group learns to join it.
inline constexpr const char* kJoinGroupHint =
    "Hint: an administrator can let you change the VPN with: sudo usermod -aG corvale $USER "
    "(then log in again)";
// The daemon's refusal of a caller who may not change the VPN, with that hint.
CommandError permission_denied();

struct ConnectArgs {
    std::string server;
    std::string protocol = "wireguard";
    bool killswitch = false;
    std::optional<std::string> bypass;
    std::vector<std::string> exclude_apps;
    std::vector<std::string> only_apps;
    bool json = false;  // one JSON document instead of the lines
};

// How a connect that stopped early ends the command.
CommandError connect_error(const core::ConnectFailure& failure,
                           const core::ConnectRequest& request);

// `password_stdin`: the password is the first line of standard input instead of a prompt.
// `json` (here and below): one JSON document on one line instead of the text lines; errors stay
// text on standard error.
CommandResult login(const std::string& email, bool password_stdin = false, bool json = false);
CommandResult logout(bool json = false);
// `json`: one JSON document on one line instead of the text lines; errors stay text.
CommandResult status(bool json = false);
CommandResult servers(const std::optional<std::string>& protocol, bool json = false);
CommandResult connect(const ConnectArgs& args);
CommandResult disconnect(bool json = false);
CommandResult account(bool json = false);
CommandResult killswitch_off(bool json = false);
// Without a value: show the setting. "on" or "off": change it.
CommandResult lockdown(const std::optional<std::string>& value, bool json = false);
CommandResult autoconnect(const std::optional<std::string>& value, bool json = false);
CommandResult lan(const std::optional<std::string>& value, bool json = false);
// The kill switch as a setting: every connect gets it; on protects the tunnel up now.
CommandResult killswitch(const std::optional<std::string>& value, bool json = false);

// Programs outside the tunnel. `exclude_run` starts COMMAND (a program and its arguments) with
// the caller's environment and terminal once the daemon has placed it outside, waits for it, and
// gives its exit status (128 + signal when a signal ended it).
CommandResult exclude_run(const std::vector<std::string>& command, int& exit_status);
CommandResult exclude_pid(const std::string& pid, bool json = false);
CommandResult exclude_list(bool json = false);
// The user's PID text: decimal digits only, above 0.
std::optional<std::uint32_t> parse_pid_argument(const std::string& text);

// Parses the command line, runs one command, and returns the exit status.
int run(int argc, char** argv);

}  // namespace corvale::cli
