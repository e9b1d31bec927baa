// An owned file descriptor, closed on every way out.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvale {

// Keeps a descriptor, or a negative number for none; a move or release leaves -1 behind, so the
// destructor then closes nothing.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        // The exchange empties `other` before reset runs, so a self-move finds -1, closes nothing
        // and gets its descriptor back.
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closing the result is now up to the caller.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace corvale
