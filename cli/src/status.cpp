// `corvale status` and what it shares with the other commands. It links without the backend
// client, so the small `corvale` program can answer it alone.
#include "cli/src/status.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/src/commands.hpp"
#include "cli/src/output.hpp"
#include "common/log.hpp"
#include "core/src/connect/service_client.hpp"

namespace corvale::cli {

// Standard output is flushed first so that lines already said come before the error when both
// streams go to the same place. Message "a" with causes "b" and "c" gives "Error: a: b: c".
int finish(const CommandResult& result) {
    std::fflush(stdout);
    if (result) return 0;
    std::string text = "Error: " + result.error().message;
    for (const auto& cause : result.error().causes) text += ": " + cause;
    text += '\n';
    if (!result.error().hint.empty()) text += result.error().hint + '\n';
    std::fputs(text.c_str(), stderr);
    return 1;
}

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::int64_t ping_seconds(const core::ServiceSender& service) {
    return service.limit_for(ipc::cmd::Ping{}).count();
}

CommandError plain_error(const core::CoreError& error) {
    return CommandError{error.display(), {}, {}};
}

// A daemon that is silent or not running is an answer, not an error, so those paths end with exit
// status 0; only a failed GetStatus gives 1. reach() has to come before last_reach(), which is
// read for the second test.
CommandResult status(bool json) {
    core::ServiceClient service;
    if (service.reach() == core::DaemonReach::NotAnswering) {
        const auto seconds = ping_seconds(service);
        if (json) {
            say(status_json_not_answering(seconds));
            return {};
        }
        say(not_answering_line(seconds));
        say("");
        say("It may be bringing a tunnel up: try again in a moment. If it stays so, see: "
            "journalctl -u corvale");
        return {};
    }
    if (service.last_reach() != core::DaemonReach::Running) {
        if (json) {
            say(status_json_not_running());
            return {};
        }
        say("Daemon:   not running");
        say("");
        say("Start it with: sudo corvale-service --install   (or: sudo systemctl start corvale)");
        return {};
    }
    // The text form says this before asking, so it stays visible even if the request fails. The
    // JSON form waits for the reply, so a failure leaves no partial document on standard output.
    if (!json) say("Daemon:   running");
    auto reply = service.send(ipc::cmd::GetStatus{});
    if (!reply) return std::unexpected(plain_error(reply.error()));
    if (json) {
        say(status_json(reply->status));
        return {};
    }
    for (const auto& line : status_lines(reply->status)) say(line);
    return {};
}

// nullopt means the arguments are for the full client; a set value is the `json` flag. Callers
// must test whether it is set, since plain "status" gives a set false. "status --help" gives
// nullopt.
std::optional<bool> plain_status(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "status") != 0) return std::nullopt;
    if (argc == 2) return false;
    if (argc == 3 && std::strcmp(argv[2], "--json") == 0) return true;
    return std::nullopt;
}

int plain_status_main(bool json) {
    // Piping into a pager that quits early should end us quietly.
    std::signal(SIGPIPE, SIG_DFL);
    corvale::log::init("warn");
    return finish(status(json));
}

}  // namespace corvale::cli
