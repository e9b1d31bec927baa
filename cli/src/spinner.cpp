/*
 * Animates one terminal line from a background thread while the owning thread does something slow.
 * The constructor starts that thread only for a terminal; the thread redraws once per period, and
 * the destructor sets stop_, wakes it and joins, so a drawn line is erased before destruction
 * returns. mutex_ guards stop_, and the waits release it so that the destructor can get in.
 */
#include "cli/src/spinner.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace corvale::cli {

namespace {

constexpr std::array<std::string_view, 10> kMarks = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                     "⠴", "⠦", "⠧", "⠇", "⠏"};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a display is not worth failing over
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string spinner_frame(std::size_t tick, std::chrono::steady_clock::duration elapsed,
                          std::string_view label) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::string out(kSpinnerErase);
    out += kMarks[tick % kMarks.size()];
    out += ' ';
    out += label;
    out += ' ';
    out += std::to_string(seconds);
    out += 's';
    return out;
}

Spinner::Spinner(int fd, std::string label, std::chrono::milliseconds period,
                 std::chrono::milliseconds delay)
    : fd_(fd), label_(std::move(label)), period_(period), delay_(delay) {
    if (::isatty(fd_) != 1) return;
    thread_ = std::thread([this] { loop(); });
}

Spinner::~Spinner() {
    // No thread was started when the descriptor is not a terminal.
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Spinner::loop() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    // A stop during the delay returns before anything is written, so there is nothing to erase.
    if (wake_.wait_for(lock, delay_, [this] { return stop_; })) return;
    for (std::size_t tick = 0; !stop_; ++tick) {
        write_all(fd_, spinner_frame(tick, std::chrono::steady_clock::now() - start, label_));
        wake_.wait_for(lock, period_, [this] { return stop_; });
    }
    write_all(fd_, kSpinnerErase);
}

}  // namespace corvale::cli
