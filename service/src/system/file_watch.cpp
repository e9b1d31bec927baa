/*
 * Reports when one file has changed and its directory has gone quiet again. It watches the
 * directory through inotify rather than the file, so the watch survives the file being replaced by
 * a rename, or not existing yet. changed() waits for the descriptor, drain() empties it and picks
 * out events for the file's name, and close() ends a pending wait.
 */
#include "service/src/system/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/process.hpp"

namespace corvale::service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

FileWatch::FileWatch(asio::any_io_executor executor, const std::string& path) : fd_(executor) {
    const auto slash = path.rfind('/');
    // "/etc/app.conf" gives "/etc" and "app.conf", "/app.conf" gives "/", and a bare "app.conf"
    // gives ".".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        // fd_ stays unopened on failure, so changed() returns false at once.
        error_ = process::os_error(errno);
        return;
    }
    if (::inotify_add_watch(
            fd, dir.c_str(),
            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB) < 0) {
        error_ = process::os_error(errno);
        ::close(fd);
        return;
    }
    fd_.assign(fd);
}

// Reads until the queue is empty and returns whether any event concerned the file. `ok` turns
// false when the watch can deliver nothing more; both may hold together.
bool FileWatch::drain(bool& ok) {
    ok = true;
    bool ours = false;
    alignas(inotify_event) std::array<char, 4096> buf;
    while (true) {
        ssize_t n = ::read(fd_.native_handle(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) ok = false;
            return ours;
        }
        if (n == 0) return ours;
        // Records vary in length: a 16-byte header, then ev.len bytes of name padded with zeros. A
        // 16-byte name field makes the next record start 32 bytes on. strnlen cuts off the padding
        // before the comparison.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf.data() + at, sizeof ev);
            const char* name = buf.data() + at + sizeof(inotify_event);
            // A lost event may have been ours; the watch itself gone means nothing more comes.
            if (ev.mask & IN_Q_OVERFLOW) ours = true;
            if (ev.mask & IN_IGNORED) ok = false;
            if (ev.len > 0 && name_ == std::string_view(name, ::strnlen(name, ev.len))) ours = true;
            at += sizeof(inotify_event) + ev.len;
        }
    }
}

// True means a change has settled; false means the watch was closed or broke, and calling again
// will not help.
asio::awaitable<bool> FileWatch::changed(std::chrono::milliseconds settle) {
    bool ok = true;
    while (true) {
        if (!fd_.is_open()) co_return false;
        auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
        if (ec || !fd_.is_open()) co_return false;
        if (drain(ok)) break;
        if (!ok) co_return false;
    }
    // Programs write a file in several steps: the change counts once they are done.
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    while (ok && fd_.is_open()) {
        // Any event in the directory, even for another file, restarts the wait. With a settle time
        // of 200 ms and events at 0, 150 and 300 ms, the result comes at 500 ms.
        quiet.expires_after(settle);
        auto result = co_await (fd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable)) ||
                                quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 1) co_return true;
        (void)drain(ok);
    }
    co_return ok;
}

// Closing cancels a wait in progress, which makes changed() return false.
void FileWatch::close() {
    boost::system::error_code ec;
    fd_.close(ec);
}

}  // namespace corvale::service
