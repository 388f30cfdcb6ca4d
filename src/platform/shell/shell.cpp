#include "platform/shell/shell.hpp"
#include "util/thread.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace velmo::platform::shell {

bool is_openable_url(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = url.substr(prefix.size());
        if (rest.size() < 2) return false;
        unsigned char c = static_cast<unsigned char>(rest[0]);
        return std::isalnum(c) || c == '_';
    }
    return false;
}

Status open_url(std::string_view url) {
    if (!is_openable_url(url))
        return err("refusing to open " + std::string(url) + ": not a web, mail or telephone address");
    std::string program = "xdg-open";
    std::string arg(url);
    std::vector<char*> argv{program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return err("could not run xdg-open: " + std::string(std::strerror(rc)));
    // Reap the short-lived opener in the background so it leaves no zombie.
    auto reaper = util::spawn_thread("", [pid] { waitpid(pid, nullptr, 0); });
    if (reaper) reaper->detach();
    return {};
}

}  // namespace velmo::platform::shell
