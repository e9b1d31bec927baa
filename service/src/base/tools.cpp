#include "service/src/base/tools.hpp"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace corvale::service {

namespace asio = boost::asio;
using process::RunError;
using process::RunStage;

namespace {

using Pipe = asio::posix::stream_descriptor;

// A pipe end of the child's on the event loop; nothing when the child has none.
std::optional<Pipe> on_loop(asio::any_io_executor ex, int fd) {
    if (fd < 0) return std::nullopt;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::optional<Pipe>(std::in_place, ex, fd);
}

// Reads a pipe to its end into `sink`.
asio::awaitable<void> drain(std::optional<Pipe>& pipe, std::string& sink) {
    if (!pipe) co_return;
    char buf[8192];
    for (;;) {
        auto [ec, n] =
            co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        sink.append(buf, n);
        if (ec) break;  // end of file, or an error that ends the output the same way
    }
    boost::system::error_code ignored;
    pipe->close(ignored);
}

// Writes `input` to the child's standard input and closes it. A child that exits without
// reading all of it gives EPIPE: a failed write, as in process::run.
asio::awaitable<void> feed(std::optional<Pipe>& pipe, std::string_view input,
                           std::optional<RunError>& error) {
    if (!pipe) co_return;
    while (!input.empty()) {
        auto [ec] =
            co_await pipe->async_wait(Pipe::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            error = RunError{RunStage::Write, ec.message()};
            break;
        }
        auto w = process::write_some(pipe->native_handle(), input);
        if (!w && (w.error() == EAGAIN || w.error() == EWOULDBLOCK)) continue;
        if (!w || *w == 0) {
            error = RunError{RunStage::Write, w ? std::string("write made no progress")
                                                : process::os_error(w.error())};
            break;
        }
        input.remove_prefix(*w);
    }
    boost::system::error_code ignored;
    pipe->close(ignored);
}

asio::awaitable<std::expected<process::ExitStatus, std::string>> await_exit(process::Child& child);

asio::awaitable<ToolResult> run_tool(std::string program, std::vector<std::string> args,
                                     process::RunOptions options) {
    using process::Stdio;
    auto ex = co_await asio::this_coro::executor;
    auto child = process::spawn(program, args, options.input ? Stdio::pipe() : Stdio::null(),
                                options.capture_out ? Stdio::pipe() : Stdio::null(),
                                options.capture_err ? Stdio::pipe() : Stdio::null());
    if (!child) co_return std::unexpected(RunError{RunStage::Start, child.error()});
    auto in = on_loop(ex, child->take_stdin());
    auto out = on_loop(ex, child->take_stdout());
    auto err = on_loop(ex, child->take_stderr());

    // Input and both outputs side by side, so that no pipe can fill up and stall the tool. Each
    // stream in a coroutine of its own; the last one to end wakes this one.
    process::RunResult result;
    std::optional<RunError> write_error;
    int streams = 3;
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    auto ended = [&](std::exception_ptr) {
        if (--streams == 0) all_done.cancel();
    };
    asio::co_spawn(ex, feed(in, options.input.value_or(std::string_view{}), write_error), ended);
    asio::co_spawn(ex, drain(out, result.out), ended);
    asio::co_spawn(ex, drain(err, result.err), ended);
    while (streams > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));

    auto status = co_await await_exit(*child);
    if (write_error) co_return std::unexpected(*write_error);
    if (!status) co_return std::unexpected(RunError{RunStage::Wait, status.error()});
    result.status = *status;
    co_return result;
}

constinit const log::Logger logger{"corvale_service"};

class SystemTools final : public ToolRunner {
  public:
    asio::awaitable<ToolResult> run(std::string program, std::vector<std::string> args,
                                    process::RunOptions options) override {
        // A tool once started runs to its end and is reaped: a cancellation of the caller shows
        // only at the caller's next wait after it.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        // Each tool's share of a connect or a recovery, for whoever asks for debug records.
        const auto started = std::chrono::steady_clock::now();
        std::string line = program;
        if (logger->should_log(spdlog::level::debug))
            for (const auto& a : args) line += " " + a;
        auto result = co_await run_tool(std::move(program), std::move(args), options);
        logger->debug("{}: {} ms", line,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count());
        co_await asio::this_coro::throw_if_cancelled(throws);
        co_return result;
    }
};

}  // namespace

ToolRunner& system_tools() {
    static SystemTools tools;
    return tools;
}

namespace {

asio::awaitable<std::expected<process::ExitStatus, std::string>> await_exit(process::Child& child) {
    if (auto done = child.try_wait(); !done || *done) {
        if (!done) co_return std::unexpected(done.error());
        co_return **done;
    }
    auto ex = co_await asio::this_coro::executor;
    auto fd = child.exit_descriptor();
    if (fd) {
        Pipe exit_watch(ex, *fd);
        auto [ec] =
            co_await exit_watch.async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
        (void)ec;  // looked at below either way
    }
    // Without a pidfd (kernels before 5.3), or after a wake-up that was not the exit, look again
    // in short steps.
    asio::steady_timer timer(ex);
    for (;;) {
        auto done = child.try_wait();
        if (!done) co_return std::unexpected(done.error());
        if (*done) co_return **done;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

asio::awaitable<std::expected<process::ExitStatus, std::string>> wait_exit(process::Child& child) {
    // As a tool run: once awaited, the child is reaped whatever happens to the caller.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto status = co_await await_exit(child);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return status;
}

}  // namespace corvale::service
