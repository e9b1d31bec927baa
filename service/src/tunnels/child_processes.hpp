// The tunnel programs the daemon supervises (OpenVPN, Xray-core, sing-box): lookup, start with
// their log and pid files, stop, and what a crashed run left behind.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "service/src/daemon/paths.hpp"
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
void kill_process(std::uint32_t pid, bool force);
// Runs `kill -KILL -- -pid` when `pid` leads its process group; never fails.
void kill_process_group(std::uint32_t pid);

std::string tail_lines(std::string_view text, std::size_t n);

class ChildProcesses {
  public:
    ChildProcesses(ServicePaths paths, ServiceTimings timings);
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    std::expected<pid_t, std::string> start_xray(const std::string& program);
    std::expected<pid_t, std::string> start_singbox(const std::string& program);
    std::expected<pid_t, std::string> start_openvpn(const std::string& program,
                                                    const std::vector<std::string>& args);

    boost::asio::awaitable<void> stop_xray();
    boost::asio::awaitable<void> stop_singbox();
    boost::asio::awaitable<void> stop_openvpn();

    // Kills what the pid file of an earlier run names, if it still runs that program, and
    // removes the file.
    enum class Program { OpenVpn, Xray, SingBox };
    void cleanup_stale_pid(Program program);

    std::optional<process::Child>& openvpn_child() { return openvpn_; }
    std::optional<process::Child>& singbox_child() { return singbox_; }
    std::optional<process::Child>& xray_child() { return xray_; }

  private:
    void kill_from_pid_file(const std::string& pid_path, std::string_view name,
                            const std::string& config_path);
    void store(std::optional<process::Child>& slot, process::Child child);

    ServicePaths paths_;
    ServiceTimings timings_;
    std::optional<process::Child> openvpn_;
    std::optional<process::Child> singbox_;
    std::optional<process::Child> xray_;
};

// Runs blocking work on the daemon's pool for blocking work and resumes when it is done.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

}  // namespace corvale::service
