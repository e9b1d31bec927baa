// Waiting in tests for something another thread or process does, instead of sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace corvale::test_support {

// Polls `ready` every few milliseconds until it holds or `limit` has passed; whether it held.
bool wait_for(const std::function<bool()>& ready,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvale::test_support
