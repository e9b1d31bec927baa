/*
 * Starts, stops and cleans up the tunnel programs. Each start method spawns the program, writes
 * its pid file and keeps the child in a member slot; the stop methods take the child out of its
 * slot, end and reap it, then remove its files. Blocking waits go through run_blocking to a pool
 * thread so the event loop keeps running. Pid files lead to processes that no slot holds, and such
 * a pid is checked against the program's name or config path before it is killed.
 */
#include "service/src/tunnels/child_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "service/src/daemon/async.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// A failed write is ignored: the child is still tracked through its slot, and only the lookup by
// pid file is lost.
void write_pid_file(const std::string& path, pid_t pid) {
    (void)write_file(path, std::to_string(pid), 0644);
}

// With one thread, jobs from all run_blocking calls run one after another, and a slow one delays
// those behind it.
asio::thread_pool& blocking_pool() {
    // Created on first use so an idle daemon carries no extra thread.
    static asio::thread_pool pool(1);
    return pool;
}

}  // namespace

asio::awaitable<void> run_blocking(std::function<void()> work) {
    auto ex = co_await asio::this_coro::executor;
    // The awaiting frame keeps `work` alive; the operation cannot be cancelled half-way.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&work, ex](auto handler) {
            // The handler can only be moved, so it is moved into the job, and `mutable` lets the
            // job move it out again.
            asio::post(blocking_pool(), [&work, ex, handler = std::move(handler)]() mutable {
                work();
                // Posting through `ex` resumes the coroutine on its own executor, so the code
                // after the co_await does not run on the pool thread.
                asio::post(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
}

std::optional<std::string> find_program_in(std::string_view name,
                                           const std::vector<std::string>& dirs) {
    // The order of `dirs` is the priority, as the first match wins. An empty entry is skipped
    // because it would turn into a search of the root directory, such as `/xray`.
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + std::string(name);
        if (process::is_regular_file_no_follow(candidate)) return candidate;
    }
    return std::nullopt;
}

// The directory of the daemon's own executable comes before the configured ones. If its link
// cannot be read, only the configured ones are searched.
std::optional<std::string> find_proxy_program(std::string_view name, const ServicePaths& paths) {
    std::vector<std::string> dirs;
    std::error_code ec;
    fs::path exe = fs::read_symlink(paths.self_exe, ec);
    if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path().string());
    dirs.insert(dirs.end(), paths.proxy_program_dirs.begin(), paths.proxy_program_dirs.end());
    return find_program_in(name, dirs);
}

std::optional<std::string> find_openvpn(const ServicePaths& paths) {
    return find_program_in("openvpn", paths.openvpn_dirs);
}

// A file that is missing or cannot be read gives the same result as one that is not UTF-8: not
// readable, no pid.
PidFile read_pid_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return {};
    return parse_pid_file(*text);
}

// Guards against pid reuse: the number in an old pid file may by now belong to an unrelated
// process. Any one of three signs is enough, namely the executable's name, the kernel's short name
// or the config path among the arguments. A pid that no longer exists fails all three.
bool process_runs_program(std::uint32_t pid, std::string_view name, std::string_view config_path) {
    // pid 0 and values past INT_MAX would make kill(2) signal groups or everyone.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc + "/exe", ec);
    if (!ec) {
        std::string base = exe.filename().string();
        // The kernel appends ` (deleted)` to the link when the binary was removed or replaced
        // while running, as an upgrade does.
        if (base == name || base == std::string(name) + " (deleted)") return true;
    }
    if (auto comm = read_file(proc + "/comm")) {
        // comm ends in a newline and holds at most 15 bytes of the name, so both sides are brought
        // to that form.
        if (text::trim_ascii(*comm) == name.substr(0, 15)) return true;
    }
    if (auto cmdline = read_file(proc + "/cmdline")) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            auto nul = rest.find('\0');
            // Arguments are separated by NUL bytes and compared whole, so a longer path that
            // merely contains `config_path` does not match. Without a further NUL, substr takes
            // all that is left.
            if (rest.substr(0, nul) == config_path) return true;
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    return false;
}

void kill_process(std::uint32_t pid, bool force) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    // SIGTERM lets the program shut down by itself, SIGKILL does not. The outcome is not reported,
    // so callers that need to know must wait on the child.
    std::vector<std::string> args{force ? "-KILL" : "-TERM", std::to_string(pid)};
    (void)process::run("kill", args, process::RunOptions::quiet());
}

void kill_process_group(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    // Only a group this process leads: the pid file names the leader we started.
    if (::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) return;
    // A negative number names a group: pid 4321 becomes `-4321`, and `--` keeps it from being read
    // as an option.
    std::vector<std::string> args{"-KILL", "--", "-" + std::to_string(pid)};
    (void)process::run("kill", args, process::RunOptions::quiet());
}

std::string tail_lines(std::string_view log, std::size_t n) {
    auto lines = text::lines(log);
    // The comparison comes first because the unsigned subtraction would wrap for a short log. With
    // 5 lines and `n` of 2, `first` is 3 and the last two lines are joined, without a final
    // newline.
    std::size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

ChildProcesses::ChildProcesses(ServicePaths paths, ServiceTimings timings)
    : paths_(std::move(paths)), timings_(timings) {}

void ChildProcesses::store(std::optional<process::Child>& slot, process::Child child) {
    // Once the slot is overwritten nothing here holds the earlier child, so its pipes are closed
    // beforehand.
    if (slot) slot->close_pipes();
    slot = std::move(child);
}

std::expected<pid_t, std::string> ChildProcesses::start_xray(const std::string& program) {
    std::vector<std::string> args{"run", "-c", paths_.xray_config()};
    // Standard output creates the log, so it must be opened before standard error's append.
    // The logs name every destination the user reaches: root's eyes only.
    auto out =
        process::Stdio::file(paths_.xray_log(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    auto err = process::Stdio::file(paths_.xray_log(), O_WRONLY | O_APPEND | O_NOFOLLOW);
    auto child =
        process::spawn(program, args, process::Stdio::inherit(), std::move(out), std::move(err));
    if (!child) return std::unexpected("Failed to start xray-core: " + child.error());
    // Taken before the child is moved into its slot. A failed spawn has already returned, leaving
    // the slot and the pid file as they were.
    pid_t pid = child->pid();
    write_pid_file(paths_.xray_pid(), pid);
    store(xray_, std::move(*child));
    logger->info("xray-core process started (PID {})", pid);
    return pid;
}

std::expected<pid_t, std::string> ChildProcesses::start_singbox(const std::string& program) {
    std::vector<std::string> args{"run", "-c", paths_.singbox_config()};
    // Standard output is discarded, so the log holds standard error only, and O_TRUNC starts it
    // anew each time.
    auto child =
        process::spawn(program, args, process::Stdio::inherit(), process::Stdio::null(),
                       process::Stdio::file(paths_.singbox_log(),
                                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (!child) return std::unexpected("Failed to start sing-box: " + child.error());
    pid_t pid = child->pid();
    write_pid_file(paths_.singbox_pid(), pid);
    store(singbox_, std::move(*child));
    logger->info("sing-box process started (PID {})", pid);
    return pid;
}

// Returns once the process is spawned, before the tunnel is up. As leader of its group its pid is
// also the group id, which stop_openvpn's group signal and the check in kill_process_group depend
// on.
std::expected<pid_t, std::string> ChildProcesses::start_openvpn(
    const std::string& program, const std::vector<std::string>& args) {
    // Its own process group: whatever it starts ends with it.
    auto child = process::spawn(program, args, process::Stdio::inherit(), process::Stdio::inherit(),
                                process::Stdio::inherit(), {.own_process_group = true});
    if (!child) return std::unexpected("Failed to start OpenVPN: " + child.error());
    pid_t pid = child->pid();
    write_pid_file(paths_.openvpn_pid(), pid);
    store(openvpn_, std::move(*child));
    logger->info("OpenVPN process started (PID {}), waiting for tunnel...", pid);
    return pid;
}

// Catches a process that no slot holds, such as one left by an earlier run of the daemon.
void ChildProcesses::kill_from_pid_file(const std::string& pid_path, std::string_view name,
                                        const std::string& config_path) {
    auto file = read_pid_file(pid_path);
    if (file.pid && process_runs_program(*file.pid, name, config_path))
        kill_process(*file.pid, true);
}

asio::awaitable<void> ChildProcesses::stop_xray() {
    if (xray_) {
        // std::function needs a callable that can be copied, so the moved child travels in a
        // shared_ptr.
        auto child = std::make_shared<process::Child>(std::move(*xray_));
        // A moved-from optional still counts as set. Resetting it before the co_await keeps other
        // coroutines from finding a child that is being stopped.
        xray_.reset();
        co_await run_blocking([child] {
            // wait reaps the process so that no zombie stays behind, and it blocks, which is why
            // this runs on the pool.
            child->send_signal(SIGKILL);
            (void)child->wait();
            child->close_pipes();
        });
    }
    kill_from_pid_file(paths_.xray_pid(), "xray", paths_.xray_config());
    // Removed only after kill_from_pid_file has read it.
    remove_quietly(paths_.xray_pid());
    remove_quietly(paths_.xray_config());
}

// Takes xray down first, even when no sing-box child is held. sing-box is then asked to end,
// polled during a grace period and killed if it outlasts that.
asio::awaitable<void> ChildProcesses::stop_singbox() {
    co_await stop_xray();
    if (singbox_) {
        auto child = std::make_shared<process::Child>(std::move(*singbox_));
        singbox_.reset();
        kill_process(static_cast<std::uint32_t>(child->pid()), false);
        auto started = std::chrono::steady_clock::now();
        for (;;) {
            auto exited = child->try_wait();
            if (exited && *exited) break;
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - started);
            // Both durations are cut to whole seconds: with a grace of 5 s, 4.9 s counts as 4 and
            // polling goes on, while at 5.0 s the kill follows. A grace under one second becomes 0
            // and allows no polling. A failed try_wait also goes straight to the kill.
            if (exited && elapsed < std::chrono::duration_cast<std::chrono::seconds>(
                                        timings_.singbox_term_grace)) {
                co_await sleep_for(timings_.singbox_poll);
                continue;
            }
            co_await run_blocking([child] {
                child->send_signal(SIGKILL);
                (void)child->wait();
            });
            break;
        }
        child->close_pipes();
    }
    kill_from_pid_file(paths_.singbox_pid(), "sing-box", paths_.singbox_config());
    remove_quietly(paths_.singbox_config());
    remove_quietly(paths_.singbox_log());
    remove_quietly(paths_.singbox_pid());
    logger->info("sing-box disconnected");
}

asio::awaitable<void> ChildProcesses::stop_openvpn() {
    if (openvpn_) {
        auto child = std::make_shared<process::Child>(std::move(*openvpn_));
        openvpn_.reset();
        co_await run_blocking([child] {
            // Signals the whole group, so helpers that OpenVPN started end too; only OpenVPN
            // itself is waited for.
            child->signal_group(SIGKILL);
            (void)child->wait();
            child->close_pipes();
        });
    }
    remove_quietly(paths_.openvpn_config());
    remove_quietly(paths_.openvpn_password());
    remove_quietly(paths_.openvpn_management_socket());
    remove_quietly(paths_.openvpn_pid());
}

void ChildProcesses::cleanup_stale_pid(Program program) {
    struct Entry {
        std::string pid_path;
        const char* name;
        std::string config;
        const char* message;
    };
    // Indexed by the numeric value of `program`, so the rows must keep the order of the
    // enumerators in Program.
    const Entry entries[] = {
        {paths_.openvpn_pid(), "openvpn", paths_.openvpn_config(),
         "Killing orphaned OpenVPN process PID {}"},
        {paths_.xray_pid(), "xray", paths_.xray_config(),
         "Killing orphaned xray-core process PID {}"},
        {paths_.singbox_pid(), "sing-box", paths_.singbox_config(),
         "Killing orphaned sing-box process PID {}"},
    };
    const Entry& e = entries[static_cast<int>(program)];
    auto file = read_pid_file(e.pid_path);
    // A pid file that is absent or unreadable is left alone; one that is readable but names no pid
    // is just removed below.
    if (!file.readable) return;
    if (file.pid) {
        if (process_runs_program(*file.pid, e.name, e.config)) {
            logger->info(fmt::runtime(e.message), *file.pid);
            // kill_process_group does nothing unless the pid leads its group, so the process is
            // also killed by its own pid.
            if (program == Program::OpenVpn) kill_process_group(*file.pid);
            kill_process(*file.pid, true);
        } else {
            logger->info("Pid file {} names process {}, which is not {}; leaving it alone",
                         e.pid_path, *file.pid, e.name);
        }
    }
    // Reached as well when the pid belongs to another program: the file is stale then, and only
    // that process is spared.
    remove_quietly(e.pid_path);
}

}  // namespace corvale::service
