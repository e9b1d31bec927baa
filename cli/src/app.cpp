// Command line, start-up and exit statuses.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/src/commands.hpp"
#include "common/log.hpp"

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
    CLI::App* help = nullptr;
    std::string email;
    std::optional<std::string> servers_protocol;
    ConnectArgs connect_args;
    std::vector<std::string> help_topic;
};

// Each value of a list option may itself hold several names separated by commas; empty names
// stay, as typed (they are dropped later with the other blanks).
std::vector<std::string> split_commas(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = v.find(',', start);
            out.push_back(
                v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return out;
}

void build(CLI::App& app, Parsed& p) {
    app.set_version_flag("-V,--version", "corvale 0.1.0", "Print version");
    app.set_help_flag("-h,--help", "Print help");

    auto sub = [&app](const char* name, const char* description) {
        auto* s = app.add_subcommand(name, description);
        s->set_help_flag("-h,--help", "Print help");
        return s;
    };
    p.login = sub("login", "Log in with email + password (prompts for the password, handles 2FA)");
    p.login->add_option("EMAIL", p.email)->required()->type_name("");
    p.logout = sub("logout", "Log out and forget the stored tokens");
    p.status = sub("status", "Show daemon + tunnel status");
    p.servers = sub("servers", "List available servers");
    p.servers
        ->add_option("-p,--protocol", p.servers_protocol,
                     "Filter by protocol: wireguard | xray | shadowsocks | openvpn")
        ->type_name("PROTOCOL");
    p.connect =
        sub("connect", "Connect to a server (matches country, city or id — first match wins)");
    auto& c = p.connect_args;
    p.connect->add_option("SERVER", c.server, "e.g. \"france\", \"paris\", or a server id")
        ->required()
        ->type_name("");
    p.connect->add_option("-p,--protocol", c.protocol, "wireguard | xray | shadowsocks | openvpn")
        ->type_name("PROTOCOL")
        ->capture_default_str();
    p.connect->add_flag("--killswitch", c.killswitch, "Enable the kill switch once connected");
    p.connect
        ->add_option(
            "--bypass", c.bypass,
            "Keep this IPv4 outside the tunnel (e.g. the IP you're SSH'd in FROM — without "
            "it, a full-tunnel connect on a remote machine cuts your session)")
        ->type_name("BYPASS");
    p.connect
        ->add_option("--exclude-apps", c.exclude_apps,
                     "Split tunneling (xray/shadowsocks only): comma-separated process names that "
                     "must NOT use the VPN, e.g. --exclude-apps firefox,steam")
        ->type_name("EXCLUDE_APPS")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    p.connect
        ->add_option("--only-apps", c.only_apps,
                     "Split tunneling (xray/shadowsocks only): comma-separated process names that "
                     "are the ONLY ones using the VPN")
        ->type_name("ONLY_APPS")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    p.disconnect =
        sub("disconnect", "Disconnect the active tunnel (also disables the kill switch)");
    p.account = sub("account", "Show account / subscription info");
    p.killswitch_off = sub("killswitch-off", "Disable the kill switch without touching the tunnel");
    p.help = sub("help", "Print this message or the help of the given subcommand(s)");
    p.help->add_option("COMMAND", p.help_topic, "The subcommand whose help to print");
    app.require_subcommand(0, 1);
}

CommandResult dispatch(const Parsed& p) {
    if (p.login->parsed()) return login(p.email);
    if (p.logout->parsed()) return logout();
    if (p.status->parsed()) return status();
    if (p.servers->parsed()) return servers(p.servers_protocol);
    if (p.connect->parsed()) {
        ConnectArgs args = p.connect_args;
        args.exclude_apps = split_commas(args.exclude_apps);
        args.only_apps = split_commas(args.only_apps);
        return connect(args);
    }
    if (p.disconnect->parsed()) return disconnect();
    if (p.account->parsed()) return account();
    return killswitch_off();
}

}  // namespace

int run(int argc, char** argv) {
    // Piping into a pager that quits early should end us quietly.
    std::signal(SIGPIPE, SIG_DFL);
    corvale::log::init("warn");

    CLI::App app("Corvale command-line client", "corvale");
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
        app.exit(e);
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
                std::cerr << "error: unrecognized subcommand '" << name << "'\n";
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

    auto result = dispatch(p);
    std::fflush(stdout);
    if (result) return 0;
    std::string text = "Error: " + result.error().message;
    for (const auto& cause : result.error().causes) text += ": " + cause;
    text += '\n';
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    return 1;
}

}  // namespace corvale::cli
