/*
 * Runs jobs on three separate thread pools, each with its own asio context. The constructor starts
 * them one after another and waits for their workers, the spawn methods post to one pool, and
 * run_job keeps a throwing job from reaching the worker loop. Shutdown stops and joins the pools.
 */
#include "app/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace velmo::app {

namespace {

struct Pool {
    asio::io_context context;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<util::Thread> threads;
};

void start(Pool& pool, std::size_t count, const char* name_prefix) {
    // Without this guard run() would return as soon as the queue was empty, and the worker would
    // end.
    pool.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        pool.context.get_executor());
    // Each worker reports once it runs (named, registered), so that no worker is still starting
    // up when the constructor returns.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
    std::size_t spawned = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto t = util::spawn_thread(std::string(name_prefix) + std::to_string(i), [&pool, started] {
            started->count_down();
            // After an exception leaves run(), it may be called again without a restart, so the
            // worker resumes; a normal return ends it.
            for (;;) {
                try {
                    pool.context.run();
                    return;
                } catch (...) {
                    util::report_panic(util::panic_info_from(std::current_exception()));
                }
            }
        });
        if (t) {
            pool.threads.push_back(std::move(*t));
            ++spawned;
        }
    }
    // Threads that could not be spawned are counted down here, or wait() would never return. With
    // 4 wanted and 3 spawned this subtracts 1. A smaller pool is accepted, an empty one is not.
    started->count_down(static_cast<std::ptrdiff_t>(count - spawned));
    started->wait();
    if (pool.threads.empty())
        util::panic(std::string("the async runtime could not start any ") + name_prefix + " thread");
}

}  // namespace

struct Runtime::Pools {
    Pool tasks;
    Pool blocking;
    Pool exports;
};

Runtime::Runtime(RuntimeConfig config) : pools_(std::make_unique<Pools>()) {
    std::size_t tasks = config.task_threads;
    // 16 cores give 4 threads and 3 give 3; a count of 0, which means unknown, gives 2.
    if (tasks == 0) tasks = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    start(pools_->tasks, tasks, "velmo-task-");
    start(pools_->blocking, std::max<std::size_t>(config.blocking_threads, 1), "velmo-blocking-");
    std::size_t exports = config.export_threads;
    // 6 cores give 3 threads, 16 give 4, and 1 or an unknown count gives 1.
    if (exports == 0) exports = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    start(pools_->exports, exports, "velmo-export-");
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_job(const std::function<void()>& job) noexcept {
    try {
        job();
    } catch (...) {
        util::report_panic(util::panic_info_from(std::current_exception()));
    }
}

void Runtime::spawn(std::function<void()> job) {
    asio::post(pools_->tasks.context, [job = std::move(job)] { run_job(job); });
}

void Runtime::spawn_blocking_job(std::function<void()> job) {
    asio::post(pools_->blocking.context, [job = std::move(job)] { run_job(job); });
}

void Runtime::spawn_export_job(std::function<void()> job) {
    asio::post(pools_->exports.context, [job = std::move(job)] { run_job(job); });
}

// Only the first call does the work; a concurrent second call returns without waiting for the
// joins. Must not be called from a pool thread, which would have to join itself.
void Runtime::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    for (Pool* p : {&pools_->tasks, &pools_->blocking, &pools_->exports}) p->guard.reset();
    for (Pool* p : {&pools_->tasks, &pools_->blocking, &pools_->exports}) {
        // stop() makes run() return without taking further jobs, so those still queued are not
        // run.
        p->context.stop();
        for (auto& t : p->threads)
            if (t.joinable()) t.join();
        p->threads.clear();
    }
}

Runtime& runtime() {
    // Never destroyed: worker threads may still be finishing jobs while the process exits.
    static Runtime* rt = new Runtime();
    return *rt;
}

}  // namespace velmo::app
