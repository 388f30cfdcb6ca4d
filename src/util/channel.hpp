// Message channels between ordinary threads (never the real-time one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace velmo::util {

// An unbounded multi-producer queue for threads that may allocate: a send never waits on the
// receiver and fails only once the channel is closed.
template <class T>
class Channel {
  public:
    bool send(T v) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_) return false;
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
        return true;
    }
    // Waits up to `timeout` for a message.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, timeout, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    // Waits for a message without a time limit; none once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    std::optional<T> try_recv() { return recv_for(std::chrono::milliseconds(0)); }
    void close() {
        {
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() const {
        std::lock_guard<std::mutex> g(m_);
        return closed_;
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace velmo::util
