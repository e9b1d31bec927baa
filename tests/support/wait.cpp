/*
 * Polls a condition against a steady-clock deadline, which changes to the system time cannot move.
 */
#include "tests/support/wait.hpp"

#include <thread>

namespace corvale::test_support {

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        // The condition is tested first, so even a zero limit gets one check.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace corvale::test_support
