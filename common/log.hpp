// Logging set-up shared by both programs: one leveled logger per target, all writing to
// standard error, filtered by CORVALE_LOG and coloured by CORVALE_LOG_STYLE.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace corvale::log {

// Reads the environment; `default_filter` applies when CORVALE_LOG is unset.
void init(std::string_view default_filter);

// Level of `target` under a filter text such as "warn,corvale_core::api_manager=debug".
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// The logger of a target, created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// A file's logger, looked up once on first use:
//   constinit log::Logger logger{"corvale_service::vpn_handler"};
//   logger->info("...");
class Logger {
  public:
    constexpr explicit Logger(std::string_view target) : target_(target) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    spdlog::logger* operator->() const;

  private:
    std::string_view target_;
    mutable std::once_flag once_;
    mutable std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace corvale::log
