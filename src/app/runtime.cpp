#include "app/runtime.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace velmo::app {

Runtime::Runtime(RuntimeConfig config) {
    std::size_t tasks = config.task_threads;
    if (tasks == 0) tasks = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
    start(tasks_, tasks, "velmo-task-");
    start(blocking_, std::max<std::size_t>(config.blocking_threads, 1), "velmo-blocking-");
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start(Pool& pool, std::size_t count, const char* name_prefix) {
    pool.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        pool.context.get_executor());
    for (std::size_t i = 0; i < count; ++i) {
        auto t = util::spawn_thread(std::string(name_prefix) + std::to_string(i), [&pool] {
            for (;;) {
                try {
                    pool.context.run();
                    return;
                } catch (...) {
                    util::report_panic(util::panic_info_from(std::current_exception()));
                }
            }
        });
        if (t) pool.threads.push_back(std::move(*t));
    }
    if (pool.threads.empty())
        util::panic(std::string("the async runtime could not start any ") + name_prefix + " thread");
}

void Runtime::run_job(const std::function<void()>& job) noexcept {
    try {
        job();
    } catch (...) {
        util::report_panic(util::panic_info_from(std::current_exception()));
    }
}

void Runtime::spawn(std::function<void()> job) {
    asio::post(tasks_.context, [job = std::move(job)] { run_job(job); });
}

void Runtime::spawn_blocking_job(std::function<void()> job) {
    asio::post(blocking_.context, [job = std::move(job)] { run_job(job); });
}

void Runtime::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    for (Pool* p : {&tasks_, &blocking_}) p->guard.reset();
    for (Pool* p : {&tasks_, &blocking_}) {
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
