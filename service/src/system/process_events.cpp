/*
 * Reports which processes have started a program, from the kernel's process connector or from
 * repeated scans of a proc directory. ProcessWatch tries the connector once, in its constructor;
 * if that fails, or the socket fails later, next() scans on a timer from then on, as nothing
 * reopens the socket. On the connector path drain() passes each datagram to parse_exec_events()
 * and gathers the pids in a batch. Lost events or a broken socket widen that batch to all
 * processes, so a gap in the events costs a scan and not a missed process. close() ends the
 * sequence, and next() then returns nothing.
 */
#include "service/src/system/process_events.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace asio = boost::asio;

namespace {

// Accepts only names made wholly of digits, which sorts process directories from entries such as
// "self" or "meminfo". "412" builds up as 4, 41, 412; "0" is refused.
std::optional<pid_t> pid_of(std::string_view name) {
    if (name.empty() || name.size() > 10) return std::nullopt;
    pid_t pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return std::nullopt;
    return pid;
}

// One subscription message to the process connector.
bool send_mcast(int fd, proc_cn_mcast_op op) {
    // Three parts back to back: a 16-byte netlink header, the 20-byte connector header and the
    // 4-byte operation, 40 bytes in all, copied to offsets 0, 16 and 36.
    std::array<char, NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(op)> request{};
    nlmsghdr header{};
    header.nlmsg_len = request.size();
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    // Counts only the payload behind cn_msg, whereas nlmsg_len covers the whole request.
    message.len = sizeof op;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(request.data() + NLMSG_HDRLEN + sizeof message, &op, sizeof op);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel) == static_cast<ssize_t>(request.size());
}

}  // namespace

// Pids come out in the order of the events, and one that exec'd twice is listed twice. Messages of
// another kind are skipped without ending the walk.
std::vector<pid_t> parse_exec_events(std::string_view datagram) {
    std::vector<pid_t> pids;
    std::size_t at = 0;
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        // Copied out because the bytes of a string_view need not be aligned for the struct.
        std::memcpy(&header, datagram.data() + at, sizeof header);
        // With a length smaller than its own header or larger than what is left, the next message
        // cannot be located; the pids found so far are kept.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - at) break;
        const std::string_view body =
            datagram.substr(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        at += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_type != NLMSG_DONE || body.size() < sizeof(cn_msg)) continue;
        cn_msg message;
        std::memcpy(&message, body.data(), sizeof message);
        if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) continue;
        const std::string_view data = body.substr(sizeof(cn_msg));
        if (data.size() < message.len || message.len < sizeof(proc_event)) continue;
        proc_event event;
        std::memcpy(&event, data.data(), sizeof event);
        // The same subscription also delivers forks, exits and other events, which are dropped
        // here.
        if (event.what != proc_event::PROC_EVENT_EXEC) continue;
        if (event.event_data.exec.process_tgid > 0)
            pids.push_back(event.event_data.exec.process_tgid);
        if (at >= datagram.size()) break;
    }
    return pids;
}

std::vector<pid_t> list_processes(const std::string& proc_dir) {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(proc_dir.c_str());
    // An unreadable directory gives an empty list, the same as one without processes.
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir)) {
        if (auto pid = pid_of(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

std::optional<ProcessName> read_process_name(const std::string& proc_dir, pid_t pid) {
    const std::string base = proc_dir + "/" + std::to_string(pid);
    std::array<char, 4096> path{};
    // The kernel's threads and zombies have no program behind them.
    ssize_t n = ::readlink((base + "/exe").c_str(), path.data(), path.size());
    // readlink() cuts a long target silently, so a completely filled buffer may hold only part of
    // the path and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
    int fd = ::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto comm = read_all(fd, 64);
    ::close(fd);
    if (!comm) return std::nullopt;
    // The kernel ends it with a line feed; the name itself may hold any other byte.
    std::string_view name = *comm;
    if (name.ends_with('\n')) name.remove_suffix(1);
    // The path is the kernel's own text: for a program file that has since been removed it ends in
    // " (deleted)".
    return ProcessName{std::string(name), std::string(path.data(), static_cast<std::size_t>(n))};
}

std::expected<unique_fd, std::string> open_process_connector() {
    int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (raw < 0) return std::unexpected(process::os_error(errno));
    // Owns the socket from here on, so the early returns below close it, after the error text has
    // been built from errno.
    unique_fd fd(raw);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // nl_groups is a bit mask; CN_IDX_PROC is 1, so the group's number and its bit are the same
    // value.
    local.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return std::unexpected(process::os_error(errno));
    // Joining the group is not enough: the kernel sends process events only once a listener has
    // asked for them. Binding first means that no event after the request is missed.
    if (!send_mcast(fd.get(), PROC_CN_MCAST_LISTEN))
        return std::unexpected(process::os_error(errno));
    return fd;
}

ProcessWatch::ProcessWatch(asio::any_io_executor executor, std::string proc_dir,
                           std::chrono::milliseconds scan_every)
    : socket_(executor), timer_(executor), proc_dir_(std::move(proc_dir)), scan_every_(scan_every) {
    auto fd = open_process_connector();
    if (!fd) {
        refusal_ = fd.error();
        return;
    }
    // release() gives up ownership, otherwise both objects would close the same descriptor.
    socket_.assign(fd->release());
}

ProcessWatch::~ProcessWatch() {
    close();
}

void ProcessWatch::close() {
    // Set before anything is cancelled, so that a next() woken by the cancellation finds it and
    // stops. A second call finds the socket already closed and does nothing more.
    closed_ = true;
    timer_.cancel();
    if (socket_.is_open()) {
        (void)send_mcast(socket_.native_handle(), PROC_CN_MCAST_IGNORE);
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
}

bool ProcessWatch::drain(ProcessBatch& batch) {
    std::array<char, 16384> buffer{};
    for (;;) {
        ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            for (pid_t pid :
                 parse_exec_events(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                batch.pids.push_back(pid);
            continue;
        }
        if (errno == EINTR) continue;
        // Events were lost: whoever started meanwhile is found by looking at everyone.
        if (errno == ENOBUFS) {
            batch.everyone = true;
            continue;
        }
        // An empty queue is the normal end; any other error makes next() give up the connector.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

asio::awaitable<std::optional<ProcessBatch>> ProcessWatch::next() {
    while (!closed_) {
        ProcessBatch batch;
        if (socket_.is_open()) {
            auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            // Comes before the look at ec, since close() also ends the wait with an error and that
            // must not be recorded as a refusal.
            if (closed_) break;
            if (ec || !drain(batch)) {
                // A connector that fails later still leaves the scan.
                refusal_ = ec ? ec.message() : process::os_error(errno);
                boost::system::error_code ignored;
                socket_.close(ignored);
                // Events may have been lost with the socket, so everyone is looked at now and not
                // only after the first scan interval.
                batch.everyone = true;
            }
        } else {
            timer_.expires_after(scan_every_);
            (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (closed_) break;
            batch.everyone = true;
        }
        // Replaces the pids gathered from events, which the full list takes the place of.
        if (batch.everyone) batch.pids = list_processes(proc_dir_);
        // A wakeup that brought only forks or exits leaves the batch empty, and the loop waits
        // again. A full scan is returned even when it found nobody.
        if (!batch.pids.empty() || batch.everyone) co_return batch;
    }
    co_return std::nullopt;
}

}  // namespace corvale::service
