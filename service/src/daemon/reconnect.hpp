// When to try bringing a lost tunnel back: at once, then after growing pauses up to a cap, with
// some jitter so that many clients behind one failed server do not return in lockstep. Pure: the
// caller passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvale::service {

class Reconnector {
  public:
    using Clock = std::chrono::steady_clock;

    // `delays[i]` is the pause before attempt i + 1 (the first is usually zero); the last one
    // repeats. `jitter` is the largest fraction a pause is lengthened or shortened by; `random`
    // returns a number in [0, 1).
    Reconnector(std::vector<std::chrono::milliseconds> delays, double jitter,
                std::function<double()> random);

    // The tunnel was lost: attempt 1 is due at `now`.
    void start(Clock::time_point now, std::string cause);
    // The running attempt failed: the next one is scheduled after its pause.
    void failed(Clock::time_point now, std::string cause);
    void stop();

    bool active() const { return next_.has_value(); }
    bool due(Clock::time_point now) const { return next_ && now >= *next_; }
    std::optional<Clock::time_point> next() const { return next_; }
    // The number of the attempt that is due or running, from 1.
    std::uint32_t attempt() const { return attempt_; }
    const std::string& cause() const { return cause_; }

  private:
    std::chrono::milliseconds pause(std::uint32_t attempt) const;

    std::vector<std::chrono::milliseconds> delays_;
    double jitter_;
    std::function<double()> random_;
    std::optional<Clock::time_point> next_;
    std::uint32_t attempt_ = 0;
    std::string cause_;
};

}  // namespace corvale::service
