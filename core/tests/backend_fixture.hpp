// Test harness: the local HTTPS backend (tests/backend/backend.py) with its throwaway CA, a
// temporary directory, and a capture of the library's log records.
#pragma once

#include <spdlog/common.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/backend/api_manager.hpp"

namespace corvale::test {

using nlohmann::json;

class Backend {
  public:
    // Started on first use, stopped when the test program ends.
    static Backend& get();

    std::string url(int index) const;  // https://127.0.0.1:PORT of listener `index`
    std::string refused_url() const;   // nothing listens there
    const std::string& ca() const { return ca_; }
    int count() const { return static_cast<int>(ports_.size()); }

    json control(const std::string& name, const json& body = json::object()) const;
    void reset(const json& state = json::object()) const { control("reset", state); }
    void update(const json& state) const { control("update", state); }
    json log() const { return control("log"); }
    // Requests logged for a path, in order.
    std::vector<json> requests(const std::string& path) const;

    void stop();

  private:
    Backend() = default;
    void start();
    std::vector<int> ports_;
    int closed_port_ = 0;
    std::string ca_;
    std::filesystem::path workdir_;
    int pid_ = -1;
    std::unique_ptr<core::http::Client> client_;
};

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

// Collects the records of the client library's loggers at info level and above while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<LogRecord> records() const;
    bool has(spdlog::level::level_enum level, const std::string& text) const;
    bool has_prefix(spdlog::level::level_enum level, const std::string& prefix) const;
    std::size_t count(const std::string& text) const;
    std::string dump() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Settings over the given domains, trusting the test CA, with short waits and the domain cache
// under `dir`.
core::ApiSettings test_settings(std::vector<std::string> domains, const std::filesystem::path& dir);

unsigned file_mode(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace corvale::test
