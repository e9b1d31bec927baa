/*
 * Finds, starts, identifies and ends one helper program, with a pid file as the link between one
 * daemon run and the next. start() spawns the child, records its pid and keeps the handle in
 * child_; stop() and kill_and_reap() move that handle out before they signal, so child_ is empty
 * while they wait. A pid that comes from the file is matched against /proc by
 * process_runs_program() before it is killed, since the number may by then belong to another
 * process. clean_stale() works from the pid file alone, so it has to run before start() overwrites
 * that file.
 */
#include "service/src/tunnels/supervised_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"
#include "service/src/base/async.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

constinit const log::Logger logger{"corvale_service::vpn_handler"};

// The result is dropped, so a failed write does not fail start(): the child still runs and is
// reached through its handle.
void write_pid_file(const std::string& path, pid_t pid) {
    (void)write_file(path, std::to_string(pid), 0644);
}

}  // namespace

std::optional<std::string> find_program_in(std::string_view name,
                                           const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        // An empty entry would turn "xray" into "/xray" and search the root directory.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + std::string(name);
        if (process::is_regular_file_no_follow(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> find_proxy_program(std::string_view name, const ServicePaths& paths) {
    std::vector<std::string> dirs;
    std::error_code ec;
    fs::path exe = fs::read_symlink(paths.self_exe, ec);
    // The daemon's own directory goes in first and so wins over the configured ones. If the link
    // cannot be read, the search simply goes on without it.
    if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path().string());
    dirs.insert(dirs.end(), paths.proxy_program_dirs.begin(), paths.proxy_program_dirs.end());
    return find_program_in(name, dirs);
}

std::optional<std::string> find_openvpn(const ServicePaths& paths) {
    return find_program_in("openvpn", paths.openvpn_dirs);
}

PidFile read_pid_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return {};
    return parse_pid_file(*text);
}

bool process_runs_program(std::uint32_t pid, std::string_view name, std::string_view config_path) {
    // pid 0 and values past INT_MAX would make kill(2) signal groups or everyone.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc + "/exe", ec);
    // Any one of the three checks is enough. The kernel adds " (deleted)" to the exe link once the
    // binary on disk has been unlinked, as an upgrade does, while the old process runs on.
    if (!ec) {
        std::string base = exe.filename().string();
        if (base == name || base == std::string(name) + " (deleted)") return true;
    }
    if (auto comm = read_file(proc + "/comm")) {
        // The kernel keeps at most 15 characters of a command name and ends the file with a
        // newline, so both sides are cut to the same form before they are compared.
        if (text::trim_ascii(*comm) == name.substr(0, 15)) return true;
    }
    if (auto cmdline = read_file(proc + "/cmdline")) {
        std::string_view rest = *cmdline;
        // Arguments are separated by NUL bytes and compared whole: in "xray\0-c\0/a.json\0" the
        // third piece matches a config_path of "/a.json", while "-c=/a.json" as one argument would
        // not.
        while (!rest.empty()) {
            auto nul = rest.find('\0');
            if (rest.substr(0, nul) == config_path) return true;
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    return false;
}

// The outcome of kill is dropped, so a process that has already gone is no error. A caller that
// must know whether it ended has to ask the handle, as stop() does.
asio::awaitable<void> kill_process(ToolRunner& tools, std::uint32_t pid, bool force) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) co_return;
    std::vector<std::string> argv{force ? "-KILL" : "-TERM", std::to_string(pid)};
    (void)co_await tools.run("kill", std::move(argv), process::RunOptions::quiet());
}

// For a process that no longer exists getpgid returns -1, which equals no accepted pid, so that
// case ends without a signal too.
asio::awaitable<void> kill_process_group(ToolRunner& tools, std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) co_return;
    // Only a group this process leads: the pid file names the leader we started.
    if (::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) co_return;
    // The "--" ends the options, so for pid 1234 the argument "-1234" is read as a process group
    // and not as another option.
    std::vector<std::string> argv{"-KILL", "--", "-" + std::to_string(pid)};
    (void)co_await tools.run("kill", std::move(argv), process::RunOptions::quiet());
}

std::string tail_lines(std::string_view log, std::size_t n) {
    auto lines = text::lines(log);
    std::size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::expected<pid_t, std::string> SupervisedProgram::start(const std::string& program,
                                                           const std::vector<std::string>& args) {
    using Output = ProgramSpec::Output;
    // The logs name every destination the user reaches: root's eyes only.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    // Standard output creates the log, so it must be opened before standard error's append.
    auto out = [&] {
        switch (spec_.output) {
            case Output::Log:
                return process::Stdio::file(spec_.log_path, kCreate, 0600);
            case Output::ErrorsToLog:
                return process::Stdio::null();
            case Output::Inherit:
                break;
        }
        return process::Stdio::inherit();
    }();
    auto err = [&] {
        switch (spec_.output) {
            case Output::Log:
                return process::Stdio::file(spec_.log_path, O_WRONLY | O_APPEND | O_NOFOLLOW);
            case Output::ErrorsToLog:
                // Standard output goes to null in this mode, so standard error has to create and
                // empty the log itself.
                return process::Stdio::file(spec_.log_path, kCreate, 0600);
            case Output::Inherit:
                break;
        }
        return process::Stdio::inherit();
    }();
    auto child = process::spawn(program, args, process::Stdio::inherit(), std::move(out),
                                std::move(err), {.own_process_group = spec_.own_group});
    // A failed spawn returns before the pid file and child_ are touched.
    if (!child) return std::unexpected("Failed to start " + spec_.title + ": " + child.error());
    pid_t pid = child->pid();
    write_pid_file(spec_.pid_path, pid);
    // No signal is sent here to a program still held from an earlier start; end it with stop() or
    // kill_and_reap() first.
    if (child_) child_->close_pipes();
    child_ = std::move(*child);
    return pid;
}

asio::awaitable<void> SupervisedProgram::kill_and_reap() {
    if (!child_) co_return;
    // The handle leaves child_ before the first wait, so a second call made meanwhile finds
    // nothing and returns. The reset is needed because an optional still holds a value after being
    // moved from.
    auto child = std::make_shared<process::Child>(std::move(*child_));
    child_.reset();
    if (spec_.own_group) {
        child->signal_group(SIGKILL);
    } else {
        child->send_signal(SIGKILL);
    }
    (void)co_await wait_exit(*child);
    child->close_pipes();
}

asio::awaitable<void> SupervisedProgram::stop() {
    if (child_ && spec_.term_grace.count() > 0) {
        auto child = std::make_shared<process::Child>(std::move(*child_));
        child_.reset();
        co_await kill_process(tools_, static_cast<std::uint32_t>(child->pid()), false);
        auto started = std::chrono::steady_clock::now();
        for (;;) {
            auto exited = child->try_wait();
            // If try_wait itself fails, neither this test nor the next one holds, and the program
            // is killed without waiting out the grace.
            if (exited && *exited) break;
            // Elapsed time is cut to whole seconds: with a grace of 5 s, 4.9 s counts as 4 and the
            // loop polls again, while 5.0 s leads to KILL.
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - started);
            if (exited &&
                elapsed < std::chrono::duration_cast<std::chrono::seconds>(spec_.term_grace)) {
                co_await sleep_for(spec_.term_poll);
                continue;
            }
            child->send_signal(SIGKILL);
            (void)co_await wait_exit(*child);
            break;
        }
        child->close_pipes();
    }
    // After the grace branch child_ is empty and this returns at once; with a zero grace this is
    // the step that ends the program.
    co_await kill_and_reap();
    // Must come before the removals below, since it takes the pid from the file.
    if (!spec_.own_group) co_await kill_recorded();
    remove_quietly(spec_.pid_path);
    remove_quietly(spec_.config_path);
}

asio::awaitable<void> SupervisedProgram::kill_recorded() {
    auto file = read_pid_file(spec_.pid_path);
    if (file.pid && process_runs_program(*file.pid, spec_.name, spec_.config_path))
        co_await kill_process(tools_, *file.pid, true);
}

asio::awaitable<void> SupervisedProgram::clean_stale() {
    auto file = read_pid_file(spec_.pid_path);
    // Without a readable file there is nothing to kill or remove. A readable one that holds no pid
    // skips the block below and is still removed.
    if (!file.readable) co_return;
    if (file.pid) {
        if (process_runs_program(*file.pid, spec_.name, spec_.config_path)) {
            logger->info("Killing orphaned {} process PID {}", spec_.title, *file.pid);
            // The group goes first, while its leader still exists for getpgid to look up. The
            // single kill after it covers a process that turned out to lead no group.
            if (spec_.own_group) co_await kill_process_group(tools_, *file.pid);
            co_await kill_process(tools_, *file.pid, true);
        } else {
            logger->info("Pid file {} names process {}, which is not {}; leaving it alone",
                         spec_.pid_path, *file.pid, spec_.name);
        }
    }
    remove_quietly(spec_.pid_path);
}

}  // namespace corvale::service
