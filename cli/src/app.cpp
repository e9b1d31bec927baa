// Command line, start-up and exit statuses.
// clang-format off
#include "startup/standard_streams.hpp"  // first: before anything includes <iostream>
// clang-format on
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

#include "cli/src/commands.hpp"
#include "cli/src/completion.hpp"
#include "cli/src/output.hpp"
#include "cli/src/status.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/src/catalog/protocol.hpp"

namespace corvale::cli {

namespace {

struct Parsed {
    CLI::App* login = nullptr;
    CLI::App* logout = nullptr;
    CLI::App* status = nullptr;
    CLI::App* servers = nullptr;
    CLI::App* connect = nullptr;
    CLI::App* disconnect = nullptr;
    CLI::App* account = nullptr;
    CLI::App* killswitch_off = nullptr;
    CLI::App* lockdown = nullptr;
    CLI::App* autoconnect = nullptr;
    CLI::App* lan = nullptr;
    CLI::App* killswitch = nullptr;
    CLI::App* exclude = nullptr;
    CLI::App* completions = nullptr;
    CLI::App* help = nullptr;
    std::string email;
    std::optional<std::string> servers_protocol;
    ConnectArgs connect_args;
    bool password_stdin = false;
    bool login_json = false;
    bool logout_json = false;
    bool status_json = false;
    bool servers_json = false;
    bool account_json = false;
    bool disconnect_json = false;
    bool killswitch_off_json = false;
    bool lockdown_json = false;
    bool autoconnect_json = false;
    bool lan_json = false;
    bool killswitch_json = false;
    std::optional<std::string> lockdown_value;
    std::optional<std::string> autoconnect_value;
    std::optional<std::string> lan_value;
    std::optional<std::string> killswitch_value;
    std::vector<std::string> exclude_command;
    std::optional<std::string> exclude_pid;
    bool exclude_list = false;
    bool exclude_json = false;
    std::string completion_shell;
    std::vector<std::string> help_topic;
    // What shell completion offers for an option's value.
    std::map<const CLI::Option*, std::vector<std::string>> values;
};

constexpr const char* kProgram = "corvale";
constexpr const char* kDescription = "Corvale command-line client";
constexpr const char* kJsonHelp = "Print one JSON document on one line, for scripts";

// Each value of a list option may itself hold several names separated by commas; empty names
// stay, as typed (they are dropped later with the other blanks).
std::vector<std::string> split_commas(const std::vector<std::string>& values) {
    // For example, {"firefox,steam", "code"} becomes {"firefox", "steam", "code"}, in the order
    // typed.
    std::vector<std::string> out;
    for (const auto& v : values) {
        for (auto name : text::split(v, ',')) out.emplace_back(name);
    }
    return out;
}

void build(CLI::App& app, Parsed& p) {
    app.set_version_flag("-V,--version", "corvale " CORVALE_VERSION, "Print version");
    app.set_help_flag("-h,--help", "Print help");

    auto sub = [&app](const char* name, const char* description) {
        auto* s = app.add_subcommand(name, description);
        s->set_help_flag("-h,--help", "Print help");
        return s;
    };
    p.login = sub("login", "Log in with email + password (prompts for the password, handles 2FA)");
    p.login->add_option("EMAIL", p.email)->required()->type_name("");
    p.login->add_flag("--password-stdin", p.password_stdin,
                      "Read the password from the first line of standard input (for scripts)");
    p.login->add_flag("--json", p.login_json, kJsonHelp);
    p.logout = sub("logout", "Log out and forget the stored tokens");
    p.logout->add_flag("--json", p.logout_json, kJsonHelp);
    p.status = sub("status", "Show daemon + tunnel status");
    p.status->add_flag("--json", p.status_json, kJsonHelp);
    p.servers = sub("servers", "List available servers");
    std::vector<std::string> protocols;
    for (const auto& entry : core::kTunnelProtocolNames) protocols.emplace_back(entry.name);
    auto* servers_protocol =
        p.servers
            ->add_option("-p,--protocol", p.servers_protocol,
                         "Filter by protocol: wireguard | xray | shadowsocks | openvpn")
            ->type_name("PROTOCOL");
    p.values[servers_protocol] = protocols;
    p.servers->add_flag("--json", p.servers_json, kJsonHelp);
    p.connect = sub("connect",
                    "Connect to a server (matches country, city or id — first match wins)\n"
                    "An id first, then a country code (de, fr, uk), then country and city names "
                    "without case or accents; the others that match are named");
    auto& c = p.connect_args;
    p.connect->add_option("SERVER", c.server, "e.g. \"france\", \"paris\", or a server id")
        ->required()
        ->type_name("");
    auto* connect_protocol =
        p.connect
            ->add_option("-p,--protocol", c.protocol, "wireguard | xray | shadowsocks | openvpn")
            ->type_name("PROTOCOL")
            ->capture_default_str();
    p.values[connect_protocol] = protocols;
    p.connect->add_flag("--killswitch", c.killswitch, "Enable the kill switch once connected");
    p.connect
        ->add_option(
            "--bypass", c.bypass,
            "Keep this IPv4 outside the tunnel (e.g. the IP you're SSH'd in FROM — without "
            "it, a full-tunnel connect on a remote machine cuts your session)")
        ->type_name("BYPASS");
    p.connect
        ->add_option("--exclude-apps", c.exclude_apps,
                     "Split tunneling: comma-separated process names that must NOT use the VPN, "
                     "e.g. --exclude-apps firefox,steam")
        ->type_name("EXCLUDE_APPS")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    p.connect
        ->add_option("--only-apps", c.only_apps,
                     "Split tunneling: comma-separated process names that are the ONLY ones "
                     "using the VPN")
        ->type_name("ONLY_APPS")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    p.connect->add_flag("--json", c.json, kJsonHelp);
    p.disconnect =
        sub("disconnect", "Disconnect the active tunnel (also disables the kill switch)");
    p.disconnect->add_flag("--json", p.disconnect_json, kJsonHelp);
    p.account = sub("account", "Show account / subscription info");
    p.account->add_flag("--json", p.account_json, kJsonHelp);
    p.killswitch_off = sub("killswitch-off", "Disable the kill switch without touching the tunnel");
    p.killswitch_off->add_flag("--json", p.killswitch_off_json, kJsonHelp);
    // A daemon setting: shown without a value, changed with one of two values ("on" or "off").
    auto setting = [&](const char* name, const char* description, std::optional<std::string>& value,
                       bool& json, std::vector<std::string> choices = {"on", "off"}) {
        auto* s = sub(name, description);
        s->add_flag("--json", json, kJsonHelp);
        const std::string help = choices[0] + " | " + choices[1];
        p.values
            [s->add_option("STATE", value, help)->type_name("")->check(CLI::IsMember(choices))] =
            choices;
        return s;
    };
    p.lockdown = setting("lockdown",
                         "Block all traffic whenever the VPN is not connected, from boot on (no "
                         "value: show the setting)",
                         p.lockdown_value, p.lockdown_json);
    p.autoconnect = setting("autoconnect",
                            "Connect to the last server when the daemon starts (no value: show "
                            "the setting)",
                            p.autoconnect_value, p.autoconnect_json);
    p.killswitch = setting("killswitch",
                           "Give every connect the kill switch, and the tunnel up now (no value: "
                           "show the setting)",
                           p.killswitch_value, p.killswitch_json);
    p.lan = setting("lan",
                    "Allow or block the local network (LAN) outside the tunnel under the kill "
                    "switch and lockdown (no value: show the setting)",
                    p.lan_value, p.lan_json, {"allow", "block"});
    p.exclude = sub("exclude",
                    "Run a program outside the tunnel (WireGuard and OpenVPN): corvale exclude -- "
                    "COMMAND [ARGS...]; --pid moves a running one, --list shows them");
    auto* exclude_pid =
        p.exclude
            ->add_option("--pid", p.exclude_pid,
                         "Move this running process out of the tunnel (new connections only)")
            ->type_name("PID");
    auto* exclude_list =
        p.exclude->add_flag("--list", p.exclude_list, "Show the processes outside the tunnel");
    auto* exclude_command = p.exclude
                                ->add_option("COMMAND", p.exclude_command,
                                             "The program to run and its arguments, after --")
                                ->type_name("")
                                ->expected(-1);
    auto* exclude_json = p.exclude->add_flag("--json", p.exclude_json, kJsonHelp);
    exclude_pid->excludes(exclude_list)->excludes(exclude_command);
    exclude_list->excludes(exclude_command);
    exclude_json->excludes(exclude_command);
    p.completions = sub("completions", "Print the shell completion script for bash, zsh or fish");
    std::vector<std::string> shells(std::begin(kCompletionShells), std::end(kCompletionShells));
    auto* shell = p.completions->add_option("SHELL", p.completion_shell, "bash | zsh | fish")
                      ->required()
                      ->type_name("")
                      ->check(CLI::IsMember(shells));
    p.values[shell] = shells;
    p.help = sub("help", "Print this message or the help of the given subcommand(s)");
    auto* topic = p.help->add_option("COMMAND", p.help_topic, "The subcommand whose help to print");
    for (const auto* s : app.get_subcommands({})) p.values[topic].push_back(s->get_name());
    app.require_subcommand(0, 1);
}

// The exit status of a program run by `exclude`, passed on as ours.
int excluded_status = 0;

// Each subcommand runs its own handler; "help" is answered before dispatch.
CommandResult dispatch(const Parsed& p) {
    using Handler = std::function<CommandResult()>;
    const std::pair<const CLI::App*, Handler> handlers[] = {
        {p.login, [&] { return login(p.email, p.password_stdin, p.login_json); }},
        {p.logout, [&] { return logout(p.logout_json); }},
        {p.status, [&] { return status(p.status_json); }},
        {p.servers, [&] { return servers(p.servers_protocol, p.servers_json); }},
        {p.connect,
         [&] {
             ConnectArgs args = p.connect_args;
             args.exclude_apps = split_commas(args.exclude_apps);
             args.only_apps = split_commas(args.only_apps);
             return connect(args);
         }},
        {p.disconnect, [&] { return disconnect(p.disconnect_json); }},
        {p.account, [&] { return account(p.account_json); }},
        {p.killswitch_off, [&] { return killswitch_off(p.killswitch_off_json); }},
        {p.lockdown, [&] { return lockdown(p.lockdown_value, p.lockdown_json); }},
        {p.autoconnect, [&] { return autoconnect(p.autoconnect_value, p.autoconnect_json); }},
        {p.lan, [&] { return lan(p.lan_value, p.lan_json); }},
        {p.killswitch, [&] { return killswitch(p.killswitch_value, p.killswitch_json); }},
        {p.exclude,
         [&]() -> CommandResult {
             if (p.exclude_list) return exclude_list(p.exclude_json);
             if (p.exclude_pid) return exclude_pid(*p.exclude_pid, p.exclude_json);
             if (p.exclude_command.empty())
                 return std::unexpected(CommandError{
                     "exclude needs a command (corvale exclude -- COMMAND [ARGS...]), --pid PID "
                     "or --list",
                     {},
                     {}});
             return exclude_run(p.exclude_command, excluded_status);
         }},
        {p.completions,
         [&]() -> CommandResult {
             auto script = completion_script(command_line_model(), p.completion_shell);
             std::fwrite(script->data(), 1, script->size(), stdout);
             return {};
         }},
    };
    for (const auto& [command, handler] : handlers) {
        if (command->parsed()) return handler();
    }
    return std::unexpected(CommandError{"no command to run", {}, {}});
}

// Columns of the terminal the help goes to; COLUMNS, else 80, when it is not a terminal.
std::size_t terminal_width() {
    // Standard error is the second choice for a case like "corvale --help | less": standard output
    // is a pipe there, but the other stream still knows the width of the terminal. A reported
    // width of 0 columns counts as unknown.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        winsize ws{};
        if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            return ws.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        // A COLUMNS of 0 is passed over as well and leads to the default of 80.
        if (auto n = text::parse_unsigned<unsigned>(columns); n && *n > 0) return *n;
    }
    return 80;
}

// CLI11's layout with every description wrapped to the terminal's width.
class WrappingFormatter : public CLI::Formatter {
  public:
    // Anything narrower than 40 columns is laid out as 40: on a terminal of 25 the lines run over
    // the edge instead of being chopped into scraps.
    explicit WrappingFormatter(std::size_t width) : width_(std::max<std::size_t>(width, 40)) {}

    std::string make_option_desc(const CLI::Option* opt) const override {
        return wrap_words(opt->get_description(), description_width());
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        // The text is wrapped before it goes in, and format_help() then indents each further line
        // to the description column. The wrap width must therefore leave that column out.
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 wrap_words(sub->get_description(), description_width()),
                                 get_column_width());
        return out.str();
    }
    std::string make_description(const CLI::App* app) const override {
        auto desc = app->get_description();
        if (desc.empty()) return {};
        // This text starts at the left edge, so it may use the full width, less one column to keep
        // a full line from touching the edge.
        return wrap_words(desc, width_ - 1) + "\n";
    }

  private:
    std::size_t description_width() const {
        const std::size_t column = get_column_width();
        // With a column of 30, a width of 80 leaves 49 for the description, while a width of 40
        // gets the minimum of 20. Comparing before subtracting matters, since these are unsigned
        // and a negative difference would wrap to a huge number.
        return width_ > column + 20 ? width_ - column - 1 : 20;
    }
    std::size_t width_;
};

// Turns one command into plain data for the completion scripts. It is used for the program itself
// and for each subcommand; the caller fills in the name. The options are looked up in p.values by
// address, so p must come from the build() call that made this app.
CompletionCommand describe(const CLI::App& app, const Parsed& p) {
    CompletionCommand out;
    // Completion menus show one line per command.
    const auto description = app.get_description();
    // Without a line break find() returns npos, and substr() then keeps the whole text.
    out.help = description.substr(0, description.find('\n'));
    for (const CLI::Option* o : app.get_options()) {
        auto values = p.values.find(o);
        std::vector<std::string> offered;
        if (values != p.values.end()) offered = values->second;
        // Either sign is enough. The app lists expect one value at a time but collect repeats,
        // while the topic of "help" is a list by its type.
        const bool many = o->get_expected_max() > 1 ||
                          o->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
        if (o->nonpositional()) {
            CompletionOption opt;
            // CLI11 stores the names without their dashes, so they are put back here.
            for (const auto& n : o->get_snames()) opt.flags.push_back("-" + n);
            for (const auto& n : o->get_lnames()) opt.flags.push_back("--" + n);
            opt.help = o->get_description();
            if (o->get_expected_max() > 0) {  // flags expect no value
                opt.value_name = o->get_type_name();
                if (opt.value_name.empty()) opt.value_name = "VALUE";
            }
            opt.repeatable = many;
            opt.values = std::move(offered);
            out.options.push_back(std::move(opt));
        } else {
            out.arguments.push_back({o->get_name(), many, std::move(offered)});
        }
    }
    return out;
}

}  // namespace

// Builds a command tree of its own and never parses with it, so the model does not depend on what
// the user typed.
CompletionModel command_line_model() {
    CLI::App app(kDescription, kProgram);
    Parsed p;
    build(app, p);
    CompletionModel model;
    model.program = app.get_name();
    model.root = describe(app, p);
    for (const CLI::App* sub : app.get_subcommands({})) {
        auto command = describe(*sub, p);
        command.name = sub->get_name();
        model.commands.push_back(std::move(command));
    }
    return model;
}

namespace {

std::string in_quotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// A command-line mistake as one "Error:" line naming the value, a guess when the word looks like
// a typo, and the usage of the command it was given to.
std::string parse_error_text(CLI::App& app, const CLI::ParseError& e) {
    CLI::App* where = &app;
    std::string name = kProgram;
    // Without a filter get_subcommands() returns only what was parsed, so this walks down to the
    // command in which the mistake was made. For "corvale connect --foo" it stops at connect, with
    // the name "corvale connect".
    for (CLI::App* sub = &app; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().front();
        where = sub;
        name += " " + sub->get_name();
    }
    // Apart from the stray arguments, which are known by their exception type, the cases below go
    // by the wording of CLI11's messages. A message that fits none of them is printed as it is by
    // the last branch.
    const std::string what = e.what();
    std::string out;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const auto colon = what.find(": ");
        auto extras =
            text::words(colon == std::string::npos ? std::string_view()
                                                   : std::string_view(what).substr(colon + 2));
        std::reverse(extras.begin(), extras.end());  // CLI11 lists them last first
        const std::string first = extras.empty() ? std::string() : std::string(extras.front());
        // The first stray word decides. At the top level a plain word is taken as a mistyped
        // command, a leading dash means an option, and the rest are surplus arguments: "corvale
        // status foo" ends there, because where is then status.
        if (where == &app && !first.empty() && first.front() != '-') {
            out = "Error: unknown command " + in_quotes(first) + "\n";
            std::vector<std::string> commands;
            for (const auto* s : app.get_subcommands({})) commands.push_back(s->get_name());
            if (auto guess = did_you_mean(first, commands))
                out += "Did you mean " + in_quotes(*guess) + "?\n";
        } else if (!first.empty() && first.front() == '-') {
            out = "Error: unknown option " + in_quotes(first) + " for `" + name + "`\n";
            // The guess is drawn from the long names of this command alone, so it never suggests
            // an option of another one.
            std::vector<std::string> options;
            for (const auto* o : where->get_options()) {
                for (const auto& l : o->get_lnames()) options.push_back("--" + l);
            }
            if (auto guess = did_you_mean(first, options))
                out += "Did you mean " + in_quotes(*guess) + "?\n";
        } else {
            std::string list;
            for (auto word : extras) list += (list.empty() ? "" : ", ") + in_quotes(word);
            out = "Error: unexpected argument" + std::string(extras.size() > 1 ? "s " : " ") +
                  list + " for `" + name + "`\n";
        }
    } else if (auto not_in = what.find(" not in {"); not_in != std::string::npos) {
        // "STATE: maybe not in {on,off}"
        const auto colon = what.find(": ");
        // The comparison also covers a message without a colon: npos is the largest value, so it
        // is not below not_in, and the general label is used. In the example above the colon is at
        // 5 and not_in at 12, which leaves 5 characters for "maybe".
        const std::string label = colon < not_in ? what.substr(0, colon) : std::string("value");
        const std::string value =
            colon < not_in ? what.substr(colon + 2, not_in - colon - 2) : what.substr(0, not_in);
        // 9 is the length of " not in {". With the closing brace removed and the commas replaced,
        // "on,off}" is shown as "on|off".
        std::string choices = what.substr(not_in + 9);
        if (!choices.empty() && choices.back() == '}') choices.pop_back();
        for (auto& c : choices)
            if (c == ',') c = '|';
        out = "Error: " + in_quotes(value) + " is not a valid " + label + " (" + choices + ")\n";
    } else if (auto missing = what.find(" required ");
               missing != std::string::npos && what.ends_with(" missing")) {
        // "--protocol: 1 required PROTOCOL missing"
        const auto colon = what.find(": ");
        // Cuts out what lies between " required " (10 characters) and " missing" (8). The example
        // has 39 characters with the first mark at 13, so 39 - 8 - 13 - 10 = 8 remain: PROTOCOL.
        const auto type = what.substr(missing + 10, what.size() - 8 - missing - 10);
        out = "Error: " + what.substr(0, colon) + " needs a value (" + type + ")\n";
    } else if (what.ends_with(" is required")) {
        // 12 is the length of " is required", so "EMAIL is required" becomes "Error: missing
        // EMAIL".
        out = "Error: missing " + what.substr(0, what.size() - 12) + "\n";
    } else {
        out = "Error: " + what + "\n";
    }
    // make_usage() belongs to CLI::Formatter and not to the base type the app returns, hence the
    // cast. With some other formatter the usage is simply left out.
    if (auto f = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter()))
        out += f->make_usage(where, name);
    out += "For more, run: " + name + " --help\n";
    return out;
}

}  // namespace

int run(int argc, char** argv) {
    if (auto json = plain_status(argc, argv)) return plain_status_main(*json);
    // Piping into a pager that quits early should end us quietly.
    std::signal(SIGPIPE, SIG_DFL);
    // Listing the catalog passes megabytes through a few buffers in turn. Memory freed by one
    // stays in the heap for the next instead of going back to the system after every buffer and
    // being faulted in page by page again.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    corvale::log::init("warn");

    // The standard streams, for the parser's help and error output (see the top of this file).
    const std::ios_base::Init streams;
    CLI::App app(kDescription, kProgram);
    // Before the subcommands exist: each takes its parent's formatter when it is made.
    app.formatter(std::make_shared<WrappingFormatter>(terminal_width()));
    Parsed p;
    build(app, p);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << parse_error_text(app, e);
        return 2;
    }

    if (p.help->parsed()) {
        CLI::App* target = &app;
        std::string usage_name = "corvale";
        for (const auto& name : p.help_topic) {
            CLI::App* next = nullptr;
            try {
                next = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            if (next == nullptr) {
                std::vector<std::string> commands;
                for (const auto* s : target->get_subcommands({})) commands.push_back(s->get_name());
                std::cerr << "Error: unknown command " << in_quotes(name) << "\n";
                if (auto guess = did_you_mean(name, commands))
                    std::cerr << "Did you mean " << in_quotes(*guess) << "?\n";
                return 2;
            }
            target = next;
            usage_name += " " + name;
        }
        std::cout << app.get_formatter()->make_help(target, usage_name, CLI::AppFormatMode::Normal);
        return 0;
    }
    if (app.get_subcommands().empty()) {
        std::cerr << app.help();
        return 2;
    }
    const int status = finish(dispatch(p));
    return status == 0 ? excluded_status : status;
}

}  // namespace corvale::cli
