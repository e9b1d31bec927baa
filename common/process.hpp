// The one way this code base starts other programs: directly (never through a shell), with a
// fixed argument vector, no inherited descriptors beyond the three standard streams, and the
// signal dispositions reset to their defaults.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvale::process {

// Exit of a child: the status when it exited, else the signal that ended it.
struct ExitStatus {
    bool exited = false;
    int code = -1;
    int signal = 0;
    bool success() const { return exited && code == 0; }
    std::string describe() const;
};

struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool success() const { return status.success(); }
};

enum class RunStage { Start, Write, Wait };
struct RunError {
    RunStage stage;
    std::string message;  // the system's error text
};

struct RunOptions {
    std::optional<std::string_view> input;  // fed to standard input, else /dev/null
    bool capture_out = true;                // else discarded
    bool capture_err = true;                // else discarded

    static RunOptions quiet() { return {std::nullopt, false, false}; }
    static RunOptions stdout_only() { return {std::nullopt, true, false}; }
    static RunOptions stderr_only() { return {std::nullopt, false, true}; }
    static RunOptions feed(std::string_view input) { return {input, false, true}; }
};

// Runs a one-shot tool to completion. A bare name is looked up on PATH.
std::expected<RunResult, RunError> run(const std::string& program,
                                       std::span<const std::string> args,
                                       const RunOptions& options = {});

// Standard stream of a supervised child.
class Stdio {
  public:
    static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
    static Stdio null() { return Stdio(Kind::Null, -1); }
    static Stdio pipe() { return Stdio(Kind::Pipe, -1); }
    // Opens a file for the child now; a file that cannot be opened means discarded.
    static Stdio file(const std::string& path, int open_flags, mode_t mode = 0644);

    Stdio(Stdio&& other) noexcept;
    Stdio& operator=(Stdio&&) = delete;
    ~Stdio();

    enum class Kind { Inherit, Null, Pipe, Fd };
    Kind kind() const { return kind_; }
    int fd() const { return fd_; }

  private:
    Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
    Kind kind_;
    int fd_;
};

struct SpawnOptions {
    // A process group of its own, so that whatever it forks can be ended with it.
    bool own_process_group = false;
};

// A started program. Destroying the handle closes the parent's pipe ends; it does not signal
// or reap the process.
class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }

    void send_signal(int sig) const;
    // To every process of the group it leads (started with its own group).
    void signal_group(int sig) const;
    // Without blocking: nothing while it runs, its exit once it has ended.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Blocks until the process has ended.
    std::expected<ExitStatus, std::string> wait();
    bool reaped() const { return reaped_; }
    void close_pipes();
    // Hands a pipe end over to the caller, who closes it from then on; -1 when there is none.
    int take_stdin() { return std::exchange(in_, -1); }
    int take_stdout() { return std::exchange(out_, -1); }
    int take_stderr() { return std::exchange(err_, -1); }
    // A descriptor that becomes readable when the process ends (pidfd_open), for an event loop
    // to wait on; the system's error text when the kernel has none to give.
    std::expected<int, std::string> exit_descriptor() const;

  private:
    friend std::expected<Child, std::string> spawn(const std::string&, std::span<const std::string>,
                                                   Stdio, Stdio, Stdio, SpawnOptions);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
};

// Starts a long-running program (path or bare name looked up on PATH).
std::expected<Child, std::string> spawn(const std::string& program,
                                        std::span<const std::string> args, Stdio in, Stdio out,
                                        Stdio err, SpawnOptions options = {});

// One write(2) to a pipe with SIGPIPE held off for this thread: a reader that went away gives
// EPIPE here, never a signal. The count written, or the errno value.
std::expected<std::size_t, int> write_some(int fd, std::string_view data);

// Text of an errno value.
std::string os_error(int err);

// True when `path`, not following a final symbolic link, is a regular file.
bool is_regular_file_no_follow(const std::string& path);

}  // namespace corvale::process
