/*
 * Uses the bind of an abstract unix socket as the test for being first: the launch that binds gets
 * a lock object, and one that meets EADDRINUSE connects to the holder instead. A handover is one
 * JSON object ended by a newline, answered with "ok" or "bad". Both ends compare the peer's user
 * id with their own before any data is exchanged. Connections are answered only once serve has
 * started its thread. That thread and release share the descriptor under a mutex, and a pipe wakes
 * the thread from its poll.
 */
#include "platform/single_instance/single_instance.hpp"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/thread.hpp"

namespace velmo::platform::single_instance {

namespace {

constexpr std::size_t kMaxMessage = 1u << 20;

// The returned length counts only the bytes in use, because trailing NULs would be part of an
// abstract name. On Linux a 10-byte key gives 2 + 1 + 10 = 13. Longer keys are cut to two bytes
// less than sun_path holds, so the copy stays in bounds.
sockaddr_un abstract_address(const std::string& key, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file on disk.
    std::string name = key.substr(0, sizeof(addr.sun_path) - 2);
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return addr;
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that
        // would end the process. A short send advances the offset and the loop sends the rest.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The user id of the process at the other end of a unix socket; none when the kernel cannot say.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

bool peer_is_this_user(int fd) {
    const auto uid = peer_uid(fd);
    return uid && *uid == ::getuid();
}

class SocketLock final : public InstanceLock {
  public:
    explicit SocketLock(int fd) : fd_(fd) {
        // Without a pipe both ends are -1, and the loop then relies on its poll timeout to notice
        // a release.
        if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    }
    ~SocketLock() override {
        // The order matters: release makes the loop return, the join waits for that, and only then
        // are the pipe ends closed, since the thread may poll them until it ends.
        release();
        if (thread_.joinable()) thread_.join();
        for (int f : wake_)
            if (f >= 0) ::close(f);
    }

    void serve(std::function<void(Handover)> on_handover) override {
        auto t = util::spawn_thread("velmo-instance", [this, cb = std::move(on_handover)] { loop(cb); });
        if (t) thread_ = std::move(*t);
    }

    void release() override {
        std::lock_guard<std::mutex> lock(m_);
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    }

  private:
    void loop(const std::function<void(Handover)>& cb) {
        for (;;) {
            int fd;
            {
                std::lock_guard<std::mutex> lock(m_);
                fd = fd_;
            }
            if (fd < 0) return;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // When there is no pipe only the first entry is polled, and the second keeps its
            // initial revents of 0. The 1000 ms timeout leads back to the top, where the
            // descriptor is read again.
            int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, 1000);
            if (r < 0 && errno != EINTR) return;
            if (r <= 0) continue;
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Only a launch of this user may hand us its arguments and working folder.
            if (!peer_is_this_user(c)) {
                ::close(c);
                continue;
            }
            // Limits each recv to 2 seconds, so a client that connects and stays silent cannot
            // hold up the thread for good.
            timeval tv{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string msg;
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                msg.append(buf, static_cast<size_t>(n));
                if (msg.size() > kMaxMessage) break;
                // The sender's compact JSON escapes newlines inside strings, so a raw newline at
                // the end of the received bytes marks a complete message.
                if (!msg.empty() && msg.back() == '\n') break;
            }
            // With exceptions turned off, malformed or cut-off text gives a discarded value that
            // is not an object, so it takes the "bad" path.
            auto j = nlohmann::json::parse(msg, nullptr, false);
            Handover h;
            bool ok = false;
            if (j.is_object() && j.contains("args") && j["args"].is_array()) {
                ok = true;
                for (auto& a : j["args"])
                    if (a.is_string()) h.args.push_back(a.get<std::string>());
                if (j.contains("cwd") && j["cwd"].is_string()) h.working_folder = j["cwd"].get<std::string>();
            }
            (void)write_all(c, ok ? "ok\n" : "bad\n");
            ::close(c);
            // Runs after the reply and the close, so the other launch need not wait for the
            // callback. Further connections queue until it returns.
            if (ok && cb) cb(std::move(h));
        }
    }

    std::mutex m_;
    int fd_;
    int wake_[2] = {-1, -1};
    util::Thread thread_;
};

// Taken requires the holder's "ok". NotTaken covers failures that acquire retries, and
// ForeignHolder makes it give up at once.
enum class HandOver { Taken, NotTaken, ForeignHolder };

// Connects to the holder and hands over, unless the holder is a process of another user: it is
// handed nothing then.
HandOver hand_over(const sockaddr_un& addr, socklen_t len, const Handover& handover, uid_t& holder) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return HandOver::NotTaken;
    bool ok = false;
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        const auto uid = peer_uid(c);
        if (!uid || *uid != ::getuid()) {
            holder = uid.value_or(static_cast<uid_t>(-1));
            ::close(c);
            return HandOver::ForeignHolder;
        }
        // A holder that listens but does not serve yet still lets connect succeed through its
        // backlog, so the wait for the reply needs a limit.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        nlohmann::json j{{"args", handover.args}, {"cwd", handover.working_folder}};
        // Arguments and paths on Linux need not be valid UTF-8. The replace handler substitutes
        // bad bytes where the default would throw.
        if (write_all(c, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
            char buf[8];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            ok = n >= 2 && buf[0] == 'o' && buf[1] == 'k';
        }
    }
    ::close(c);
    return ok ? HandOver::Taken : HandOver::NotTaken;
}

}  // namespace

std::string key_for_folder(const std::string& identifier, const std::string& data_folder) {
    std::error_code ec;
    // Normalising is purely lexical: "/a/./b" and "/a/b" give the same key, while symbolic links
    // are not resolved.
    std::string abs = std::filesystem::absolute(data_folder, ec).lexically_normal().string();
    if (ec) abs = data_folder;
    unsigned char digest[16];
    if (sodium_init() < 0) util::panic("libsodium could not be initialised");
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(abs.data()), abs.size(),
                       nullptr, 0);
    // 16 digest bytes make 32 hex digits, plus one byte for the terminating NUL.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return identifier + ".instance." + std::string(hex) + "." + std::to_string(::getuid());
}

Result<Acquired> acquire(const std::string& key, const Handover& handover) {
    socklen_t len = 0;
    sockaddr_un addr = abstract_address(key, len);
    // Up to 20 rounds with 100 ms pauses add about 2 seconds, besides any time spent waiting for
    // replies. Each round binds afresh, so this launch can become the holder if the old one ends
    // meanwhile.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return err(std::string("cannot create the instance socket: ") + std::strerror(errno));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
            if (::listen(fd, 16) != 0) {
                // Saved before close, which may overwrite errno.
                int e = errno;
                ::close(fd);
                return err(std::string("cannot listen on the instance socket: ") + std::strerror(e));
            }
            return Acquired{std::make_unique<SocketLock>(fd)};
        }
        int e = errno;
        ::close(fd);
        if (e != EADDRINUSE) return err(std::string("cannot bind the instance socket: ") + std::strerror(e));
        uid_t holder = 0;
        switch (hand_over(addr, len, handover, holder)) {
            case HandOver::Taken:
                return Acquired{nullptr};
            case HandOver::ForeignHolder:
                return err(
                    "the instance lock is held by a process of another user (uid " +
                    (holder == static_cast<uid_t>(-1) ? std::string("unknown") : std::to_string(holder)) +
                    "); nothing was handed to it");
            case HandOver::NotTaken:
                break;
        }
        // The holder is going away (or not serving yet): try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return err(std::string("another instance holds the lock but does not take the handover"));
}

}  // namespace velmo::platform::single_instance
