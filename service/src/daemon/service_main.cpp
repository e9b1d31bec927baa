#include "service/src/daemon/service_main.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "common/ipv4.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/daemon/access.hpp"
#include "service/src/daemon/protection.hpp"
#include "service/src/daemon/settings.hpp"
#include "service/src/daemon/socket_server.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/protection/kill_switch_linux.hpp"
#include "service/src/system/file_watch.hpp"
#include "service/src/system/files.hpp"
#include "service/src/system/netlink_watch.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

constinit const log::Logger logger{"corvale_service"};

[[noreturn]] void panic(const std::string& description) {
    logger->error("PANIC in Corvale service: {}", description);
    logger->flush();
    std::_Exit(1);
}

void on_terminate() {
    std::string what = "terminate called without an active exception";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
    }
    panic(what);
}

asio::awaitable<void> signal_task(asio::signal_set& signals, WatchFlag& shutdown, bool& restart) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled at the end of an orderly stop
    if (sig == SIGUSR1) {
        // A restart (systemctl restart, a package upgrade): the next run takes over.
        logger->info("SIGUSR1 received, restarting: protection stays in place");
        restart = true;
    } else {
        logger->info(sig == SIGINT ? "Ctrl+C received, shutting down..."
                                   : "SIGTERM received, shutting down...");
    }
    shutdown.set(true);
}

// Checks a connected tunnel every `every`, so a tunnel program that dies shows in the status
// within about that long, not only when someone asks, and brings a lost tunnel back.
asio::awaitable<void> watch_tunnel(SharedHandler& shared, WatchFlag& shutdown,
                                   std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto stop = shutdown.subscribe([&timer, &shared] {
        timer.cancel();
        shared.handler.interrupt();
    });
    bool first = true;  // a tunnel restored at start is tried at once
    while (!shutdown.value()) {
        if (!std::exchange(first, false)) {
            timer.expires_after(every);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // A running command holds the lock and its own reply tells the truth; look next time.
        if (shutdown.value() || shared.mutex.locked()) continue;
        auto guard = co_await shared.mutex.lock();
        co_await shared.handler.supervise();
    }
}

// Follows the uplink: a new default route, or none, as the kernel reports link, address and
// route changes. The first look is at start, before any change.
asio::awaitable<void> watch_network(SharedHandler& shared, ToolRunner& tools, WatchFlag& shutdown,
                                    std::chrono::milliseconds settle) {
    NetlinkWatch watch(co_await asio::this_coro::executor);
    if (!watch.open())
        logger->warn(
            "Cannot watch network changes ({}): a new uplink is noticed only when the "
            "tunnel stops passing traffic",
            watch.error());
    auto stop = shutdown.subscribe([&watch] { watch.close(); });
    bool first = true;
    while (!shutdown.value()) {
        if (!std::exchange(first, false) && !co_await watch.changed(settle)) break;
        if (shutdown.value()) break;
        // A reconnection attempt may hold the lock for a while; the uplink is read once it ends.
        auto guard = co_await shared.mutex.lock();
        if (shutdown.value()) break;
        co_await shared.handler.network_changed(co_await read_default_route(tools));
        // A rebuild the change called for starts now, not at the next watchdog tick.
        co_await shared.handler.supervise();
    }
}

// A tunnel program's death shows first as its interface going: the kernel says so at once, and
// the tunnel is looked at then rather than at the next watchdog tick.
asio::awaitable<void> watch_links(SharedHandler& shared, WatchFlag& shutdown) {
    // IPv6 addresses too: the guard opens to a tunnel's IPv6 once the kernel shows it.
    NetlinkWatch watch(co_await asio::this_coro::executor, /*ipv6_addresses=*/true);
    if (!watch.open()) co_return;  // the watchdog's ticks still find it
    auto stop = shutdown.subscribe([&watch] { watch.close(); });
    while (!shutdown.value()) {
        const bool changed = co_await watch.changed(std::chrono::milliseconds(0));
        if (!changed || shutdown.value()) break;
        // A running command holds the lock and its own reply tells the truth.
        if (shared.mutex.locked()) continue;
        auto guard = co_await shared.mutex.lock();
        co_await shared.handler.supervise(VpnHandler::Clock::now, /*look_at_traffic=*/false);
    }
}

// Other programs (NetworkManager, dhclient at a lease renewal) rewrite resolv.conf whenever they
// like; while the tunnel's servers are in it, they are put back within a second.
asio::awaitable<void> watch_resolv_conf(SharedHandler& shared, std::string path,
                                        WatchFlag& shutdown) {
    FileWatch watch(co_await asio::this_coro::executor, path);
    if (!watch.open()) {
        logger->warn("Cannot watch {} ({}): a resolver another program rewrites stays as it is",
                     path, watch.error());
        co_return;
    }
    auto stop = shutdown.subscribe([&watch] { watch.close(); });
    while (!shutdown.value()) {
        // Awaited apart from the test: g++ 12 ends the awaited frame early inside a condition.
        const bool changed = co_await watch.changed(std::chrono::milliseconds(100));
        if (!changed || shutdown.value()) break;
        auto guard = co_await shared.mutex.lock();
        if (shutdown.value()) break;
        shared.handler.resolv_conf_changed();
    }
}

// Once at start, since a hand-installed daemon is open to every local user until the group exists
// (each request looks it up again, so making it takes effect without a restart).
void report_control_group() {
    const std::string name(names::kControlGroup);
    auto group = lookup_control_group(name);
    if (group.state == ControlGroup::State::Absent) {
        logger->warn(
            "No group '{0}' on this machine: any local user may control the VPN. To allow only "
            "root and chosen users: sudo groupadd --system {0}, then sudo usermod -aG {0} USER "
            "for each of them (effective at their next login)",
            name);
    } else if (group.state == ControlGroup::State::Unknown) {
        logger->error(
            "Cannot look up the group '{}': {}; only root may change the VPN until it can", name,
            group.error);
    }
}

asio::awaitable<void> async_main(ServicePaths paths, ServiceTimings timings, ToolRunner& tools,
                                 asio::signal_set& signals) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_unique<SharedHandler>(paths, timings, tools);
    {
        auto guard = co_await shared->mutex.lock();
        co_await shared->handler.start_up();
    }
    report_control_group();
    WatchFlag shutdown(executor);
    bool restart = false;
    asio::co_spawn(executor, signal_task(signals, shutdown, restart), asio::detached);
    asio::co_spawn(executor, watch_tunnel(*shared, shutdown, timings.supervisor.liveness_poll),
                   asio::detached);
    WatchFlag network_watch_done(executor);
    WatchFlag links_watch_done(executor);
    asio::co_spawn(executor, watch_links(*shared, shutdown),
                   [&links_watch_done](std::exception_ptr) { links_watch_done.set(true); });
    asio::co_spawn(executor,
                   watch_network(*shared, tools, shutdown, timings.supervisor.network_settle),
                   [&network_watch_done](std::exception_ptr) { network_watch_done.set(true); });
    WatchFlag resolver_watch_done(executor);
    asio::co_spawn(executor, watch_resolv_conf(*shared, paths.resolv_conf, shutdown),
                   [&resolver_watch_done](std::exception_ptr) { resolver_watch_done.set(true); });

    SocketServer server(paths.socket_path, timings.server);
    co_await server.run({shared->mutex, shared->handler}, shutdown);
    shutdown.set(true);  // the server may also end on its own (bind failure): stop the watcher too

    {
        auto guard = co_await shared->mutex.lock();
        if (restart) {
            co_await shared->handler.stop_for_restart();
        } else {
            co_await shared->handler.stop();
        }
    }
    // The network watch may be queued on the lock: it must see the stop before all this goes.
    while (!network_watch_done.value())
        co_await network_watch_done.changed_since(network_watch_done.version());
    while (!resolver_watch_done.value())
        co_await resolver_watch_done.changed_since(resolver_watch_done.version());
    while (!links_watch_done.value())
        co_await links_watch_done.changed_since(links_watch_done.version());
    boost::system::error_code ec;
    signals.cancel(ec);
    logger->info("Service stopped cleanly");
}

}  // namespace

int install(const ServicePaths& paths, ToolRunner& tools) {
    auto fail = [](const std::string& error) {
        std::cerr << "Failed to install service: " << error << '\n';
        return 1;
    };
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(process::os_error(ec.value()));
    // A link here is most likely a masked unit (-> /dev/null): never write or chmod through it.
    if (fs::is_symlink(fs::symlink_status(paths.unit_file, ec))) {
        return fail(paths.unit_file + " is a symbolic link (a masked unit?); remove it first");
    }
    if (auto r = write_file(paths.unit_file, unit_file_text(exe.string()), 0644); !r)
        return fail(r.error());
    if (auto r = run_to_end(run_systemctl(tools, {"daemon-reload"})); !r) return fail(r.error());
    if (auto r = run_to_end(run_systemctl(tools, {"enable", "--now", "corvale.service"})); !r)
        return fail(r.error());
    std::cout << "Corvale service installed and started (systemd: corvale.service)" << std::endl;
    return 0;
}

int uninstall(const ServicePaths& paths, ToolRunner& tools) {
    (void)run_to_end(run_systemctl(tools, {"disable", "--now", "corvale.service"}));
    remove_quietly(paths.unit_file);
    (void)run_to_end(run_systemctl(tools, {"daemon-reload"}));
    // The daemon keeps lockdown's block when it stops; uninstalling must not leave the machine
    // cut off. The setting stays for a later install.
    if (read_effective_settings(paths.settings_file()).lockdown() &&
        run_to_end(NftTable(kKillSwitchTable, tools).remove()))
        std::cout << "Lockdown block removed" << std::endl;
    std::cout << "Corvale service uninstalled" << std::endl;
    return 0;
}

namespace {

// The holder's pid as it wrote it; nothing while it has not yet.
std::optional<long> holder_pid(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    std::string_view view(text, static_cast<std::size_t>(n));
    if (view.ends_with('\n')) view.remove_suffix(1);
    long pid = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
    if (ec != std::errc() || end != view.data() + view.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, std::string> lock_instance(const std::string& path) {
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("Failed to lock {}: {}", path, process::os_error(err)));
    };
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Close-on-exec, or a tunnel program that outlives us would keep the lock. Owner-only: flock
    // needs no write access, so any user who could open the file could hold the lock while the
    // daemon restarts and keep it from coming up.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail(errno);
    InstanceLock lock(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(errno);
        // The holder writes its pid right after locking: give it a moment.
        std::optional<long> pid;
        for (int i = 0; i < 20 && !(pid = holder_pid(fd)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!pid) return std::unexpected(std::string("corvale-service is already running"));
        return std::unexpected(fmt::format("corvale-service is already running (pid {})", *pid));
    }
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return fail(errno);
    ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) return fail(n < 0 ? errno : EIO);
    (void)::fchmod(fd, 0600);
    return lock;
}

void remove_old_logs(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
        (void)::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

int apply_lockdown(const ServicePaths& paths, ToolRunner& tools) {
    const auto settings = read_effective_settings(paths.settings_file());
    if (settings.error) logger->error("{}", *settings.error);
    if (!settings.lockdown()) {
        logger->info("Lockdown is off: nothing to do");
        return 0;
    }
    // A running daemon keeps its own table (a kill switch, a connect in progress) up to date.
    auto instance = lock_instance(paths.lock_file);
    if (!instance) {
        logger->info("The daemon runs; it holds lockdown itself");
        return 0;
    }
    // The controller's own rules, with no tunnel.
    const LockdownRules rules = lockdown_rules(settings.settings, TunnelFacts{});
    KillSwitch table(tools);
    auto r = run_to_end(table.hold_lockdown(rules));
    table.keep();
    if (!r) {
        logger->error("Failed to block traffic for lockdown: {}", r.error());
        return 1;
    }
    return 0;
}

std::string unit_file_text(const std::string& exe) {
    return "[Unit]\n"
           "Description=Corvale background service (VPN tunnel management)\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           exe +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

asio::awaitable<std::expected<void, std::string>> run_systemctl(ToolRunner& tools,
                                                                std::vector<std::string> args) {
    auto r = co_await tools.run("systemctl", args, {});
    if (!r) co_return std::unexpected(r.error().message);
    if (r->success()) co_return std::expected<void, std::string>{};
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) list += (i ? ", \"" : "\"") + args[i] + "\"";
    list += "]";
    co_return std::unexpected(
        fmt::format("systemctl {} failed: {}", list, text::output_text(r->err)));
}

std::string usage_text() {
    return "Usage: corvale-service [--console | --install | --uninstall | --apply-lockdown | "
           "--help |\n"
           "                       --version]\n"
           "\n"
           "The Corvale daemon: starts and watches the VPN tunnels, routes and the nftables kill\n"
           "switch for the corvale command, which talks to it over /run/corvale.sock. systemd\n"
           "runs it as corvale.service.\n"
           "\n"
           "  (no argument)  run the daemon\n"
           "  --console      print a banner, then run the daemon in the foreground\n"
           "  --install      write /etc/systemd/system/corvale.service, enable and start it\n"
           "  --uninstall    stop, disable and remove that unit (and lockdown's block)\n"
           "  --apply-lockdown\n"
           "                 with lockdown on, block all traffic but local networks and the\n"
           "                 backend, then exit (run early at boot by corvale-lockdown.service)\n"
           "  -h, --help     print this help\n"
           "  -V, --version  print the version\n"
           "\n"
           "Environment: CORVALE_LOG (log filter, default info), CORVALE_LOG_STYLE\n"
           "(always, never).\n"
           "See corvale-service(8).\n";
}

std::expected<ServiceMode, std::string> service_mode(int argc, const char* const* argv) {
    if (argc < 2) return ServiceMode::Run;
    static constexpr std::pair<std::string_view, ServiceMode> kModes[] = {
        {"--console", ServiceMode::Console},     {"--install", ServiceMode::Install},
        {"--uninstall", ServiceMode::Uninstall}, {"--apply-lockdown", ServiceMode::ApplyLockdown},
        {"--help", ServiceMode::Help},           {"-h", ServiceMode::Help},
        {"--version", ServiceMode::Version},     {"-V", ServiceMode::Version},
    };
    const std::string_view first = argv[1];
    const auto* mode = std::find_if(std::begin(kModes), std::end(kModes),
                                    [&](const auto& m) { return m.first == first; });
    if (mode == std::end(kModes))
        return std::unexpected("Error: unknown argument '" + std::string(first) + "'");
    if (argc > 2)
        return std::unexpected("Error: unexpected argument '" + std::string(argv[2]) + "' after " +
                               std::string(first));
    return mode->second;
}

std::expected<ServiceTimings, std::string> timings_from(std::string_view spec) {
    ServiceTimings t;
    const std::pair<std::string_view, std::chrono::milliseconds*> known[] = {
        {"rate_limit", &t.supervisor.rate_limit},
        {"disconnect_pause", &t.supervisor.disconnect_pause},
        {"tunnel_poll", &t.tunnels.tunnel_poll},
        {"liveness_poll", &t.supervisor.liveness_poll}};
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec.remove_prefix(comma == std::string_view::npos ? spec.size() : comma + 1);
        auto eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const auto* entry = std::find_if(std::begin(known), std::end(known),
                                         [&](const auto& k) { return k.first == key; });
        unsigned long ms = 0;
        const char* first = eq == std::string_view::npos ? item.end() : item.data() + eq + 1;
        auto [end, ec] = std::from_chars(first, item.data() + item.size(), ms);
        if (entry == std::end(known) || eq == std::string_view::npos || ec != std::errc{} ||
            end != item.data() + item.size() || first == end || ms > 3600000)
            return std::unexpected("Error: CORVALE_TIMINGS: not a known timing in milliseconds: '" +
                                   std::string(item) + "'");
        *entry->second = std::chrono::milliseconds(ms);
    }
    if (t.tunnels.tunnel_poll.count() == 0 || t.supervisor.liveness_poll.count() == 0)
        return std::unexpected(std::string("Error: CORVALE_TIMINGS: a poll cannot be 0"));
    return t;
}

int service_main(int argc, char** argv) {
    const ServicePaths paths;
    const auto mode = service_mode(argc, argv);
    const char* timing_spec = std::getenv("CORVALE_TIMINGS");
    const auto chosen = timings_from(timing_spec ? timing_spec : "");
    if (!chosen) {
        std::cerr << chosen.error() << "\n" << std::flush;
        return 2;
    }
    const ServiceTimings timings = *chosen;

    // Answered before anything else, so a wrong word or asking for help never starts a daemon,
    // takes its lock or cleans its state directory.
    if (!mode) {
        std::cerr << mode.error() << "\n" << usage_text() << std::flush;
        return 2;
    }
    if (*mode == ServiceMode::Help || *mode == ServiceMode::Version) {
        std::cout << (*mode == ServiceMode::Help ? usage_text()
                                                 : "corvale-service " CORVALE_VERSION "\n")
                  << std::flush;
        return std::cout ? 0 : 1;
    }

    remove_old_logs(paths.state_dir);
    log::init("info");
    std::set_terminate(on_terminate);
    ::signal(SIGPIPE, SIG_IGN);

    ToolRunner& tools = system_tools();
    if (*mode == ServiceMode::Install) return install(paths, tools);
    if (*mode == ServiceMode::Uninstall) return uninstall(paths, tools);
    if (*mode == ServiceMode::ApplyLockdown) return apply_lockdown(paths, tools);
    // Before anything of the running daemon's is touched: its token, tunnel and socket.
    auto instance = lock_instance(paths.lock_file);
    if (!instance) {
        std::cerr << instance.error() << std::endl;
        return 1;
    }
    if (*mode == ServiceMode::Console) {
        std::cout << "Corvale Service running in console mode (Ctrl+C to stop)" << std::endl;
    }

    try {
        asio::io_context io(1);
        asio::signal_set signals(io);
        boost::system::error_code ec;
        signals.add(SIGTERM, ec);
        if (ec) panic("Failed to install SIGTERM handler");
        signals.add(SIGINT, ec);
        signals.add(SIGUSR1, ec);
        asio::co_spawn(io, async_main(paths, timings, tools, signals), [](std::exception_ptr ep) {
            if (ep) std::rethrow_exception(ep);
        });
        io.run();
    } catch (const std::exception& e) {
        panic(e.what());
    }
    return 0;
}

}  // namespace corvale::service
