// Test harness: the local HTTPS backend (tests/backend/backend.py) with its throwaway CA, and a
// capture of the library's log records.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/backend/api_manager.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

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

using test_support::file_mode;
using test_support::LogRecord;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Collects the records of the client library's loggers at info level and above while alive.
struct LogCapture : test_support::LogCapture {
    LogCapture();
};

// Settings over the given domains, trusting the test CA, with short waits and the domain cache
// under `dir`.
core::ApiSettings test_settings(std::vector<std::string> domains, const std::filesystem::path& dir);

}  // namespace corvale::test
