// Test fixtures for the daemon: a temporary state tree and stand-in system tools on PATH, beside
// the helpers every test binary shares (tests/support).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ipc.hpp"
#include "common/process.hpp"
#include "service/src/base/paths.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/daemon/timings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/wait.hpp"

namespace corvale::service::testing {

using test_support::LogCapture;
using test_support::read_file;
using test_support::run_sync;
using test_support::TempDir;
using test_support::wait_for;
using test_support::write_file;

ServicePaths paths_in(const TempDir& dir);
ServiceTimings quick_timings();

// Puts the stand-in tools first on PATH; each records its call in log(). For what only a real
// process or PATH shows: a slow tool under the real runner, a tool looked for on PATH. Elsewhere
// RecordingTools below.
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

// What a recorded tool answers: its output, its error output and its exit status.
struct ToolAnswer {
    std::string out;
    std::string err;
    int status = 0;
};

// The tool seam's stand-in for tests where the real tool is not what is tested: runs nothing,
// records each call as "program arg..." plus, on the next line, what was fed to it, and answers
// from its table. `answer`, when set, is asked first; then the latest entry of `on` whose text
// begins the call's "program arg..." line; else success without output, except that a look at a
// link (`ip -j addr|route ... dev IF`) finds it up, bare and without routes, as the kernel shows
// a fresh interface. `delay` holds every answer that long on the event loop.
class RecordingTools final : public ToolRunner {
  public:
    boost::asio::awaitable<ToolResult> run(std::string program, std::vector<std::string> args,
                                           process::RunOptions options) override;
    // Answers every later call that starts with `prefix` ("wg-quick up", "nft -f -"), in place of
    // what an earlier entry for it said.
    void on(std::string prefix, ToolAnswer answer);
    // Every call so far, one after the other, each ending with a newline: the PATH stand-ins'
    // log, so that a test reads either the same way.
    std::string log() const;
    void clear_log() { calls.clear(); }

    std::vector<std::string> calls;
    std::function<ToolResult(const std::string& call)> answer;
    std::chrono::milliseconds delay{0};

  private:
    std::vector<std::pair<std::string, ToolAnswer>> table_;
};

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
