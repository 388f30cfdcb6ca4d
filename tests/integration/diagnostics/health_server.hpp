// A one-shot TCP server on 127.0.0.1 that records the request and sends a canned answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace velmo::diagnostics::testing {

class OneShotServer {
  public:
    // `answer` is sent in pieces of `piece` bytes (0: all at once); `hold` keeps the connection
    // open after the answer for that long instead of closing at once.
    explicit OneShotServer(std::string answer, std::size_t piece = 0,
                           std::chrono::milliseconds hold = std::chrono::milliseconds(0))
        : answer_(std::move(answer)), piece_(piece), hold_(hold) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // The request as received (valid once the client is done).
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

  private:
    void serve() {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request_.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t step = piece_ == 0 ? answer_.size() : piece_;
        for (std::size_t off = 0; off < answer_.size(); off += step) {
            ::send(c, answer_.data() + off, std::min(step, answer_.size() - off), MSG_NOSIGNAL);
            if (piece_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (hold_.count() > 0) std::this_thread::sleep_for(hold_);
        ::close(c);
    }

    std::string answer_;
    std::size_t piece_;
    std::chrono::milliseconds hold_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

}  // namespace velmo::diagnostics::testing
