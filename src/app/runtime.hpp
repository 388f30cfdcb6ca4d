// The async runtime: one task pool (short tasks, timers), one blocking pool (file and network
// work that may block for long) and one export pool (region exports: a long fetch and a CPU-bound
// render each), all on standalone asio. Exports have their own bounded pool so that however many
// run, the blocking pool stays free for the commands the page waits on (loads, the endpoint).
// Threads are named and panic-guarded; a job that throws is reported through the panic hook and
// the pool goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "util/thread.hpp"

namespace asio {
class io_context;
}

namespace velmo::app {

struct RuntimeConfig {
    std::size_t task_threads = 0;      // 0: the number of cores, at least 2, at most 4
    std::size_t blocking_threads = 6;  // threads of the blocking pool
    std::size_t export_threads = 0;    // 0: half the cores, at least 1, at most 4
};

class Runtime {
  public:
    explicit Runtime(RuntimeConfig config = {});
    ~Runtime();  // stops both pools and joins their threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `job` on the task pool. Never blocks.
    void spawn(std::function<void()> job);
    // Starts `job` on the blocking pool. Never blocks.
    void spawn_blocking_job(std::function<void()> job);

    // Starts `job` on the export pool; it waits there while every export thread is busy. Never blocks.
    void spawn_export_job(std::function<void()> job);

    // Runs `f` on the blocking pool; the future holds its result.
    template <class F>
    auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        spawn_blocking_job([task] { (*task)(); });
        return fut;
    }

    // Stops accepting work, lets running jobs finish and joins the threads. Idempotent.
    void shutdown();

  private:
    struct Pools;
    static void run_job(const std::function<void()>& job) noexcept;

    std::mutex mutex_;
    bool stopped_ = false;
    std::unique_ptr<Pools> pools_;
};

// The process's runtime, started on first use (after the panic hook is installed).
Runtime& runtime();

}  // namespace velmo::app
