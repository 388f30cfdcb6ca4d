// A tiny scripted child process for the process and supervisor tests. Each argument is a step;
// with no arguments the steps come from VELMO_TEST_HELPER_SCRIPT, separated by ';'.
//   out:TEXT  err:TEXT      a line on stdout / stderr
//   outhex:HEX  errhex:HEX  raw bytes on stdout / stderr
//   errn:N                  N numbered lines "stderr line <i>" on stderr
//   env:NAME                "NAME=value" or "NAME unset" on stdout
//   ids                     "pid=.. ppid=.. pgid=.. sid=.. tty=yes|no" on stdout
//   child, childsid         starts a copy of itself that sleeps a minute (childsid: in a new
//                           session); prints "child=<pid>"
//   fds                     "fds=0,1,2" - the open descriptors
//   closeout                closes stdout
//   sleep:MS  exit:CODE  raise:SIGNAL
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

void run_step(const std::string& step, const char* self) {
    auto colon = step.find(':');
    std::string op = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (op == "out") {
        write_all(1, arg + "\n");
    } else if (op == "err") {
        write_all(2, arg + "\n");
    } else if (op == "outhex") {
        write_all(1, unhex(arg));
    } else if (op == "errhex") {
        write_all(2, unhex(arg));
    } else if (op == "errn") {
        int n = std::atoi(arg.c_str());
        for (int i = 1; i <= n; ++i) write_all(2, "stderr line " + std::to_string(i) + "\n");
    } else if (op == "env") {
        const char* v = std::getenv(arg.c_str());
        write_all(1, v ? arg + "=" + v + "\n" : arg + " unset\n");
    } else if (op == "ids") {
        int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
        if (tty >= 0) ::close(tty);
        write_all(1, "pid=" + std::to_string(::getpid()) + " ppid=" + std::to_string(::getppid()) +
                         " pgid=" + std::to_string(::getpgrp()) + " sid=" + std::to_string(::getsid(0)) +
                         " tty=" + (tty >= 0 ? "yes" : "no") + "\n");
    } else if (op == "child" || op == "childsid") {
        // childsid puts the copy into a session of its own, out of this process group.
        pid_t pid = 0;
        char a0[] = "helper";
        char a1[] = "sleep:60000";
        char* argv[] = {a0, a1, nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (op == "childsid") posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        if (::posix_spawn(&pid, self, nullptr, &attr, argv, environ) == 0) {
            write_all(1, "child=" + std::to_string(pid) + "\n");
        }
        posix_spawnattr_destroy(&attr);
    } else if (op == "fds") {
        std::string list;
        for (int fd = 0; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) list += (list.empty() ? "" : ",") + std::to_string(fd);
        }
        write_all(1, "fds=" + list + "\n");
    } else if (op == "closeout") {
        ::close(1);
    } else if (op == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (op == "exit") {
        ::_exit(std::atoi(arg.c_str()));
    } else if (op == "raise") {
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(std::atoi(arg.c_str()), SIG_DFL);
        ::raise(std::atoi(arg.c_str()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) steps.emplace_back(argv[i]);
    if (steps.empty()) {
        if (const char* script = std::getenv("VELMO_TEST_HELPER_SCRIPT")) {
            std::string s = script;
            size_t start = 0;
            while (start <= s.size()) {
                size_t end = s.find(';', start);
                if (end == std::string::npos) end = s.size();
                if (end > start) steps.push_back(s.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    std::string self = "/proc/self/exe";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self.assign(buf, static_cast<size_t>(n));
    for (const auto& s : steps) run_step(s, self.c_str());
    return 0;
}
