/*
 * Runs the daemon on a single-threaded io_context, or installs or removes its systemd unit and
 * exits. async_main clears stale state, then starts a signal waiter and a tunnel watcher beside
 * the socket server. They share one WatchFlag: a signal sets it, and both the server and the
 * watcher end when they see it. The tunnel is then disconnected, and io.run() returns once no
 * coroutine is left waiting. The handler is used under its mutex throughout, because a command may
 * suspend midway and the watcher could otherwise cut in.
 */
#include "service/src/service_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <filesystem>
#include <iostream>

#include "common/log.hpp"
#include "common/process.hpp"
#include "service/src/async.hpp"
#include "service/src/files.hpp"
#include "service/src/socket_server.hpp"
#include "service/src/vpn_handler.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

auto logger() {
    static auto l = log::get("corvale_service");
    return l;
}

// _Exit skips destructors and buffered output, hence the explicit flush before it. Exit status 1
// counts as a failure under the unit's Restart=on-failure, so systemd starts the daemon again
// after 5 seconds; an orderly stop returns 0 and is left stopped.
[[noreturn]] void panic(const std::string& description) {
    logger()->error("PANIC in Corvale service: {}", description);
    logger()->flush();
    std::_Exit(1);
}

void on_terminate() {
    std::string what = "terminate called without an active exception";
    // The pointer is null when terminate was reached without an exception in flight; the default
    // text then stands. Rethrowing is the way to get at the exception's type and message.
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

// Waits for one signal only. The set stays registered afterwards, so a second Ctrl+C during the
// stop does not kill the process halfway through disconnecting.
asio::awaitable<void> signal_task(asio::signal_set& signals, WatchFlag& shutdown) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled at the end of an orderly stop
    logger()->info(sig == SIGINT ? "Ctrl+C received, shutting down..." : "SIGTERM received, shutting down...");
    shutdown.set(true);
}

// Checks a connected tunnel every `every`, so a tunnel program that dies shows in the status
// within about that long, not only when someone asks.
asio::awaitable<void> watch_tunnel(SharedHandler& shared, WatchFlag& shutdown, std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Cancelling the timer ends the current wait at once, so a stop need not sit out the rest of
    // the period. The wait reports this as a value, not an exception, and the loop then sees the
    // flag.
    auto stop = shutdown.subscribe([&timer] { timer.cancel(); });
    while (!shutdown.value()) {
        timer.expires_after(every);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A running command holds the lock and its own reply tells the truth; look next time.
        if (shutdown.value() || shared.mutex.locked()) continue;
        auto guard = co_await shared.mutex.lock();
        shared.handler.check_tunnel();
    }
}

asio::awaitable<void> async_main(ServicePaths paths, ServiceTimings timings, asio::signal_set& signals) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_unique<SharedHandler>(paths, timings);
    {
        // Done before the server exists, so no client can start a command on top of leftovers from
        // an earlier run.
        auto guard = co_await shared->mutex.lock();
        co_await shared->handler.cleanup_stale_state();
    }
    WatchFlag shutdown(executor);
    asio::co_spawn(executor, signal_task(signals, shutdown), asio::detached);
    asio::co_spawn(executor, watch_tunnel(*shared, shutdown, timings.liveness_poll), asio::detached);

    SocketServer server(paths.socket_path, timings);
    co_await server.run(*shared, shutdown);
    // The server may also end on its own (a socket it cannot bind): stop the watcher either way.
    shutdown.set(true);

    {
        // The server has returned, so no new command can arrive; the lock still keeps the watcher
        // out while the tunnel goes down.
        auto guard = co_await shared->mutex.lock();
        (void)co_await shared->handler.disconnect();
    }
    boost::system::error_code ec;
    // If no signal came, signal_task is still waiting, and that pending wait would keep io.run()
    // from returning.
    signals.cancel(ec);
    logger()->info("Service stopped cleanly");
}

}  // namespace

int install(const ServicePaths& paths) {
    auto fail = [](const std::string& error) {
        std::cerr << "Failed to install service: " << error << '\n';
        return 1;
    };
    std::error_code ec;
    // The unit will start the binary from where it lies now; moving it later means installing
    // again.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(process::os_error(ec.value()));
    // A link here is most likely a masked unit (-> /dev/null): never write or chmod through it.
    if (fs::is_symlink(fs::symlink_status(paths.unit_file, ec))) {
        return fail(paths.unit_file + " is a symbolic link (a masked unit?); remove it first");
    }
    if (auto r = write_file(paths.unit_file, unit_file_text(exe.string()), 0644); !r) return fail(r.error());
    // systemd must reread its unit files before it can enable the new one. The first failing step
    // ends the installation with status 1, and a unit file already written stays in place.
    if (auto r = run_systemctl({"daemon-reload"}); !r) return fail(r.error());
    if (auto r = run_systemctl({"enable", "--now", "corvale.service"}); !r) return fail(r.error());
    std::cout << "Corvale service installed and started (systemd: corvale.service)" << std::endl;
    return 0;
}

int uninstall(const ServicePaths& paths) {
    (void)run_systemctl({"disable", "--now", "corvale.service"});
    // The file goes only after the service has been stopped and disabled through it. Failures of
    // systemctl are ignored, so uninstalling also succeeds where nothing was installed.
    remove_quietly(paths.unit_file);
    (void)run_systemctl({"daemon-reload"});
    std::cout << "Corvale service uninstalled" << std::endl;
    return 0;
}

void remove_old_logs(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        auto dot = name.rfind('.');
        // Only the last suffix counts: "a.log" is removed, while "a.log.1" and a bare ".log" are
        // kept.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
        (void)::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

std::string unit_file_text(const std::string& exe) {
    return "[Unit]\n"
           "Description=Corvale background service (VPN tunnel management)\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + exe + "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::expected<void, std::string> run_systemctl(const std::vector<std::string>& args) {
    auto r = process::run("systemctl", args);
    if (!r) return std::unexpected(r.error().message);
    if (r->success()) return {};
    std::string list = "[";
    // For {"enable", "--now"} this yields ["enable", "--now"], quotes included.
    for (std::size_t i = 0; i < args.size(); ++i) list += (i ? ", \"" : "\"") + args[i] + "\"";
    list += "]";
    return std::unexpected(fmt::format("systemctl {} failed: {}", list, process::trim(process::lossy_utf8(r->err))));
}

int service_main(int argc, char** argv) {
    const ServicePaths paths;
    const ServiceTimings timings;
    std::string first = argc > 1 ? argv[1] : "";

    // Comes before log::init, so nothing this run logs is deleted here.
    remove_old_logs(paths.state_dir);
    log::init("info");
    std::set_terminate(on_terminate);
    ::signal(SIGPIPE, SIG_IGN);

    if (first == "--install") return install(paths);
    if (first == "--uninstall") return uninstall(paths);
    if (first == "--console") {
        std::cout << "Corvale Service running in console mode (Ctrl+C to stop)" << std::endl;
    }

    try {
        asio::io_context io(1);
        asio::signal_set signals(io);
        boost::system::error_code ec;
        // Signals are registered before any coroutine runs. One that arrives during the
        // stale-state cleanup is queued by the set and delivered once signal_task waits for it.
        signals.add(SIGTERM, ec);
        if (ec) panic("Failed to install SIGTERM handler");
        signals.add(SIGINT, ec);
        // Rethrowing here carries a failure of async_main out of io.run() into the catch below,
        // and so to panic; asio::detached would drop it.
        asio::co_spawn(io, async_main(paths, timings, signals), [](std::exception_ptr ep) {
            if (ep) std::rethrow_exception(ep);
        });
        io.run();
    } catch (const std::exception& e) {
        panic(e.what());
    }
    return 0;
}

}  // namespace corvale::service
