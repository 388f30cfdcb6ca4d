/*
 * Starts child processes and tracks each one until it is reaped. spawn sets up pipes, signal state
 * and environment, runs posix_spawn, and wraps the pid, a pidfd and the parent's pipe ends in a
 * shared ChildProcess. There, one mutex orders reaping against signalling: until wait() reaps the
 * child, its number stays reserved. The rest turns exit states and errors into text, builds
 * environments and finds executables.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
extern "C" {
#include <sys/pidfd.h>  // declares its functions without C linkage
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/thread.hpp"
#include "util/utf8.hpp"
#include "util/wire_texts.hpp"

extern char** environ;

namespace velmo::platform::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // The source gives up its descriptor before the old one is closed here, so each descriptor has
    // one owner that closes it.
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

OsError os_error(int code, const char* what) {
    return OsError{code, fmt::format("{}: {}", what, std::strerror(code))};
}

std::optional<ExitStatus> status_from(const siginfo_t& info) {
    // waitid with WNOHANG also succeeds when nothing has ended; si_pid then remains 0.
    if (info.si_pid == 0) return std::nullopt;
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        // si_status holds either an exit code or a signal number; si_code tells which.
        s.code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        s.signaled = true;
        s.signal = info.si_status;
    } else {
        return std::nullopt;  // stopped or continued: still alive
    }
    return s;
}

std::string env_name(const std::string& entry) {
    auto eq = entry.find('=');
    // An entry without '=' counts as a name in full, so it can still be replaced or removed.
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
    for (const auto& s : wire::kExitStatusNames) {
        if (s.code == code) return fmt::format("exit code {} (0x{:08X} {})", code, code, s.name);
    }
    if (code & 0x80000000u) return fmt::format("exit code {} (0x{:08X})", code, code);
    return fmt::format("exit code {}", code);
}

std::string signal_name(int signal) {
    // sigabbrev_np answers the name without its prefix, "SEGV" for 11, and null for an unknown
    // number.
    const char* abbrev = ::sigabbrev_np(signal);
    if (abbrev == nullptr) return fmt::format("SIG{}", signal);
    return std::string("SIG") + abbrev;
}

std::string exit_status_text(const ExitStatus& status) {
    if (status.signaled) return fmt::format("signal {} ({})", status.signal, signal_name(status.signal));
    return exit_code_text(static_cast<std::uint32_t>(status.code));
}

std::string error_class(int e) {
    switch (e) {
        case ENOENT:
        // ENOTDIR means that part of the path is not a directory, so the target cannot exist there
        // either.
        case ENOTDIR:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        default:
            return "Uncategorized";
    }
}

std::vector<std::string> build_environment(
    const std::vector<std::string>& base, const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out = base;
    for (const auto& [name, value] : overrides) {
        // Removes every old entry of the name before appending, so no duplicate is left and the
        // last override of a name wins. A=1, B=2 with A=3 on top becomes B=2, A=3.
        std::erase_if(out, [&](const std::string& e) { return env_name(e) == name; });
        out.push_back(name + "=" + value);
    }
    return out;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

ChildProcess::ChildProcess(int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err, UniqueFd in)
    : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)), in_(std::move(in)) {}

UniqueFd ChildProcess::take_stdout() {
    std::lock_guard lock(mutex_);
    // Moving out leaves -1 behind, so the caller becomes the owner and a second take gets an empty
    // descriptor.
    return std::move(out_);
}

UniqueFd ChildProcess::take_stderr() {
    std::lock_guard lock(mutex_);
    return std::move(err_);
}

UniqueFd ChildProcess::take_stdin() {
    std::lock_guard lock(mutex_);
    return std::move(in_);
}

bool ChildProcess::reaped() const {
    std::lock_guard lock(mutex_);
    return reaped_;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    std::lock_guard lock(mutex_);
    // Once reaped, the child can no longer be asked about, so the stored status answers.
    if (reaped_) return status_;
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable: its pid stays reserved, and wait() can still
    // collect the status. WNOHANG makes the call return at once while the child runs.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::nullopt;
    }
    return status_from(info);
}

Result<ExitStatus, OsError> ChildProcess::wait() {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return status_;
    }
    // Wait for the exit without holding the lock, so that signals can still be sent meanwhile.
    pollfd p{pidfd_.get(), POLLIN, 0};
    // A pidfd becomes readable when its process ends, and polling does not reap. An interrupting
    // signal only restarts the wait.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return err(os_error(errno, "waiting for child"));
    }
    std::lock_guard lock(mutex_);
    // Several threads may wake from the poll together. The first to get the lock reaps; the others
    // find its result here.
    if (reaped_) return status_;
    siginfo_t info{};
    int rc;
    do {
        // The child has already ended, so this call collects it without a long block while the
        // lock is held.
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    // Either way the number is no longer ours to use.
    reaped_ = true;
    if (rc != 0) return err(os_error(errno, "reaping child"));
    auto s = status_from(info);
    status_ = s.value_or(ExitStatus{});
    return status_;
}

bool ChildProcess::send_signal(int signal) {
    std::lock_guard lock(mutex_);
    // The check and the signal happen under one lock, so wait() cannot reap the child between
    // them.
    if (reaped_) return false;
    return ::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) == 0;
}

Result<std::shared_ptr<ChildProcess>, OsError> spawn(const SpawnOptions& options) {
    int outp[2] = {-1, -1};
    int errp[2] = {-1, -1};
    int inp[2] = {-1, -1};
    // Unused or already closed ends are -1 and skipped, so this can run at any stage of the setup.
    auto close_all = [&] {
        for (int fd : {outp[0], outp[1], errp[0], errp[1], inp[0], inp[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    // O_CLOEXEC keeps these ends out of other programs started at the same time; the copies made
    // by dup2 for this child do not carry the flag.
    if (options.pipe_stdin && ::pipe2(inp, O_CLOEXEC) != 0)
        return err(os_error(errno, "creating stdin pipe"));
    if (options.pipe_stdout && ::pipe2(outp, O_CLOEXEC) != 0) {
        // errno is saved first because the close calls may overwrite it.
        int e = errno;
        close_all();
        return err(os_error(e, "creating stdout pipe"));
    }
    if (options.pipe_stderr && ::pipe2(errp, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return err(os_error(e, "creating stderr pipe"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, inp[0], 0);
    if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, outp[1], 1);
    if (options.pipe_stderr)
        posix_spawn_file_actions_adddup2(&actions, errp[1], 2);
    else if (options.stderr_file)
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added. This one must come last: earlier, it would
    // close the pipe ends before they are copied to 0, 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec. Without these two flags the child could start
    // with, for example, SIGTERM blocked as it is in the calling thread.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigfillset(&defaults);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so both are taken out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    // argv and envp only borrow pointers, so this string, `options` and `env` must stay alive and
    // unchanged until posix_spawn returns.
    const std::string program = options.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.argv0 ? options.argv0->c_str() : program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env = build_environment(current_environment(), options.env);
    // Removal comes after the overrides, so a name that is both set and removed is absent in the
    // child.
    for (const auto& name : options.env_remove)
        std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies of these ends. If this process kept the write ends, its reads
    // would never see end of file. Setting -1 prevents a second close by close_all.
    for (int* fd : {&outp[1], &errp[1], &inp[0]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // posix_spawn returns its error code instead of setting errno, and this includes a failed
    // exec.
    if (rc != 0) {
        close_all();
        return err(OsError{rc, std::strerror(rc)});
    }
    // The child is not reaped yet, so its number cannot have been reused.
    int pidfd = ::pidfd_open(pid, 0);
    // A child without a pidfd could not be tracked, so it is killed and reaped at once, leaving
    // neither a stray process nor a zombie.
    if (pidfd < 0) {
        int e = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        close_all();
        return err(os_error(e, "pidfd_open"));
    }
    // The new object takes over the pidfd and the parent's pipe ends; ends that were not piped are
    // passed as -1 and stay empty.
    return std::make_shared<ChildProcess>(pid, UniqueFd(pidfd), UniqueFd(outp[0]), UniqueFd(errp[0]),
                                          UniqueFd(inp[1]));
}

Result<std::filesystem::path> current_executable_path() {
    std::vector<char> buf(512);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return err(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
        // A result that fills the buffer may be cut off, so the read is repeated with twice the
        // space, starting from 512 bytes.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string s(buf.data(), static_cast<std::size_t>(n));
            constexpr std::string_view kDeleted = " (deleted)";
            if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
            return std::filesystem::path(s);
        }
        if (buf.size() > (1u << 20)) return err(std::string("cannot read /proc/self/exe: path too long"));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    auto runnable = [](const std::filesystem::path& p) {
        std::error_code ec;
        // The file type is checked as well because directories also pass X_OK. The error_code
        // overload turns a missing path into false instead of an exception.
        return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        return runnable(p) ? std::optional(p) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // The fallback list applies only when PATH is unset; a PATH set to nothing finds no program.
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // Empty elements are skipped and do not stand for the current directory: "/a::/b" searches
        // just /a and /b.
        if (!dir.empty()) {
            std::filesystem::path p = std::filesystem::path(dir) / name;
            if (runnable(p)) return p;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Status spawn_detached(SpawnOptions options) {
    // Nobody would read these pipes, and a child writing to an unread pipe blocks once it is full.
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto child = spawn(options);
    if (!child) return err(child.error().message);
    std::shared_ptr<ChildProcess> c = child.value();
    // The lambda holds its own shared pointer, so the child object outlives this function until
    // the wait has finished.
    auto reaper = util::spawn_thread("", [c] { (void)c->wait(); });
    if (reaper) {
        reaper->detach();
    } else {
        (void)c->wait();  // no thread to wait in: wait here rather than leave a zombie
    }
    return {};
}

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace velmo::platform::process
