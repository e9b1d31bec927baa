// The daemon's way to run one-shot tools (nft, ip, wg-quick, wg, kill, resolvectl, systemctl):
// through the process module, awaited on the event loop, so that nothing else waits while a tool
// runs. Tests answer for the tools through a runner of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace corvale::service {

using ToolResult = std::expected<process::RunResult, process::RunError>;

class ToolRunner {
  public:
    virtual ~ToolRunner() = default;
    // Runs `program` (a bare name is looked up on PATH) to its end. A running tool is never cut
    // short: a cancellation of the awaiting coroutine takes effect once the tool has ended.
    virtual boost::asio::awaitable<ToolResult> run(std::string program,
                                                   std::vector<std::string> args,
                                                   process::RunOptions options) = 0;
};

// The tools as found on PATH.
ToolRunner& system_tools();

// Awaits the end of a started child without blocking the event loop, and reaps it.
boost::asio::awaitable<std::expected<process::ExitStatus, std::string>> wait_exit(
    process::Child& child);

// Runs a coroutine to its end on a loop of its own, for where no event loop runs: the one-shot
// commands and destructors that undo protection at exit.
template <typename T>
T run_to_end(boost::asio::awaitable<T> task);

}  // namespace corvale::service

#include "service/src/base/tools_inl.hpp"
