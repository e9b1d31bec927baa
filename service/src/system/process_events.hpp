// Which processes started a new program: the kernel's process-events connector, or, where it is
// refused (it answers only in the initial network namespace), a look at every process at a short
// interval.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace corvale::service {

// The processes (thread-group ids) that exec'd a program in one datagram of the connector.
std::vector<pid_t> parse_exec_events(std::string_view datagram);

// Every process under a /proc.
std::vector<pid_t> list_processes(const std::string& proc_dir);

// A process as the kernel names it: its comm, and the path of the program it runs. Nothing for a
// process that is gone and for the kernel's own threads, which run no program.
struct ProcessName {
    std::string comm;
    std::string exe;
};
std::optional<ProcessName> read_process_name(const std::string& proc_dir, pid_t pid);

// A connector socket subscribed to process events, or why the kernel refused it.
std::expected<unique_fd, std::string> open_process_connector();

// The processes to look at: those that exec'd since the last batch, or all of them.
struct ProcessBatch {
    std::vector<pid_t> pids;
    bool everyone = false;
};

class ProcessWatch {
  public:
    ProcessWatch(boost::asio::any_io_executor executor, std::string proc_dir,
                 std::chrono::milliseconds scan_every);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    bool connector() const { return socket_.is_open(); }
    // Why the connector is not used.
    const std::string& refusal() const { return refusal_; }
    // The next batch; nothing once closed.
    boost::asio::awaitable<std::optional<ProcessBatch>> next();
    bool closed() const { return closed_; }
    void close();

  private:
    // Reads what is queued into `batch`; false on a hard error.
    bool drain(ProcessBatch& batch);

    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer timer_;
    std::string proc_dir_;
    std::chrono::milliseconds scan_every_;
    std::string refusal_;
    bool closed_ = false;
};

}  // namespace corvale::service
