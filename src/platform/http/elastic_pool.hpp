// A task queue for cpp-httplib servers whose threads come and go with the work: a connection waits
// for a thread only when `max_threads` are busy, and idle threads above `min_threads` end.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "util/thread.hpp"

namespace velmo::platform::http {

struct PoolLimits {
    std::size_t min_threads = 2;
    std::size_t max_threads = 32;
    std::chrono::milliseconds idle_exit{10000};  // an idle thread above the minimum ends after this
};

// A task queue whose threads come and go with the work.
class ElasticPool final : public httplib::TaskQueue {
  public:
    explicit ElasticPool(PoolLimits limits) : limits_(limits) {
        if (limits_.max_threads < 1) limits_.max_threads = 1;
        if (limits_.min_threads > limits_.max_threads) limits_.min_threads = limits_.max_threads;
        std::lock_guard lock(mu_);
        while (threads_ < limits_.min_threads && spawn_locked()) {
        }
    }
    ~ElasticPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mu_);
        reap_locked();
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && threads_ < limits_.max_threads) spawn_locked();
        lock.unlock();
        cv_.notify_one();
    }

    void shutdown() override {
        std::list<util::Thread> all;
        {
            std::lock_guard lock(mu_);
            quit_ = true;
            all.splice(all.end(), running_);
            all.splice(all.end(), finished_);
        }
        cv_.notify_all();
        for (auto& t : all)
            if (t.joinable()) t.join();
    }

  private:
    bool spawn_locked() {
        running_.emplace_back();
        auto self = std::prev(running_.end());
        auto t = util::spawn_thread("standin-http", [this, self] { work(self); });
        if (!t) {
            running_.erase(self);
            return false;
        }
        *self = std::move(t.value());
        ++threads_;
        return true;
    }

    // Joins threads that ended on their own.
    void reap_locked() {
        for (auto& t : finished_)
            if (t.joinable()) t.join();
        finished_.clear();
    }

    void work(std::list<util::Thread>::iterator self) {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_;
            const bool woken = cv_.wait_for(lock, limits_.idle_exit, [&] { return quit_ || !jobs_.empty(); });
            --idle_;
            if (!jobs_.empty()) {
                auto fn = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                fn();
                lock.lock();
                continue;
            }
            if (quit_) return;
            if (!woken && threads_ > limits_.min_threads) {
                --threads_;
                // Joined by the next enqueue or by the shutdown.
                finished_.splice(finished_.end(), running_, self);
                return;
            }
        }
    }

    PoolLimits limits_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::list<util::Thread> running_, finished_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool quit_ = false;
};

}  // namespace velmo::platform::http
