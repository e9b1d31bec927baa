/*
 * Keeps the attempt number, its due time and the cause of the loss, picking each pause from the
 * delay table.
 */
#include "service/src/daemon/reconnect.hpp"

#include <algorithm>

namespace corvale::service {

Reconnector::Reconnector(std::vector<std::chrono::milliseconds> delays, double jitter,
                         std::function<double()> random)
    : delays_(std::move(delays)), jitter_(jitter), random_(std::move(random)) {
    // Keeps size() - 1 in pause() from wrapping around.
    if (delays_.empty()) delays_.push_back(std::chrono::milliseconds(0));
}

std::chrono::milliseconds Reconnector::pause(std::uint32_t attempt) const {
    // With delays 0, 2000 and 5000 ms, attempt 2 waits 2000 and attempt 9 still 5000.
    const auto base = delays_[std::min<std::size_t>(attempt - 1, delays_.size() - 1)];
    if (jitter_ <= 0 || base.count() == 0) return base;
    // Jitter 0.2 and a random 0.75 give 1.1: 5000 ms becomes 5500.
    const double factor = 1.0 + jitter_ * (2.0 * random_() - 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(base.count() * factor));
}

void Reconnector::start(Clock::time_point now, std::string cause) {
    attempt_ = 1;
    cause_ = std::move(cause);
    next_ = now + pause(attempt_);
}

void Reconnector::failed(Clock::time_point now, std::string cause) {
    // Counted up first, so the pause is the next attempt's.
    ++attempt_;
    cause_ = std::move(cause);
    next_ = now + pause(attempt_);
}

void Reconnector::stop() {
    next_.reset();
    attempt_ = 0;
    cause_.clear();
}

}  // namespace corvale::service
