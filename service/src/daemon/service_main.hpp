// The program corvale-service: arguments, installation, start-up and shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "service/src/base/paths.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/daemon/timings.hpp"

namespace corvale::service {

int service_main(int argc, char** argv);

enum class ServiceMode { Run, Console, Install, Uninstall, ApplyLockdown, Help, Version };
// What the command line asks for: nothing runs the daemon, one known word its mode. Anything
// else fails with the line to print before the usage (exit status 2), so a typo never starts a
// root daemon.
std::expected<ServiceMode, std::string> service_mode(int argc, const char* const* argv);

// What --help prints.
std::string usage_text();

// One daemon per machine: an exclusive flock on the lock file, held until the process ends.
class InstanceLock {
  public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

  private:
    int fd_;
};

// Takes the lock and writes this process's pid into the file. Fails with the line to print:
// "corvale-service is already running (pid N)" when another process holds it.
std::expected<InstanceLock, std::string> lock_instance(const std::string& path);

// Removes "*.log" entries directly inside `dir`, silently skipping whatever fails.
void remove_old_logs(const std::string& dir);

// --install and --uninstall: write (never through a link) or remove the unit, and tell systemd.
// `tools` runs systemctl (and nft for the lockdown block).
int install(const ServicePaths& paths, ToolRunner& tools);
int uninstall(const ServicePaths& paths, ToolRunner& tools);

// --apply-lockdown: with lockdown on, puts its block in place of any table of ours and exits
// (the packaged early unit runs it before the network comes up). Leaves a running daemon's
// table alone.
int apply_lockdown(const ServicePaths& paths, ToolRunner& tools);

// Shorter waits for whoever starts the daemon by hand or in a test ("rate_limit=0,
// disconnect_pause=10", milliseconds; CORVALE_TIMINGS): the connect rate limit, the teardown
// pause, the tunnel and liveness polls. Any other word is an error.
std::expected<ServiceTimings, std::string> timings_from(std::string_view spec);

// The unit file text for the given executable path.
std::string unit_file_text(const std::string& exe);

// `systemctl ARGS`, failing with "systemctl [..] failed: <stderr>".
boost::asio::awaitable<std::expected<void, std::string>> run_systemctl(
    ToolRunner& tools, std::vector<std::string> args);

}  // namespace corvale::service
