// Small coordination tools over Asio for the daemon's single-threaded event loop.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace corvale::service {

namespace asio = boost::asio;

// Sleeps on the event loop; a cancelled sleep ends the awaiting coroutine.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A mutex that waits without blocking the event loop. Waiters are served in arrival order.
class AsyncMutex {
  public:
    class Guard {
      public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

      private:
        AsyncMutex* m_;
    };

    asio::awaitable<Guard> lock() {
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        waiters_.push_back(timer);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // Woken by unlock (which handed the lock to us) or cancelled (we never got it).
        if (handed_.get() == timer.get()) {
            handed_.reset();
            co_return Guard(this);
        }
        std::erase(waiters_, timer);
        asio::detail::throw_error(ec ? ec : asio::error::operation_aborted, "lock");
        co_return Guard(nullptr);
    }

    bool locked() const { return locked_; }

  private:
    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        handed_ = waiters_.front();
        waiters_.pop_front();
        handed_->cancel();
    }

    bool locked_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
    std::shared_ptr<asio::steady_timer> handed_;
};

// A boolean that can be awaited for changes (the daemon's shutdown request).
class WatchFlag {
  public:
    explicit WatchFlag(asio::any_io_executor ex)
        : timer_(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())) {}

    bool value() const { return value_; }
    void set(bool v) {
        value_ = v;
        ++version_;
        timer_->cancel();
        for (auto& [id, fn] : observers_) fn();
    }

    // Calls `fn` on every change while the returned handle lives; cheaper than racing a wait
    // against every read.
    class Subscription {
      public:
        Subscription(WatchFlag* flag, std::uint64_t id) : flag_(flag), id_(id) {}
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() {
            std::erase_if(flag_->observers_, [this](const auto& o) { return o.first == id_; });
        }

      private:
        WatchFlag* flag_;
        std::uint64_t id_;
    };
    Subscription subscribe(std::function<void()> fn) {
        observers_.emplace_back(++next_id_, std::move(fn));
        return Subscription(this, next_id_);
    }
    std::uint64_t version() const { return version_; }

    // Completes once the value was set after `seen` (the version the caller last looked at).
    asio::awaitable<void> changed_since(std::uint64_t seen) {
        while (version_ == seen) {
            auto timer = timer_;
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

  private:
    std::shared_ptr<asio::steady_timer> timer_;
    bool value_ = false;
    std::uint64_t version_ = 0;
    std::uint64_t next_id_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> observers_;
};

}  // namespace corvale::service
