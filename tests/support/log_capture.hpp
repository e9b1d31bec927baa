// Records what named loggers write, with each record's level, while the capture lives.
#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvale::test_support {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class LogCapture {
  public:
    // What `target` passes on at its own level.
    explicit LogCapture(const std::string& target);
    // What `targets` write from `level` up; their levels are put back afterwards.
    LogCapture(const std::vector<std::string>& targets, spdlog::level::level_enum level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // One "<level> <text>" line per record.
    std::string text() const;
    bool has(spdlog::level::level_enum level, const std::string& text) const;
    bool has_prefix(spdlog::level::level_enum level, const std::string& prefix) const;
    std::size_t count(const std::string& text) const;
    // One "<level> <target>: <text>" line per record, for failure messages.
    std::string dump() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvale::test_support
