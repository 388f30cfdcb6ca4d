// Child processes on Linux: spawn with an explicit environment and piped output, in a session of
// their own (new process group, no controlling terminal), tracked through a pidfd so that a signal
// or a wait can never reach a process that merely reused the number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velmo::platform::process {

// An owned file descriptor (-1 when empty); closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// How a process ended: an exit code, or the signal that killed it.
struct ExitStatus {
    bool signaled = false;
    int code = 0;    // exit code when !signaled
    int signal = 0;  // signal number when signaled
    bool operator==(const ExitStatus&) const = default;
};

// "exit code 1" or "signal 11 (SIGSEGV)". Exit codes use `exit_code_text`.
std::string exit_status_text(const ExitStatus& status);

// The text of a 32-bit exit code: "exit code 0"; a code with its highest bit set reads
// "exit code 3221225473 (0xC0000001)", and a known status code adds its name:
// "exit code 3221225477 (0xC0000005 STATUS_ACCESS_VIOLATION)".
std::string exit_code_text(std::uint32_t code);

// "SIGSEGV" for 11; "SIG<n>" when the number has no name.
std::string signal_name(int signal);

// An operating-system error: the errno value and its message.
struct OsError {
    int code = 0;
    std::string message;
};

// The kind of an OS error: "NotFound", "PermissionDenied", or "Uncategorized".
std::string error_class(int errno_value);

struct SpawnOptions {
    std::filesystem::path program;     // run directly (no shell, no PATH search: see find_program)
    std::vector<std::string> args;     // arguments after argv[0]
    std::optional<std::string> argv0;  // argv[0] when it should not be the program's path
    // Variables set on top of the inherited environment, in this order; a name already present
    // is replaced (its old entry removed, the new one appended in this position).
    std::vector<std::pair<std::string, std::string>> env;
    // Variables removed from the inherited environment (an unset name is no error).
    std::vector<std::string> env_remove;
    bool pipe_stdin = false;  // true: standard input is a pipe (take_stdin), else it is inherited
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    // When set (and stderr is not piped), standard error goes to this file, created or truncated;
    // "/dev/null" drops it.
    std::optional<std::filesystem::path> stderr_file;
    bool new_session = true;  // false: stays in this process's session and process group
};

// The environment the child gets: `base` (NAME=value entries) with `overrides` applied.
std::vector<std::string> build_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides);

// This process's environment as NAME=value entries.
std::vector<std::string> current_environment();

// One spawned child. Shared by whoever needs it (the supervisor, a stop request); the pid number
// is only meaningful while `reaped()` is false, and every signal goes through the pidfd.
class ChildProcess {
  public:
    ChildProcess(int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err, UniqueFd in = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // The read ends of the output pipes and the write end of the input pipe; empty when not piped
    // or already taken.
    UniqueFd take_stdout();
    UniqueFd take_stderr();
    UniqueFd take_stdin();

    // Whether the child has ended, without waiting and without reaping it: its status once it
    // has ended, none while it runs. An error of the question answers none.
    std::optional<ExitStatus> try_wait();

    // Blocks until the child ends, then reaps it. Later calls answer the same status.
    Result<ExitStatus, OsError> wait();

    bool reaped() const;

    // Sends `signal` to the child through its pidfd; false when it has already been reaped or
    // the signal could not be sent.
    bool send_signal(int signal);

    // Runs `fn(pid)` while the child is guaranteed not to be reaped, or does nothing and answers
    // false when it already was. Used to signal its process group safely.
    template <class F>
    bool while_unreaped(F&& fn) {
        std::lock_guard lock(mutex_);
        if (reaped_) return false;
        fn(pid_);
        return true;
    }

  private:
    const int pid_;
    UniqueFd pidfd_;
    mutable std::mutex mutex_;  // guards reaped_, status_, the pipe ends
    bool reaped_ = false;
    ExitStatus status_{};
    UniqueFd out_, err_, in_;
};

// The full path of `name` found on PATH (a name holding a slash is taken as it is), when it names
// an executable file.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Spawns `options.program` (output not piped) and reaps it in the background when it ends, for a
// short-lived helper nobody waits for.
Status spawn_detached(SpawnOptions options);

// Spawns `options.program` in a new session (its own process group, no controlling terminal),
// with all signal dispositions reset and no descriptors inherited besides 0, 1 and 2. Standard
// input stays this process's. Fails with the OS error of the exec or of the setup.
Result<std::shared_ptr<ChildProcess>, OsError> spawn(const SpawnOptions& options);

// The running executable's full path (without the " (deleted)" the kernel adds once the file was
// replaced on disk).
Result<std::filesystem::path> current_executable_path();

int current_process_id();

}  // namespace velmo::platform::process
