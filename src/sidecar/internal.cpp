/*
 * Cuts a pipe's byte stream into lines on the calling thread: each chunk is appended to one
 * buffer, complete lines go to the callback in order, and the rest waits for more.
 */
#include "sidecar/internal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/utf8.hpp"

namespace velmo::sidecar::internal {

void read_pipe_lines(int fd, const std::function<void(std::string line)>& on_line) {
    std::string pending;
    char buf[8192];
    auto deliver = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        on_line(util::is_valid_utf8(raw) ? std::string(raw) : util::to_utf8_lossy(raw));
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            deliver(std::string_view(pending).substr(start, nl - start));
        }
        // Keeps the unfinished tail, so "ab" and then "c\n" from two reads arrive once as "abc".
        pending.erase(0, start);
    }
    if (!pending.empty()) deliver(pending);
}

}  // namespace velmo::sidecar::internal
