/*
 * Puts text and newline in one buffer, then continues from `off` after a partial write.
 */
#include "util/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmo::util {

void console_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        // EINTR means nothing was written, so the same bytes are retried; another error drops the
        // rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace velmo::util
