#include "sidecar/internal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/utf8.hpp"

namespace velmo::sidecar::internal {

namespace {

// Length of the white-space code point starting at s[i], or 0.
size_t ws_at(std::string_view s, size_t i) {
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
    if (i + 2 >= s.size()) return 0;
    unsigned char c1 = u(i + 1), c2 = u(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

// Length of a white-space code point ending at s[end-1], or 0.
size_t ws_before(std::string_view s, size_t end) {
    for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
        if (end >= len && ws_at(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

size_t unicode_ws_len(std::string_view text, size_t i) { return i < text.size() ? ws_at(text, i) : 0; }

std::string_view trim_unicode_ws(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e) {
        size_t n = ws_at(text, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        size_t n = ws_before(text, e);
        if (n == 0) break;
        e -= n;
    }
    return text.substr(b, e - b);
}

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
        pending.erase(0, start);
    }
    if (!pending.empty()) deliver(pending);
}

void console_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(2, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace velmo::sidecar::internal
