// A watch on one file by its directory (inotify): a file that other programs replace by rename,
// like /etc/resolv.conf, is seen whichever way they write it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <string>

namespace corvale::service {

class FileWatch {
  public:
    FileWatch(boost::asio::any_io_executor executor, const std::string& path);
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool open() const { return fd_.is_open(); }
    const std::string& error() const { return error_; }
    // Waits until the file was written, replaced, created or removed, then until `settle` passed
    // without another change: true then, false once the watch fails or is closed.
    boost::asio::awaitable<bool> changed(std::chrono::milliseconds settle);
    void close();

  private:
    // Reads what is queued; whether an event named the file. False in `ok` on a hard error.
    bool drain(bool& ok);

    boost::asio::posix::stream_descriptor fd_;
    std::string name_;
    std::string error_;
};

}  // namespace corvale::service
