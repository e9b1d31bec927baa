// A one-line progress display for long waits on a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvale::cli {

// One redraw: back to the line start, clear it, then mark, label and whole seconds elapsed.
std::string spinner_frame(std::size_t tick, std::chrono::steady_clock::duration elapsed,
                          std::string_view label);
// What erases the line again.
inline constexpr std::string_view kSpinnerErase = "\r\x1b[2K";

// Redraws its line on `fd` until destroyed, then erases it. Does nothing at all when `fd` is not
// a terminal, so pipes, files and scripts see exactly the output they always did. With a delay,
// a wait that ends sooner shows nothing either.
class Spinner {
  public:
    Spinner(int fd, std::string label,
            std::chrono::milliseconds period = std::chrono::milliseconds(100),
            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

  private:
    void loop();

    int fd_;
    std::string label_;
    std::chrono::milliseconds period_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace corvale::cli
