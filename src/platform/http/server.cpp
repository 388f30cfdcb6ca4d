#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// 1 when `fd` is ready (or hung up), 0 on timeout, -1 on error.
int poll_one(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    while (true) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        return 1;
    }
}

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Whether `s` starts with the header name `name` (lower case, colon included), in any case.
bool starts_with_name(const std::string& s, std::string_view name) {
    if (s.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
    return true;
}

constexpr std::string_view kRangeName = "range:";
constexpr std::string_view kClientRangeName = "x-velmo-client-range:";
// What a header the client itself sent as kClientRangeHeader goes on as: a name no route reads.
constexpr std::string_view kRefusedName = "X-Velmo-Client-Range-Refused:";

}  // namespace

// The heads being read, oldest first. One more than the cap makes the oldest give way: its
// connection is shut down, so the slowest peers go and a head that arrives whole is read at once.
struct HeadList {
    struct Head {
        int fd = -1;
        bool listed = false;
    };

    void enter(Head& head, std::size_t cap) {
        std::lock_guard lock(mu);
        if (cap > 0 && heads.size() >= cap) {
            Head* oldest = heads.front();
            heads.pop_front();
            oldest->listed = false;
            ::shutdown(oldest->fd, SHUT_RDWR);
        }
        heads.push_back(&head);
        head.listed = true;
    }
    void leave(Head& head) {
        std::lock_guard lock(mu);
        if (!head.listed) return;
        heads.remove(&head);
        head.listed = false;
    }

    std::mutex mu;
    std::list<Head*> heads;
};

namespace {

// A connection's byte stream. While a request's head is read, lines go on one at a time, up to
// its deadline; with `client_range`, a header line named Range goes on under kClientRangeHeader
// and one the client sent under that name itself goes on under a name no route reads. The body
// passes through untouched.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int sock, int read_ms, int write_ms, bool client_range)
        : sock_(sock), read_ms_(read_ms), write_ms_(write_ms), client_range_(client_range) {}
    ~ConnectionStream() override { end_head(); }

    // Called before each request of the connection, once its first byte is there. `heads`, when
    // set, lists this head until it is read.
    void start_request(std::chrono::milliseconds head_timeout, HeadList* heads, std::size_t max_heads) {
        end_head();
        if (heads != nullptr) {
            head_.fd = sock_;
            heads->enter(head_, max_heads);
            heads_ = heads;
        }
        head_deadline_ = head_timeout.count() > 0 ? Clock::now() + head_timeout : Clock::time_point::max();
        in_head_ = true;
        line_start_ = true;
        end_of_head_ = false;
        line_index_ = 0;
        pending_.clear();
        pending_off_ = 0;
    }

    // Waits up to `timeout_ms` for the next request's first byte; `keep_going` is asked between
    // short waits so that a stopping server is noticed.
    bool wait_next(int timeout_ms, const std::function<bool()>& keep_going) {
        if (buf_off_ < buf_len_) return true;
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (keep_going()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            const int r = poll_one(sock_, POLLIN, static_cast<int>(std::min<long long>(left, 100)));
            if (r < 0) return false;
            if (r > 0) return true;
        }
        return false;
    }

    bool is_readable() const override {
        return buf_off_ < buf_len_ || pending_off_ < pending_.size() || poll_one(sock_, POLLIN, read_ms_) > 0;
    }

    bool is_writable() const override {
        pollfd p{sock_, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, write_ms_);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (!in_head_) return raw_read(ptr, size);
        if (pending_off_ == pending_.size()) {
            const ssize_t r = next_piece();
            if (r <= 0) return r;
        }
        const std::size_t n = std::min(size, pending_.size() - pending_off_);
        std::memcpy(ptr, pending_.data() + pending_off_, n);
        pending_off_ += n;
        if (pending_off_ == pending_.size() && end_of_head_) {
            in_head_ = false;
            end_head();
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        while (true) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, ip, port);
    }
    socket_t socket() const override { return sock_; }

    // Before the socket is closed.
    void release() { end_head(); }

    // Whether a head did not arrive by its deadline: the connection is not kept.
    bool head_expired() const { return head_expired_; }

  private:
    // Takes this head off the list (before the socket is closed, so no other connection that
    // gets its number is shut down in its place).
    void end_head() {
        if (heads_ != nullptr) heads_->leave(head_);
        heads_ = nullptr;
    }

    // How long a read may wait: the silence allowed, and within a head no later than its deadline.
    int wait_ms() const {
        if (!in_head_ || head_deadline_ == Clock::time_point::max()) return read_ms_;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, read_ms_));
    }

    static void describe(const sockaddr_storage& a, std::string& ip, int& port) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    // Reads from the connection through a buffer: -1 on a timeout or an error, 0 at its end.
    ssize_t raw_read(char* ptr, size_t size) {
        if (buf_off_ < buf_len_) {
            const std::size_t n = std::min(size, buf_len_ - buf_off_);
            std::memcpy(ptr, buf_.data() + buf_off_, n);
            buf_off_ += n;
            return static_cast<ssize_t>(n);
        }
        const int wait = wait_ms();
        if (wait <= 0) {
            head_expired_ = true;
            return -1;
        }
        if (poll_one(sock_, POLLIN, wait) <= 0) return -1;
        if (size >= buf_.size()) return recv_some(ptr, size);
        const ssize_t got = recv_some(buf_.data(), buf_.size());
        if (got <= 0) return got;
        buf_off_ = 0;
        buf_len_ = static_cast<std::size_t>(got);
        return raw_read(ptr, size);
    }

    ssize_t recv_some(char* ptr, size_t size) {
        while (true) {
            const ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // Prepares the next piece of the head: the first bytes of a line (up to the length of
    // "Range:"), renamed when they name the Range header, or the next byte inside a line.
    ssize_t next_piece() {
        pending_.clear();
        pending_off_ = 0;
        char c = 0;
        if (!line_start_) {
            const ssize_t r = raw_read(&c, 1);
            if (r <= 0) return r;
            pending_.push_back(c);
            if (c == '\n') {
                line_start_ = true;
                ++line_index_;
            }
            return 1;
        }
        // Enough of the line to tell the two names apart.
        std::string start;
        while (start.size() < kClientRangeName.size()) {
            const ssize_t r = raw_read(&c, 1);
            if (r < 0) return r;
            if (r == 0) break;
            start.push_back(c);
            if (c == '\n') break;
        }
        if (start.empty()) return 0;
        const bool line_done = start.back() == '\n';
        if (line_done && line_index_ > 0 && (start == "\r\n" || start == "\n")) end_of_head_ = true;
        if (client_range_ && line_index_ > 0 && starts_with_name(start, kRangeName))
            pending_ = std::string(kClientRangeHeader) + ":" + start.substr(kRangeName.size());
        else if (client_range_ && line_index_ > 0 && starts_with_name(start, kClientRangeName))
            pending_ = std::string(kRefusedName) + start.substr(kClientRangeName.size());
        else
            pending_ = std::move(start);
        line_start_ = line_done;
        if (line_done) ++line_index_;
        return static_cast<ssize_t>(pending_.size());
    }

    int sock_;
    int read_ms_, write_ms_;
    bool client_range_;
    HeadList* heads_ = nullptr;
    HeadList::Head head_;
    Clock::time_point head_deadline_ = Clock::time_point::max();
    bool head_expired_ = false;
    std::vector<char> buf_ = std::vector<char>(16 * 1024);
    std::size_t buf_off_ = 0, buf_len_ = 0;
    bool in_head_ = true, line_start_ = true, end_of_head_ = false;
    std::size_t line_index_ = 0;
    std::string pending_;
    std::size_t pending_off_ = 0;
};

}  // namespace

Server::Server(ServerLimits limits) : limits_(limits), heads_(std::make_unique<HeadList>()) {
    new_task_queue = [pool = limits.pool] { return new ElasticPool(pool); };
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

Server::~Server() = default;

bool Server::process_and_close_socket(socket_t sock) {
    ConnectionStream strm(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                          to_ms(write_timeout_sec_, write_timeout_usec_), limits_.client_range);
    const auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && serving(); --left) {
        if (!strm.wait_next(static_cast<int>(keep_alive_timeout_sec_ * 1000), serving)) break;
        strm.start_request(limits_.head_timeout, limits_.max_heads > 0 ? heads_.get() : nullptr,
                           limits_.max_heads);
        bool connection_closed = false;
        ret = process_request(strm, left == 1, connection_closed, nullptr);
        if (!ret || connection_closed || strm.head_expired()) break;
    }
    strm.release();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace velmo::platform::http
