// Background ingest: walks library roots, probes new and changed audio files, drops files that are
// gone, and keeps progress and a log for /library/status. One worker thread; jobs queue up behind
// the running one (a pending job absorbs later requests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/store.hpp"
#include "util/thread.hpp"

namespace velmo::standin {

struct IngestProgress {
    std::string stage_label;
    std::string stage_filename;
    std::int64_t current = 0;
    std::int64_t total = 0;
    double eta_seconds = 0;
    std::int64_t files_indexed = 0;
    std::int64_t files_skipped = 0;
    std::int64_t files_failed = 0;
    double rate = 0;
};

struct IngestStatus {
    bool is_ingesting = false;
    std::optional<IngestProgress> progress;  // while ingesting
    std::vector<std::string> log;            // the running (or last) scan's log, oldest first
};

class Ingest {
  public:
    // `marker` is created while a scan runs and removed when it ends.
    Ingest(Store& store, std::filesystem::path marker);
    ~Ingest();
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // Queues a scan of `roots` (re-probing every file when `force`).
    void start(const std::vector<std::string>& roots, bool force);
    // Stops the running scan after its current file and drops queued ones.
    void stop();
    IngestStatus status();
    // Blocks until no scan runs or is queued (tests, benchmarks, shutdown).
    void wait_idle();
    // Test switch: each file of a scan takes at least this long (a stop still ends the wait).
    void set_file_delay(std::chrono::milliseconds delay);

  private:
    struct Job {
        std::set<std::string> roots;
        bool force = false;
    };
    void run();
    void scan(const Job& job);
    void log_line(std::string line);
    void set_progress(const IngestProgress& p);

    Store& store_;
    std::filesystem::path marker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool running_ = false;
    bool stop_ = false;
    bool quit_ = false;
    std::chrono::milliseconds file_delay_{0};
    IngestStatus status_;
    util::Thread worker_;
};

}  // namespace velmo::standin
