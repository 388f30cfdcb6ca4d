/*
 * Runs one request and answer with a TCP port on the loopback address. The socket starts
 * non-blocking so that connecting can be timed with poll, then goes back to blocking calls with
 * time limits. `timeout` bounds the connect and each later wait separately, not their sum. A
 * failure before the request is fully sent gives no value; after that, whatever arrived is the
 * answer, even if empty.
 */
#include "platform/net/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmo::platform::net {

namespace {

// Sole owner of the descriptor, closing it on each return path; a copy would close the same number
// twice.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool connect_within(int fd, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    // Writable only means the attempt has ended; SO_ERROR tells a made connection from a refused
    // one.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
}

}  // namespace

std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                             std::chrono::milliseconds timeout, std::size_t max_bytes) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0 || !connect_within(sock.fd(), port, timeout)) return std::nullopt;
    // Back to blocking with read and write limits; failures to set them are ignored.
    const int flags = ::fcntl(sock.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::size_t sent = 0;
    while (sent < request.size()) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed could raise SIGPIPE, which ends
        // the process by default.
        const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[16384];
    while (answer.size() < max_bytes) {
        // Asks for no more than the limit leaves: with 20000 allowed and 16384 read, the next call
        // takes at most 3616.
        const std::size_t want = std::min(sizeof buf, max_bytes - answer.size());
        const ssize_t n = ::recv(sock.fd(), buf, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed, timed out or failed: keep what arrived
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

}  // namespace velmo::platform::net
