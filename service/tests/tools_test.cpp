// The daemon's tool runner: the same results as process::run, awaited without holding up the
// event loop.
#include "service/src/base/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_sync;

// Runs one tool to its end through run_sync, so a plain test can look at the ToolResult without
// being a coroutine itself. A result that tests false means the run itself failed; a tool that ran
// and exited non-zero still tests true.
ToolResult run_now(std::string program, std::vector<std::string> args,
                   process::RunOptions options = {}) {
    return run_sync(system_tools().run(std::move(program), std::move(args), options));
}

TEST(Tools, SameResultsAsTheBlockingRun) {
    const std::string input = "hello";
    // One script covers all four parts of a result: cat copies the input to stdout, echo goes to
    // stderr, and exit 3 must arrive as a status and not as an error.
    auto r = run_now("sh", {"-c", "cat; echo oops >&2; exit 3"}, {.input = input});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hello");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, 3);

    // Both streams are written to here, so the empty strings show that quiet() drops output and
    // not that there was none.
    auto quiet = run_now("sh", {"-c", "echo out; echo err >&2"}, process::RunOptions::quiet());
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->success());
    EXPECT_EQ(quiet->out, "");
    EXPECT_EQ(quiet->err, "");

    // $$ is the shell's own pid, so the shell dies by a signal and has no exit code to report.
    auto killed = run_now("sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->status.exited);
    EXPECT_EQ(killed->status.signal, SIGTERM);

    auto missing = run_now("corvale-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, process::RunStage::Start);
    EXPECT_THAT(missing.error().message, ::testing::HasSubstr("No such file or directory"));

    // A tool that exits without reading its input: a failed write, never SIGPIPE.
    const std::string big(1 << 20, 'x');
    auto unread = run_now("sh", {"-c", "exit 0"}, {.input = big});
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().stage, process::RunStage::Write);

    // Output larger than a pipe holds, on both streams at once.
    auto loud = run_now("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    // The shell keeps stdout open while the second head fills stderr. A runner that read one
    // stream to its end before touching the other would hang here.
    ASSERT_TRUE(loud);
    EXPECT_EQ(loud->out.size(), 300000u);
    EXPECT_EQ(loud->err.size(), 300000u);
}

TEST(Tools, TheLoopRunsWhileToolsRun) {
    asio::io_context io;
    int ticks = 0;
    std::vector<ToolResult> results;
    const auto began = std::chrono::steady_clock::now();
    // The coroutines use locals by reference, which works because io.run() below returns only when
    // they have all finished.
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::vector<std::string> args{"0.4"};
                results.push_back(co_await system_tools().run("sleep", std::move(args), {}));
            },
            asio::detached);
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 10; ++i) {
                timer.expires_after(20ms);
                co_await timer.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::detached);
    io.run();
    // Two 0.4 s sleeps take about 400 ms side by side but at least 800 ms in turn; the 750 ms
    // limit lies between the two.
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_TRUE(r && r->success());
    EXPECT_EQ(ticks, 10);
    // Side by side, not one after the other.
    EXPECT_LT(took, 750ms);
}

TEST(Tools, ACancelledCallerStillReapsItsTool) {
    asio::io_context io;
    std::optional<ToolResult> result;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::string> args{"-c", "sleep 0.2; echo done"};
            result = co_await system_tools().run("sh", std::move(args), {});
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer timer(io, 50ms);
    // A coroutine started by co_spawn reacts to terminal cancellation by default. At 50 ms the
    // script is still in its 200 ms sleep, so the signal lands while the tool is running.
    timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    // The outer optional is filled only if the coroutine got past its co_await; the inner result
    // then says whether the run itself worked.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    // Reaped: its exit is known (what it wrote after the cancellation may be cut off).
    EXPECT_TRUE((*result)->status.exited);
}

}  // namespace
}  // namespace corvale::service
