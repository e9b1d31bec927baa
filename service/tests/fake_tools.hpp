// Test fixtures for the daemon: a temporary state tree, stand-in system tools on PATH, log
// capture, and a way to run a coroutine to its end.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "common/ipc.hpp"
#include "common/process.hpp"
#include "service/src/daemon/paths.hpp"

namespace corvale::service::testing {

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

ServicePaths paths_in(const TempDir& dir);
ServiceTimings quick_timings();

std::string read_file(const std::string& path);
// Polls `ready` every few milliseconds for up to ten seconds.
void wait_for(const std::function<bool()>& ready);
void write_file(const std::string& path, const std::string& text);

// Puts the stand-in tools first on PATH; each records its call in log().
class FakeTools {
  public:
    FakeTools();
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // CORVALE_FAKE_<NAME>_{OUT,ERR,STATUS}, undone at destruction.
    void set(const std::string& var, const std::string& value);
    std::string log() const { return read_file(log_path_); }
    void clear_log() const { write_file(log_path_, ""); }

  private:
    TempDir dir_;
    std::string log_path_;
    std::string old_path_;
    std::vector<std::string> vars_;
};

// Runs nothing: records each call as "program arg..." plus what was fed to it, and answers
// with success and no output.
class RecordingTools final : public process::ToolRunner {
  public:
    std::expected<process::RunResult, process::RunError> run(
        const std::string& program, std::span<const std::string> args,
        const process::RunOptions& options) override;
    std::vector<std::string> calls;
};

// Collects what one logger target writes while it lives.
class LogCapture {
  public:
    explicit LogCapture(const std::string& target);
    ~LogCapture();
    std::string text() const { return stream_.str(); }

  private:
    std::string target_;
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

// What daemon tests name without a prefix: `using namespace testing::shorthand;`.
namespace shorthand {
namespace fs = std::filesystem;
namespace cmd = ipc::cmd;
using ipc::ServiceCommand;
using ipc::ServiceResponse;
using ipc::VpnState;
using testing::FakeTools;
using testing::LogCapture;
using testing::RecordingTools;
using testing::run_sync;
using testing::TempDir;
}  // namespace shorthand

}  // namespace corvale::service::testing
