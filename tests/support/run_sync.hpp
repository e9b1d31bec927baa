// Runs a coroutine to its end, for tests of asynchronous code. One io_context per thread: an
// object a run leaves behind (a kept connection) stays bound to a live one for the next run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace corvale::test_support {

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
    thread_local boost::asio::io_context io;
    io.restart();
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace corvale::test_support
