/*
 * Carries out the user's commands: signing in and out, listing servers, connecting and
 * disconnecting, and changing what the daemon keeps. A command checks its arguments, then talks to
 * the backend through ApiManager, AuthClient or VpnManager, or to the daemon through
 * ServiceClient, and hands back either success or a CommandError. Daemon commands ping with
 * is_running before they send, so daemon_unreachable can explain a failed ping; connect leaves
 * that check to connect_to_server. With json set, results go to standard output as JSON, while
 * prompts and warnings use standard error. The password prompt and its signal handler share the
 * saved terminal state through two globals.
 */
#include "cli/src/commands.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cli/src/output.hpp"
#include "cli/src/spinner.hpp"
#include "common/ipv4.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/src/backend/api_manager.hpp"
#include "core/src/backend/auth.hpp"
#include "core/src/catalog/manager.hpp"
#include "core/src/connect/connect.hpp"
#include "core/src/connect/connect_sequence.hpp"
#include "core/src/connect/service_client.hpp"

namespace corvale::cli {

namespace {

using core::CoreError;

constexpr const char* kOffline =
    "Hint: the Corvale backend cannot be reached; check the network connection (CORVALE_LOG=info "
    "shows each address tried)";

constexpr const char* kDaemonNotRunning =
    "The Corvale daemon is not running. Start it with: sudo corvale-service --install";

// An error of one sentence, with the detail list and the hint left empty; session_error and
// connect fill in the hint afterwards where they have one.
CommandError fail(std::string message) {
    return CommandError{std::move(message), {}, {}};
}

// The one way every command says that the daemon cannot be reached, after a failed ping.
CommandError daemon_unreachable(const core::ServiceSender& service) {
    // last_reach describes the latest attempt to reach the daemon, so this must run after the
    // failed ping and before anything else is sent through the same service object.
    if (service.last_reach() == core::DaemonReach::NotAnswering)
        return fail("The Corvale daemon is not answering (busy or stuck for " +
                    std::to_string(ping_seconds(service)) +
                    " s). Try again in a moment; if it stays so, see: journalctl -u corvale");
    return fail(kDaemonNotRunning);
}

// Shows itself on standard error only when a wait passes a second, and only on a terminal.
std::shared_ptr<Spinner> network_spinner(std::string label) {
    // Callers hold the spinner in a local of a short scope or lambda, so it is gone before the
    // result or an error is printed.
    return std::make_shared<Spinner>(STDERR_FILENO, std::move(label),
                                     std::chrono::milliseconds(100), std::chrono::seconds(1));
}

// The text is lowered only for the message, so "FOO" is reported as 'foo'. The list of names is
// written by hand and has to follow what parse_tunnel_protocol accepts.
std::string unknown_protocol(std::string_view text) {
    return "Unknown protocol '" + text::to_lower_ascii(text) +
           "' (wireguard | xray | shadowsocks | openvpn)";
}

// Turns the user's word into a protocol or a ready error; servers and connect call it before any
// network work, so a typing mistake fails at once.
std::expected<core::TunnelProtocol, CommandError> protocol_arg(const std::string& text) {
    if (auto p = core::parse_tunnel_protocol(text)) return *p;
    return std::unexpected(fail(unknown_protocol(text)));
}

// The terminal settings to put back if a signal ends the program during the password prompt.
int g_tty_fd = -1;
// Meaningful only while g_tty_fd is not negative; read_password fills both before it installs the
// handler that reads them.
termios g_tty_saved{};

// Puts the terminal back, then lets the signal do its default work, so the parent process sees a
// death by that signal and not an ordinary exit. The default action has to be set before the
// raise, or the handler would be entered again. Only calls that are allowed inside a signal
// handler belong here.
extern "C" void restore_tty_and_reraise(int sig) {
    if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The one list used both to install the handler and to take it out again, so a signal added here
// is covered on every path of read_password.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One line from the controlling terminal with echo off; the terminal is restored on every path,
// a Ctrl+C at the prompt included.
std::expected<std::string, std::string> read_password(const char* prompt) {
    // Opening the terminal itself makes the prompt work when standard input or output is
    // redirected. O_NOCTTY keeps the open from making it the controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    // Closes the descriptor on every return below, the early ones included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    termios saved{};
    const bool is_tty = ::tcgetattr(fd, &saved) == 0;
    if (!is_tty) return std::unexpected(process::os_error(errno));
    // Echo goes off before the prompt shows, and typed-ahead input is kept, so a fast typist
    // (or a script) never has the password echoed or lost.
    g_tty_fd = fd;
    g_tty_saved = saved;
    // The handlers go in after both globals are set and before echo is turned off, so there is no
    // moment when a signal could leave the terminal silent.
    for (int sig : kPromptSignals) std::signal(sig, restore_tty_and_reraise);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the line feed when Enter is pressed, so the next output starts on a line
    // of its own although the typed characters stay hidden.
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
        // Kept at once, because the signal calls that follow may change errno.
        const int err = errno;
        for (int sig : kPromptSignals) std::signal(sig, SIG_DFL);
        g_tty_fd = -1;
        return std::unexpected(process::os_error(err));
    }
    (void)!::write(fd, prompt, std::char_traits<char>::length(prompt));
    std::string line;
    std::string error;
    for (;;) {
        char c;
        // One byte at a time, so nothing after the line feed is taken from the terminal.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = process::os_error(errno);
            break;
        }
        // End of input closes the line just as Enter does: Ctrl+D on an empty prompt gives an
        // empty password, not an error.
        if (n == 0 || c == '\n') break;
        line.push_back(c);
    }
    ::tcsetattr(fd, TCSANOW, &saved);
    // The terminal is restored first, then the handlers are removed, and only then is the
    // descriptor forgotten. In another order a signal could arrive with echo off and nobody left
    // to restore it.
    for (int sig : kPromptSignals) std::signal(sig, SIG_DFL);
    g_tty_fd = -1;
    if (!error.empty()) return std::unexpected(error);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One line of standard input without its line feed (what is there at the end of the input
// counts as a line too); nothing on a read error. Through stdio rather than the C++ streams, so
// the program needs no stream set-up at start.
std::optional<std::string> read_stdin_line() {
    // getline allocates the buffer and may do so even when it fails, so it is freed before any
    // return.
    char* data = nullptr;
    std::size_t capacity = 0;
    ssize_t n = ::getline(&data, &capacity, stdin);
    std::string line;
    if (n > 0) line.assign(data, static_cast<std::size_t>(n));
    std::free(data);
    // getline gives a negative count both at the end of the input and on an error; ferror tells
    // them apart. Empty input therefore yields an empty line, while a failed read yields nothing.
    if (n < 0 && std::ferror(stdin)) return std::nullopt;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Moving a catalog through memory costs mostly page faults, one for every 4 KiB touched, and on a
// virtual machine each can cost more than the bytes it maps. The heap is grown once, ahead, and
// offered to the kernel for transparent huge pages where the system allows them (madvise mode),
// so a 10,000-server catalog takes a handful of faults instead of thousands.
void heap_in_huge_pages() {
    // 2 MiB, the size and alignment of a huge page that the rounding below works with.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    constexpr std::size_t kAhead = std::size_t{32} << 20;
    ::mallopt(M_TOP_PAD, static_cast<int>(kAhead));
    void* block = std::malloc(kAhead);  // below the mmap threshold: the heap itself grows
    if (!block) return;
    auto start = reinterpret_cast<std::uintptr_t>(block);
    auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::free(block);  // back to the top of the heap, which the trim threshold keeps
    // Huge pages can back only whole aligned 2 MiB pieces, so the start is rounded up and the end
    // down: a range from 3 MiB to 37 MiB becomes 4 MiB to 36 MiB.
    start = (start + kHuge - 1) & ~(kHuge - 1);
    end &= ~(kHuge - 1);
    // Rounding can leave nothing, and a block that does not lie just under the heap's end gives an
    // empty or enormous range; both are skipped. The advice is optional, so its result is ignored.
    if (end > start && end - start < (std::uintptr_t{1} << 30))
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Saves the tokens only as a pair. A reply lacking either one, such as a login still waiting for
// its second factor, leaves the store as it was and counts as success; the caller checks the
// access token itself.
CommandResult store_if_complete(const core::TokenStore& store, const core::AuthResponse& r) {
    if (r.access_token && r.refresh_token) {
        auto saved = store.save({*r.access_token, *r.refresh_token});
        if (!saved) return std::unexpected(plain_error(saved.error()));
    }
    return {};
}

std::string reply_error(const ipc::ServiceResponse& r, const char* fallback) {
    return r.error.value_or(fallback);
}

// The daemon's refusal is recognised by its exact text, so both sides must use the shared
// constant; a reworded message would lose the hint about joining the group.
bool is_refusal(std::string_view error) {
    return error == names::kPermissionDenied;
}

// A failed reply as the command's error; the daemon's refusal comes with the way to be let in.
CommandError reply_failure(const ipc::ServiceResponse& r, const char* fallback) {
    auto text = reply_error(r, fallback);
    if (is_refusal(text)) return permission_denied();
    return fail(std::move(text));
}

}  // namespace

// Words an error from the backend for the user. An Auth error becomes the advice to log in,
// whatever its own text says. The network hint is added only to errors that are both of kind
// Network and retryable; others keep their plain message.
CommandError session_error(const CoreError& error) {
    if (error.kind == CoreError::Kind::Auth) return fail(kNotLoggedIn);
    auto out = fail(error.display());
    // A transport failure: the backend was not reached at all.
    if (error.kind == CoreError::Kind::Network && core::is_retryable(error)) out.hint = kOffline;
    return out;
}

// Used wherever the daemon refuses the user, on plain replies and on a failed tunnel alike, so the
// text and the hint stay the same.
CommandError permission_denied() {
    return CommandError{std::string(names::kPermissionDenied), {}, kJoinGroupHint};
}

// Signs in with one or two requests. The first sends the e-mail and password; if the reply asks
// for a second factor, a code is read from standard input and sent in another. Success is reported
// only once an access token has come back, and tokens are stored before that message is printed.
CommandResult login(const std::string& email, bool password_stdin, bool json) {
    if (!looks_like_email(email))
        return std::unexpected(
            fail("'" + email + "' is not an e-mail address (like you@example.com)"));
    auto api = core::ApiManager::create();
    if (!api) return std::unexpected(plain_error(api.error()));
    {
        auto waiting = network_spinner("Reaching the Corvale backend");
        api->initialize();
    }

    std::expected<std::string, std::string> password;
    if (password_stdin) {
        // For scripts: the password never appears on a command line or in the process list.
        auto line = read_stdin_line();
        if (!line)
            password = std::unexpected(std::string("cannot read standard input"));
        else
            password = std::move(*line);
        // Input written with CRLF line ends would otherwise leave a carriage return as part of the
        // password. Other white space is kept, since it may belong to the password.
        if (password && !password->empty() && password->back() == '\r') password->pop_back();
    } else {
        password = read_password("Password: ");
    }
    if (!password)
        return std::unexpected(CommandError{"Failed to read password", {password.error()}, {}});

    core::AuthClient auth(*api, core::TokenStore::from_environment());
    // The lambda ends the spinner's scope as soon as the reply is in, before errors or further
    // prompts are written.
    auto reply = [&] {
        auto waiting = network_spinner("Logging in");
        return auth.login(email, *password);
    }();
    if (!reply) return std::unexpected(plain_error(reply.error()));
    // Runs before the second-factor check because a reply without both tokens passes through
    // unharmed; a store that cannot be written stops the login here.
    if (auto s = store_if_complete(auth.store(), *reply); !s) return s;

    auto logged_in = [&] {
        say(json ? login_json(email) : "Logged in as " + email);
        return CommandResult{};
    };
    if (!reply->needs_2fa()) {
        if (!reply->access_token) return std::unexpected(fail("Login failed"));
        return logged_in();
    }

    // With --json the prompts go to standard error, so standard output stays one document.
    FILE* prompts = json ? stderr : stdout;
    std::fputs("Two-factor authentication is enabled on this account.\n", prompts);
    std::fputs("2FA code: ", prompts);
    // The prompt has no line feed, so without the flush it could sit in the buffer while the
    // program waits for the code.
    std::fflush(prompts);
    // With password_stdin the code is the next line of the same input: a script sends the password
    // on line one and the code on line two. Both reads go through stdio, so what was buffered
    // after the first line is not lost.
    auto line = read_stdin_line();
    if (!line) return std::unexpected(fail("Failed to read 2FA code"));
    // Unlike the password, the code is trimmed on both sides, so a pasted " 123456 " is sent as
    // "123456".
    std::string code(text::trim_ascii(*line));

    auto verified = [&] {
        auto waiting = network_spinner("Checking the code");
        return auth.verify_2fa(email, code);
    }();
    if (!verified) return std::unexpected(plain_error(verified.error()));
    if (auto s = store_if_complete(auth.store(), *verified); !s) return s;
    if (!verified->access_token) return std::unexpected(fail("2FA verification failed"));
    return logged_in();
}

// Logs out on this machine even when the backend cannot be told. The request needs the access
// token, so the store is cleared after it; the request's outcome does not change what is printed.
CommandResult logout(bool json) {
    auto store = core::TokenStore::from_environment();
    if (auto api = core::ApiManager::create()) {
        if (auto tokens = store.load()) {
            auto waiting = network_spinner("Logging out");
            core::AuthClient(*api, store).logout(tokens->access_token);
        }
    }
    store.clear();
    say(json ? R"({"logged_out":true})" : "Logged out");
    return {};
}

// Prints the catalog, falling back to the copy on disk when the fetch fails in a retryable way. A
// refusal such as an expired session is reported as it is, so old data does not hide it.
CommandResult servers(const std::optional<std::string>& protocol, bool json) {
    std::optional<core::TunnelProtocol> filter;
    if (protocol) {
        auto p = protocol_arg(*protocol);
        if (!p) return std::unexpected(p.error());
        filter = *p;
    }
    // Has to come before the manager is created and the catalog is loaded, since only memory
    // touched afterwards can gain from it.
    heap_in_huge_pages();
    auto manager = core::VpnManager::create();
    if (!manager) return std::unexpected(session_error(manager.error()));
    // The cache file is written while the table is built and printed.
    auto list = [&] {
        auto waiting = network_spinner("Fetching the server list");
        return manager->fetch_servers(core::VpnManager::CacheWrite::Beside);
    }();
    if (!list && core::is_retryable(list.error())) {
        // The backend cannot be reached: the list saved last time is better than nothing.
        const auto& cache = manager->cache();
        if (auto cached = cache.load_servers()) {
            std::string age = "at an unknown time";
            if (auto saved = cache.servers_saved_at())
                age = format_duration(static_cast<std::int64_t>(std::time(nullptr)) - *saved) +
                      " ago";
            // The note is put together before list is replaced by the cached copy, because it
            // still reads the fetch error held there.
            const std::string note = "Warning: the Corvale backend cannot be reached (" +
                                     list.error().display() + "); showing the server list saved " +
                                     age + "\n";
            std::fputs(note.c_str(), stderr);
            // Replaces the error with a value, so the code below prints cached and fresh lists the
            // same way.
            list = std::move(*cached);
        }
    }
    if (!list) return std::unexpected(session_error(list.error()));
    // Both branches move the servers out of list, so it must not be used after either of them.
    if (json) {
        say(servers_json(std::move(*list), filter));
        return {};
    }
    const auto lines = server_table(std::move(*list), filter);
    std::size_t size = 0;
    // Counts one extra byte a line for the line feed: lines of 40 and 50 bytes reserve 92. The
    // whole table is then built in one allocation and written with one call.
    for (const auto& line : lines) size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
}

// Words a failed connect from the reason it stopped. It has no service object, so for an
// unreachable daemon it can give only the general sentence; connect handles that case itself to
// tell a stopped daemon from a busy one.
CommandError connect_error(const core::ConnectFailure& failure,
                           const core::ConnectRequest& request) {
    using core::ConnectStop;
    // Some stops carry no error of their own; a default one stands in so the cases below can read
    // it freely.
    const CoreError error = failure.error.value_or(CoreError{});
    switch (failure.stop) {
        case ConnectStop::DaemonNotRunning:
            return fail(kDaemonNotRunning);
        case ConnectStop::NoMatchingServer:
            return fail("No server matching '" + request.server + "' with protocol " +
                        std::string(core::display_name(request.protocol)) +
                        " — try `corvale servers`");
        case ConnectStop::PlanRefused:
            return fail("The server needs a Premium plan and this account's plan is Free");
        case ConnectStop::Tunnel:
            // A refusal by the daemon arrives here as a Vpn error with the known text, and gets
            // the same answer as a refused reply elsewhere.
            if (error.kind == CoreError::Kind::Vpn && is_refusal(error.message))
                return permission_denied();
            return session_error(error);
        case ConnectStop::Catalog:
            return session_error(error);
    }
    return plain_error(error);
}

namespace {

// What the user can do when the query found nothing with the protocol.
std::string no_match_hint(const core::NoServerMatch& why, core::TunnelProtocol protocol) {
    // Other reasons give an empty string, which means no hint. When the country does have servers,
    // the protocols offered there are joined with commas, so two of them read "there: A, B".
    if (why.reason != core::NoServerMatch::Reason::CountryWithoutKind) return {};
    std::string offered;
    for (auto p : why.offered) {
        if (!offered.empty()) offered += ", ";
        offered += core::display_name(p);
    }
    std::string hint = "Hint: no server in " + why.country + " offers " +
                       std::string(core::display_name(protocol));
    if (!offered.empty()) hint += "; there: " + offered + " (choose one with --protocol)";
    return hint;
}

// The chosen server needs a plan the account does not have.
std::string plan_refusal(const core::Server& server) {
    return server.country + " (" + server.city + ") [id " + server.id +
           "] needs a Premium plan and this account's plan is Free: choose a free server "
           "(`corvale servers` shows the TIER)";
}

}  // namespace

// Checks the arguments, fills a ConnectRequest and hands the work to connect_to_server, which
// reports back through the progress callbacks and a final report. The callbacks print while the
// work goes on; the report decides what is printed at the end and which error is returned.
CommandResult connect(const ConnectArgs& args) {
    auto protocol = protocol_arg(args.protocol);
    if (!protocol) return std::unexpected(protocol.error());
    // A server name of only spaces counts as missing and is refused before the daemon or the
    // backend is asked.
    if (text::trim_ascii(args.server).empty())
        return std::unexpected(
            fail("No server given: name a country (or its code, e.g. de), a city or a server id — "
                 "try `corvale servers`"));
    core::ConnectRequest request;
    request.server = args.server;
    request.protocol = *protocol;
    request.split = core::split_request(args.exclude_apps, args.only_apps);
    // Only the form is checked; the text is passed on as the user wrote it.
    if (args.bypass && !parse_ipv4(*args.bypass))
        return std::unexpected(fail("--bypass must be an IPv4 address"));
    request.bypass = args.bypass;
    request.kill_switch = args.killswitch;

    // The daemon check, the catalog and the plan can each wait on the network.
    auto finding = network_spinner("Finding the server");
    core::ConnectProgress progress;
    const bool json = args.json;
    // The spinner is dropped before the line is printed, so the two do not mix on a terminal. The
    // lambdas capture locals by reference, which is sound because connect_to_server finishes
    // before they go out of scope.
    progress.chosen = [&](const core::Server& server) {
        finding.reset();
        if (json) return;
        say(connecting_line(server, *protocol));
        // Flushed at once, since a pipe would otherwise hold the line back until the tunnel is up.
        std::fflush(stdout);
    };
    progress.also_matching = [json](const std::vector<core::Server>& others) {
        if (json) return;
        say(also_matching_line(others));
        std::fflush(stdout);
    };
    // Bringing a tunnel up can take many seconds; show on a terminal that we are not stuck.
    progress.waiting = [] {
        return std::make_shared<Spinner>(STDERR_FILENO, "Waiting for the tunnel");
    };
    progress.connected = [json] {
        if (!json) say("Connected ✔");
    };
    const core::ServiceClient service;
    // The manager comes from a function, not a ready object, so growing the heap and creating it
    // wait until connect_to_server asks for them.
    const auto report = core::connect_to_server(
        request, service,
        [] {
            heap_in_huge_pages();
            return core::VpnManager::create();
        },
        progress);
    // Covers the paths that stop before a server is chosen; if the callback has already dropped
    // the spinner, this does nothing.
    finding.reset();

    if (json) {
        // In JSON mode a failed connect prints nothing here and is reported through the returned
        // error alone.
        if (report.connected) say(connect_json(report, *protocol, request.bypass));
    } else {
        // These lines come before the failure check, so what the report says about the bypass and
        // the kill switch is shown even if the connect then ends in an error.
        if (report.bypass) say(bypass_line(*report.bypass, *request.bypass));
        if (report.kill_switch) say(kill_switch_line(*report.kill_switch));
    }
    if (!report.failure) return {};
    switch (report.failure->stop) {
        case core::ConnectStop::DaemonNotRunning:
            return std::unexpected(daemon_unreachable(service));
        case core::ConnectStop::NoMatchingServer: {
            // The general sentence comes from connect_error; the hint is added here because the
            // details of the failed match are in the report, not in the failure.
            auto error = connect_error(*report.failure, request);
            if (report.no_match) error.hint = no_match_hint(*report.no_match, *protocol);
            return std::unexpected(std::move(error));
        }
        case core::ConnectStop::PlanRefused:
            // Names the very server that was refused, which the general wording in connect_error
            // cannot do.
            return std::unexpected(fail(plan_refusal(*report.server)));
        default:
            return std::unexpected(connect_error(*report.failure, request));
    }
}

namespace {

// The daemon's status, when it gives one.
std::optional<ipc::VpnServiceStatus> daemon_status(const core::ServiceSender& service) {
    // A failed request and a reply without a status look the same to the caller: nothing is known.
    auto r = service.send(ipc::cmd::GetStatus{});
    if (!r) return std::nullopt;
    return r->status;
}

}  // namespace

CommandResult disconnect(bool json) {
    core::ServiceClient service;
    if (!service.is_running()) return std::unexpected(daemon_unreachable(service));
    // The status is taken on both sides of the request, so the output can tell what the disconnect
    // changed. Either may be absent; that does not fail the command.
    const auto before = daemon_status(service);
    // The daemon's disconnect lifts the kill switch with the tunnel.
    auto r = service.send(ipc::cmd::Disconnect{});
    if (!r) return std::unexpected(plain_error(r.error()));
    if (!r->success) return std::unexpected(reply_failure(*r, "Disconnect failed"));
    const auto after = daemon_status(service);
    if (json) {
        say(disconnect_json(before, after));
        return {};
    }
    say("Disconnected");
    for (const auto& line : disconnect_notes(before, after)) say(line);
    return {};
}

// Errors pass through session_error, so a missing or rejected session becomes the advice to log
// in.
CommandResult account(bool json) {
    auto api = core::ApiManager::create();
    if (!api) return std::unexpected(session_error(api.error()));
    core::AuthClient auth(*api, core::TokenStore::from_environment());
    auto data = [&] {
        auto waiting = network_spinner("Fetching the account");
        api->initialize();
        return auth.fetch_account();
    }();
    if (!data) return std::unexpected(session_error(data.error()));
    if (json) {
        say(account_json(data->account, data->subscription));
        return {};
    }
    for (const auto& line : account_lines(data->account, data->subscription)) say(line);
    return {};
}

CommandResult killswitch_off(bool json) {
    core::ServiceClient service;
    if (!service.is_running()) return std::unexpected(daemon_unreachable(service));
    // Read before the request, because afterwards the daemon could no longer tell whether a kill
    // switch had been on.
    const auto before = daemon_status(service);
    auto r = service.send(ipc::cmd::DisableKillSwitch{});
    if (!r) return std::unexpected(plain_error(r.error()));
    if (!r->success) return std::unexpected(reply_failure(*r, "Failed"));
    say(json ? R"({"kill_switch":false})" : "Kill switch disabled");
    // Said only when the earlier status is known; without one the command stays silent and does
    // not guess.
    if (!json && before && !before->kill_switch) say("No kill switch was on.");
    return {};
}

namespace {

// The shared path for reading and changing settings: ping, send, then check transport, success and
// content in that order. It returns the settings from the daemon's reply, so callers print what
// the daemon reports and not what was asked for.
std::expected<ipc::DaemonSettings, CommandError> send_settings(const ipc::ServiceCommand& command) {
    core::ServiceClient service;
    if (!service.is_running()) return std::unexpected(daemon_unreachable(service));
    auto r = service.send(command);
    if (!r) return std::unexpected(plain_error(r.error()));
    if (!r->success) return std::unexpected(reply_failure(*r, "Failed"));
    if (!r->settings) return std::unexpected(fail("The daemon sent no settings"));
    return *r->settings;
}

void show_settings_problem(const ipc::DaemonSettings& s) {
    if (s.settings_error) say("Settings: " + *s.settings_error);
}

// Serves lockdown, autoconnect and killswitch when they are called without a value. The member
// pointer picks which flag to print after the label; JSON prints the whole settings object
// instead.
CommandResult show_setting(const char* label, bool ipc::DaemonSettings::* field, bool json) {
    auto s = send_settings(ipc::cmd::GetSettings{});
    if (!s) return std::unexpected(s.error());
    if (json) {
        say(settings_json(*s));
        return {};
    }
    say(label + std::string((*s).*field ? "on" : "off"));
    show_settings_problem(*s);
    return {};
}

}  // namespace

// Without a value it only shows the setting. Turning it on also gathers the backend's addresses
// and warns a user who is not logged in, both before the request, because names may no longer
// resolve once the block is in force.
CommandResult lockdown(const std::optional<std::string>& value, bool json) {
    if (!value) return show_setting("Lockdown: ", &ipc::DaemonSettings::lockdown, json);
    ipc::cmd::SetSettings set;
    // Only the exact word "on" turns it on; another value is sent as off.
    set.lockdown = *value == "on";
    if (*set.lockdown) {
        // The backend's addresses go through the block, so login and connect still work; they
        // are looked up now, while names still resolve.
        // Nothing resolved (no name service right now): the addresses the daemon knows stay.
        if (auto manager = core::VpnManager::create()) {
            // Best effort: without a manager or with an empty answer, api_addresses stays unset
            // and lockdown is still requested.
            auto addresses = manager->api_bypass_addresses();
            if (!addresses.empty()) set.api_addresses = std::move(addresses);
        }
        if (!core::TokenStore::from_environment().load())
            std::fputs(
                "Warning: you are not logged in. While lockdown blocks, only the Corvale backend "
                "and local networks are reachable: log in with `corvale login <email>`, or turn "
                "it off with `corvale lockdown off`.\n",
                stderr);
    }
    auto s = send_settings(set);
    if (!s) return std::unexpected(s.error());
    if (json) {
        say(settings_json(*s));
        return {};
    }
    if (s->lockdown)
        say("Lockdown on: traffic is blocked whenever the VPN is not connected (corvale lockdown "
            "off to allow traffic without the VPN)");
    else
        say("Lockdown off");
    show_settings_problem(*s);
    return {};
}

CommandResult autoconnect(const std::optional<std::string>& value, bool json) {
    if (!value) return show_setting("Auto-connect: ", &ipc::DaemonSettings::auto_connect, json);
    ipc::cmd::SetSettings set;
    // Just this one field is set, so the request names no other setting.
    set.auto_connect = *value == "on";
    auto s = send_settings(set);
    if (!s) return std::unexpected(s.error());
    if (json) {
        say(settings_json(*s));
        return {};
    }
    say(s->auto_connect ? "Auto-connect on: the daemon connects to the last server when it starts"
                        : "Auto-connect off");
    show_settings_problem(*s);
    return {};
}

// Changes the lasting setting through SetSettings, whereas killswitch_off sends a
// DisableKillSwitch command.
CommandResult killswitch(const std::optional<std::string>& value, bool json) {
    if (!value) return show_setting("Kill switch: ", &ipc::DaemonSettings::kill_switch, json);
    ipc::cmd::SetSettings set;
    set.kill_switch = *value == "on";
    auto s = send_settings(set);
    if (!s) return std::unexpected(s.error());
    if (json) {
        say(settings_json(*s));
        return {};
    }
    say(s->kill_switch ? "Kill switch on: every connect gets it, and the tunnel up now has it"
                       : "Kill switch off");
    show_settings_problem(*s);
    return {};
}

CommandResult lan(const std::optional<std::string>& value, bool json) {
    ipc::cmd::SetSettings set;
    if (value) set.allow_lan = *value == "allow";
    // One branch is converted to ServiceCommand by hand so that the two have a common type. With
    // no value the empty set is dropped and the settings are only read, so showing and changing
    // share the code below.
    auto s = send_settings(value ? ipc::ServiceCommand(set) : ipc::cmd::GetSettings{});
    if (!s) return std::unexpected(s.error());
    if (json) {
        say(settings_json(*s));
        return {};
    }
    if (s->allow_lan)
        say("Local network: allowed (reachable outside the tunnel)");
    else
        say("Local network: blocked (under the kill switch and lockdown, only the tunnel is "
            "reachable; corvale lan allow to reach printers, shares and other local devices)");
    show_settings_problem(*s);
    return {};
}

namespace {

// Asks the daemon to place one process outside the tunnel. exclude_run calls it for a child still
// waiting to start, exclude_pid for a process that is already running.
std::expected<void, CommandError> send_exclude(std::uint32_t pid) {
    core::ServiceClient service;
    if (!service.is_running()) return std::unexpected(daemon_unreachable(service));
    auto r = service.send(ipc::cmd::ExcludeProcess{pid});
    if (!r) return std::unexpected(plain_error(r.error()));
    if (!r->success) return std::unexpected(reply_failure(*r, "Failed"));
    return {};
}

}  // namespace

// Accepts plain decimal digits from 1 to 2147483647, the largest value a signed 32-bit process id
// can hold. Signs and spaces are refused by the digit check. "2147483648" has ten digits and fits
// in 32 unsigned bits, but the last test turns it down.
std::optional<std::uint32_t> parse_pid_argument(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    auto n = text::parse_unsigned<std::uint32_t>(text);
    if (!n || *n == 0 || *n > 0x7fffffffu) return std::nullopt;
    return n;
}

// Starts a command outside the tunnel. The child waits on a pipe while the parent asks the daemon
// to exclude its process id, and runs the command only after the go-ahead. Since exec keeps the
// process id, the exclusion made for the waiting child holds for the command. exit_status is
// written only on success.
CommandResult exclude_run(const std::vector<std::string>& command, int& exit_status) {
    if (command.empty()) return std::unexpected(fail("exclude: no command to run"));
    // Close-on-exec keeps the command from inheriting the pipe.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return std::unexpected(fail("Cannot start the command: " + process::os_error(errno)));
    // The pointers refer to the strings in command, which must stay unchanged until the exec; the
    // null at the end is what execvp stops at.
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Text still buffered has to come out now, or it would appear after the command's own output.
    std::fflush(stdout);
    std::fflush(stderr);
    // The parent starts to ignore SIGINT and SIGQUIT only after this fork. Ignored signals stay
    // ignored across exec, so doing it earlier would leave the command deaf to Ctrl+C.
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(go[0]);
        ::close(go[1]);
        return std::unexpected(fail("Cannot start the command: " + process::os_error(err)));
    }
    if (child == 0) {
        // Waits until it is outside the tunnel; without the word it never runs at all.
        ::close(go[1]);
        // The child has closed its own write end, so if the parent closes its end without writing,
        // or dies, the read returns 0 and the child exits with 127, the shell's usual status for a
        // command that could not be run.
        char word = 0;
        ssize_t n;
        do {
            n = ::read(go[0], &word, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1 || word != 'y') ::_exit(127);
        ::execvp(argv[0], argv.data());
        const std::string text =
            "Error: cannot run " + command[0] + ": " + process::os_error(errno) + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        ::_exit(127);
    }
    ::close(go[0]);
    auto placed = send_exclude(static_cast<std::uint32_t>(child));
    if (placed) {
        (void)!::write(go[1], "y", 1);
    }
    ::close(go[1]);
    // The terminal's signals are the command's to act on; the exit status is ours to pass on.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    int status = 0;
    // A signal can interrupt the wait; it is then taken up again, so the child is collected before
    // the function goes on.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    // Checked after the wait, so a child that was refused its go-ahead has already ended and
    // leaves no zombie behind.
    if (!placed) return std::unexpected(placed.error());
    // Follows the shell's custom: a command that exits with 3 gives 3, and one killed by SIGTERM,
    // signal 15, gives 143.
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {};
}

// For a process that is already running, so there is no pipe and no waiting as in exclude_run;
// connections it opened earlier are not moved.
CommandResult exclude_pid(const std::string& text, bool json) {
    auto pid = parse_pid_argument(text);
    if (!pid) return std::unexpected(fail("Invalid PID: " + text));
    auto placed = send_exclude(*pid);
    if (!placed) return std::unexpected(placed.error());
    if (json) {
        say(excluded_pid_json(*pid));
        return {};
    }
    say("Process " + std::to_string(*pid) +
        " excluded from the tunnel (new connections only: those it already has stay in the "
        "tunnel)");
    return {};
}

CommandResult exclude_list(bool json) {
    core::ServiceClient service;
    if (!service.is_running()) return std::unexpected(daemon_unreachable(service));
    auto r = service.send(ipc::cmd::ListExcluded{});
    if (!r) return std::unexpected(plain_error(r.error()));
    if (!r->success) return std::unexpected(reply_failure(*r, "Failed"));
    if (json) {
        // A reply without a list is written as an empty one, matching the text output, which
        // treats absent and empty alike.
        say(excluded_list_json(r->excluded.value_or(std::vector<ipc::ExcludedEntry>{})));
        return {};
    }
    if (!r->excluded || r->excluded->empty()) {
        say("No programs are excluded from the tunnel");
        return {};
    }
    say("Excluded from the tunnel:");
    for (const auto& e : *r->excluded)
        say("  " + std::to_string(e.pid) + "  " + (e.name.empty() ? "?" : e.name));
    return {};
}

}  // namespace corvale::cli
