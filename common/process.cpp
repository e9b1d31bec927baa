/*
 * Starts programs through posix_spawn, in two ways. run takes a one-shot tool from start to exit:
 * it builds the pipes, feeds input and collects output in a poll loop, then reaps the process.
 * spawn returns at once with a Child that owns the parent's pipe ends and leaves waiting and
 * signalling to its holder. Both describe the child's streams to a SpawnSetup first and call start
 * last. Child remembers that it has reaped its process, so the pid is not signalled or waited for
 * again.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/unique_fd.hpp"

extern char** environ;

namespace corvale::process {

namespace {

struct Pipe {
    unique_fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    // Close-on-exec is set in the call that creates the pipe, so a program started meanwhile by
    // another thread cannot inherit an end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    Pipe p;
    p.read = unique_fd(fds[0]);
    p.write = unique_fd(fds[1]);
    return p;
}

// Reads the raw value from waitpid: on Linux 256 means exited with code 1, and 9 means ended by
// signal 9. In the second case code stays -1.
ExitStatus decode_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// Child-side set-up shared by run and spawn: the given descriptors become 0, 1 and 2, every
// other descriptor is closed, and signals behave as in a fresh process.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
        // Blocked and ignored signals both survive exec, so the child gets an empty mask and
        // default dispositions. SIGKILL and SIGSTOP are left out because their dispositions cannot
        // be changed.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Group 0 makes the child's own pid its group id, which Child::signal_group relies on. Setting
    // flags replaces the earlier ones, so the two signal flags are named again.
    void own_process_group() {
        ::posix_spawnattr_setpgroup(&attr_, 0);
        ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    // Actions run in the child in the order they were added. A dup_to must therefore come before
    // start, which closes the source descriptors from 3 upwards.
    void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
    void null_to(int target) {
        ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                           target == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    // Returns the pid or an errno value.
    std::expected<pid_t, int> start(const std::string& program, std::span<const std::string> args) {
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        // Holds the program, the arguments and a closing null, hence the two extra slots. The
        // pointers borrow from program and args, which outlive the call.
        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // A name without a slash is searched for on PATH; one with a slash is used as it stands.
        // The result is the error number itself, not -1 with errno.
        int rc =
            program.find('/') == std::string::npos
                ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
        if (rc != 0) return std::unexpected(rc);
        return pid;
    }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Blocks SIGPIPE for this thread while it writes to a pipe, and swallows one raised meanwhile.
class SigpipeBlock {
  public:
    explicit SigpipeBlock(bool active) : active_(active) {
        if (!active_) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before must stay pending, so the destructor needs to tell it
        // from one raised by our own write.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        if (!active_) return;
        sigset_t pending;
        sigpending(&pending);
        // The signal has to be taken before the old mask returns, since unblocking would deliver
        // it. The zero timeout keeps sigtimedwait from waiting.
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            timespec zero{0, 0};
            sigtimedwait(&set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    bool active_;
    bool was_pending_ = false;
    sigset_t old_{};
};

// Success reaps the child, after which its pid may be reused, so it must not be waited for again.
std::expected<ExitStatus, std::string> wait_blocking(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return decode_wait_status(status);
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
}

}  // namespace

std::string ExitStatus::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    return "signal: " + std::to_string(signal) + " (" + std::string(::strsignal(signal)) + ")";
}

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A non-zero exit is not an error here: it comes back in RunResult. RunError stands for a failed
// start, a failed write of the input or a failed wait.
std::expected<RunResult, RunError> run(const std::string& program,
                                       std::span<const std::string> args,
                                       const RunOptions& options) {
    SpawnSetup setup;
    Pipe in, out, err;
    auto fail_start = [](std::string m) {
        return std::unexpected(RunError{RunStage::Start, std::move(m)});
    };
    if (options.input) {
        auto p = make_pipe();
        if (!p) return fail_start(p.error());
        in = std::move(*p);
        setup.dup_to(in.read.get(), 0);
    } else {
        setup.null_to(0);
    }
    if (options.capture_out) {
        auto p = make_pipe();
        if (!p) return fail_start(p.error());
        out = std::move(*p);
        setup.dup_to(out.write.get(), 1);
    } else {
        setup.null_to(1);
    }
    if (options.capture_err) {
        auto p = make_pipe();
        if (!p) return fail_start(p.error());
        err = std::move(*p);
        setup.dup_to(err.write.get(), 2);
    } else {
        setup.null_to(2);
    }

    auto pid = setup.start(program, args);
    if (!pid) return fail_start(os_error(pid.error()));
    // The child has its own copies now. If the parent kept the write ends, reading the outputs
    // would never reach end of file; if it kept the read end, a vanished reader would not give
    // EPIPE.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    RunResult result;
    std::optional<RunError> write_error;
    std::string_view pending = options.input.value_or(std::string_view{});
    // Empty input still gets a pipe, closed at once so that the child reads end of file. In the
    // loop a zero-byte write would return 0 and count as a failure.
    if (options.input && pending.empty()) in.write.reset();

    // A tool that exits without reading its input must give us EPIPE, not kill us with SIGPIPE.
    SigpipeBlock sigpipe_block(options.input.has_value());

    // Feed standard input and drain both outputs together so no pipe can fill up and stall.
    char buf[8192];
    // With no input and nothing captured the loop is skipped. An output ends when all holders of
    // its write end have closed it, including processes the tool has forked.
    while (in.write.get() >= 0 || out.read.get() >= 0 || err.read.get() >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in.write.get() >= 0) {
            idx_in = n;
            fds[n++] = {in.write.get(), POLLOUT, 0};
        }
        if (out.read.get() >= 0) {
            idx_out = n;
            fds[n++] = {out.read.get(), POLLIN, 0};
        }
        if (err.read.get() >= 0) {
            idx_err = n;
            fds[n++] = {err.read.get(), POLLIN, 0};
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            // No return yet, because the child still has to be reaped.
            write_error = RunError{RunStage::Wait, os_error(errno)};
            break;
        }
        // Events other than POLLOUT count too: when the reader has gone poll reports POLLERR, and
        // the write then fetches the actual error.
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = ::write(in.write.get(), pending.data(), pending.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // Giving up on the input does not stop the draining; the remaining output is read
                // and the process reaped before this error is returned.
                write_error =
                    RunError{RunStage::Write, w == 0 ? "write made no progress" : os_error(errno)};
                in.write.reset();
            } else {
                pending.remove_prefix(static_cast<std::size_t>(w));
                if (pending.empty()) in.write.reset();
            }
        }
        // Takes at most one buffer per round. A hang-up without POLLIN also leads to a read, which
        // returns 0 at end of file. A read error closes the pipe in the same way.
        auto drain = [&](int idx, unique_fd& fd, std::string& sink) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) return;
            if (r <= 0) {
                fd.reset();
                return;
            }
            sink.append(buf, static_cast<std::size_t>(r));
        };
        drain(idx_out, out.read, result.out);
        drain(idx_err, err.read, result.err);
    }
    // Needed after a poll failure: a child blocked on a pipe nobody serves could otherwise keep
    // the wait below from ending.
    in.write.reset();
    out.read.reset();
    err.read.reset();

    auto status = wait_blocking(*pid);
    // A write failure takes precedence even when the tool exited with 0, since the input did not
    // get through whole. A failed wait comes next, a failed poll last.
    if (write_error && write_error->stage == RunStage::Write) return std::unexpected(*write_error);
    if (!status) return std::unexpected(RunError{RunStage::Wait, status.error()});
    if (write_error) return std::unexpected(*write_error);
    result.status = *status;
    return result;
}

Stdio Stdio::file(const std::string& path, int open_flags, mode_t mode) {
    int fd = ::open(path.c_str(), open_flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return Stdio(Kind::Null, -1);
    // A file left from an earlier run keeps its old mode otherwise.
    if (open_flags & O_CREAT) (void)::fchmod(fd, mode);
    return Stdio(Kind::Fd, fd);
}

// The source gives up its descriptor, so it is closed once.
Stdio::Stdio(Stdio&& other) noexcept : kind_(other.kind_), fd_(std::exchange(other.fd_, -1)) {}

Stdio::~Stdio() {
    if (fd_ >= 0) ::close(fd_);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

// The process held so far loses its pipes but is neither signalled nor reaped.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        err_ = std::exchange(other.err_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    close_pipes();
}

void Child::close_pipes() {
    for (int* fd : {&in_, &out_, &err_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void Child::send_signal(int sig) const {
    // A reaped pid may already belong to someone else.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Child::signal_group(int sig) const {
    // Until the leader is reaped its pid, and so the group's id, cannot be reused.
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

// An exit can be collected from the kernel once, so it is stored and repeated on later calls,
// including those to wait. An empty optional means still running.
std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::unexpected(std::string("no process"));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == 0) return std::optional<ExitStatus>{};
        if (r == pid_) {
            reaped_ = true;
            status_ = decode_wait_status(status);
            return status_;
        }
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
}

std::expected<ExitStatus, std::string> Child::wait() {
    if (reaped_ && status_) return *status_;
    if (pid_ <= 0) return std::unexpected(std::string("no process"));
    auto s = wait_blocking(pid_);
    if (s) {
        reaped_ = true;
        status_ = *s;
    }
    return s;
}

std::expected<Child, std::string> spawn(const std::string& program,
                                        std::span<const std::string> args, Stdio in, Stdio out,
                                        Stdio err, SpawnOptions options) {
    SpawnSetup setup;
    if (options.own_process_group) setup.own_process_group();
    // Until start succeeds the pipes belong to the local array, which closes them on an early
    // return.
    Child child;
    Pipe pipes[3];
    Stdio* streams[3] = {&in, &out, &err};
    for (int target = 0; target < 3; ++target) {
        Stdio& s = *streams[target];
        switch (s.kind()) {
            case Stdio::Kind::Inherit:
                break;
            case Stdio::Kind::Null:
                setup.null_to(target);
                break;
            case Stdio::Kind::Fd:
                setup.dup_to(s.fd(), target);
                break;
            case Stdio::Kind::Pipe: {
                auto p = make_pipe();
                if (!p) return std::unexpected(p.error());
                pipes[target] = std::move(*p);
                setup.dup_to(target == 0 ? pipes[target].read.get() : pipes[target].write.get(),
                             target);
                break;
            }
        }
    }
    auto pid = setup.start(program, args);
    if (!pid) return std::unexpected(os_error(pid.error()));
    child.pid_ = *pid;
    // The Child takes over the parent's ends; the child's ends stay in pipes and close on return,
    // without which an output read here would never reach end of file.
    if (in.kind() == Stdio::Kind::Pipe) child.in_ = pipes[0].write.release();
    if (out.kind() == Stdio::Kind::Pipe) child.out_ = pipes[1].read.release();
    if (err.kind() == Stdio::Kind::Pipe) child.err_ = pipes[2].read.release();
    return child;
}

// Works for a process that has ended but is not reaped; after reaping, the pid could name another
// one. The caller closes the descriptor and still has to call wait or try_wait for the exit.
std::expected<int, std::string> Child::exit_descriptor() const {
    if (pid_ <= 0 || reaped_) return std::unexpected(std::string("no process"));
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

std::expected<std::size_t, int> write_some(int fd, std::string_view data) {
    SigpipeBlock block(true);
    for (;;) {
        // May write less than data, so the caller continues from the returned count. errno is
        // copied into the result before the guard's destructor makes further system calls.
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w >= 0) return static_cast<std::size_t>(w);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

bool is_regular_file_no_follow(const std::string& path) {
    struct stat st{};
    // lstat looks at the link itself, so a link to a regular file gives false, as does a missing
    // path.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace corvale::process
