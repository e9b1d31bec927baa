// One long-running program a tunnel driver supervises (openvpn, xray, sing-box): its
// configuration, log and pid files, start, stop, and what a crashed run of it left behind.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "service/src/base/paths.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/system/pid_file.hpp"

namespace corvale::service {

// First candidate directory holding `name` as a regular file (a symbolic link never counts).
std::optional<std::string> find_program_in(std::string_view name,
                                           const std::vector<std::string>& dirs);
// `xray` or `sing-box`: next to the daemon, then in the proxy program directories.
std::optional<std::string> find_proxy_program(std::string_view name, const ServicePaths& paths);
std::optional<std::string> find_openvpn(const ServicePaths& paths);

// A missing or unreadable file reads as not readable.
PidFile read_pid_file(const std::string& path);

// Whether `pid` still runs the program a pid file was written for: its executable or command
// name is `name`, or its arguments name our configuration file.
bool process_runs_program(std::uint32_t pid, std::string_view name, std::string_view config_path);

// Runs `kill -TERM|-KILL pid`; never fails.
boost::asio::awaitable<void> kill_process(ToolRunner& tools, std::uint32_t pid, bool force);
// Runs `kill -KILL -- -pid` when `pid` leads its process group; never fails.
boost::asio::awaitable<void> kill_process_group(ToolRunner& tools, std::uint32_t pid);

std::string tail_lines(std::string_view text, std::size_t n);

struct ProgramSpec {
    std::string name;   // what the process is called: "openvpn", "xray", "sing-box"
    std::string title;  // what log lines and errors call it
    std::string config_path;
    std::string pid_path;
    // Its standard output and error: the daemon's, both into the log, or only errors there.
    enum class Output { Inherit, Log, ErrorsToLog };
    Output output = Output::Inherit;
    std::string log_path{};
    // A process group of its own, ended whole through its handle; the pid file is read only for
    // what an earlier run left.
    bool own_group = false;
    // Stop asks with TERM and waits this long before KILL; zero kills at once.
    std::chrono::milliseconds term_grace{0};
    std::chrono::milliseconds term_poll{100};
};

class SupervisedProgram {
  public:
    SupervisedProgram(ProgramSpec spec, ToolRunner& tools)
        : spec_(std::move(spec)), tools_(tools) {}
    SupervisedProgram(const SupervisedProgram&) = delete;
    SupervisedProgram& operator=(const SupervisedProgram&) = delete;

    const ProgramSpec& spec() const { return spec_; }

    // Starts `program` and writes its pid file; fails with "Failed to start <title>: ...".
    std::expected<pid_t, std::string> start(const std::string& program,
                                            const std::vector<std::string>& args);
    // The running program's handle, if this daemon started one and still holds it.
    process::Child* child() { return child_ ? &*child_ : nullptr; }
    // Kills what this daemon started at once and reaps it.
    boost::asio::awaitable<void> kill_and_reap();
    // Ends what this daemon started (within the grace, if any), then what the pid file names if
    // it still runs this program; removes the pid and configuration files.
    boost::asio::awaitable<void> stop();
    // Kills what the pid file of an earlier run names, if it still runs this program, and
    // removes the file.
    boost::asio::awaitable<void> clean_stale();

  private:
    boost::asio::awaitable<void> kill_recorded();

    ProgramSpec spec_;
    ToolRunner& tools_;
    std::optional<process::Child> child_;
};

}  // namespace corvale::service
