// run_to_end's body: Asio's io_context and co_spawn only where it is used.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace corvale::service {

template <typename T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io(1);
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr ep, T value) {
        failure = ep;
        // When the task threw, `value` carries no result, so it is kept only without an exception.
        if (!ep) result.emplace(std::move(value));
    });
    // Returns once the loop has no work left, so the handler has run before its captured locals
    // are read or destroyed.
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// A void task passes its handler no value, and std::optional<void> is not allowed, hence this
// separate body.
template <>
inline void run_to_end(boost::asio::awaitable<void> task) {
    boost::asio::io_context io(1);
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr ep) { failure = ep; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvale::service
