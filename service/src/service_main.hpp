// The program corvale-service: arguments, installation, start-up and shutdown.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "service/src/paths.hpp"

namespace corvale::service {

int service_main(int argc, char** argv);

// Removes "*.log" entries directly inside `dir`, silently skipping whatever fails.
void remove_old_logs(const std::string& dir);

// --install and --uninstall: write (never through a link) or remove the unit, and tell systemd.
int install(const ServicePaths& paths);
int uninstall(const ServicePaths& paths);

// The unit file text for the given executable path.
std::string unit_file_text(const std::string& exe);

// `systemctl ARGS`, failing with "systemctl [..] failed: <stderr>".
std::expected<void, std::string> run_systemctl(const std::vector<std::string>& args);

}  // namespace corvale::service
