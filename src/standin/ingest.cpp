/*
 * Keeps the store in step with the audio files on disk. One worker thread, run(), takes jobs off
 * the queue one at a time; the public calls share state with it under mu_ and signal through cv_.
 * A scan first lists the files of each reachable root, then probes the new and changed ones,
 * stores them in batches and removes the records whose file is gone. Progress is counted in a
 * local copy and published under the lock. log_line and set_progress lock mu_ themselves, so their
 * callers must not hold it.
 */
#include "standin/ingest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <system_error>

namespace velmo::standin {
namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxLogLines = 400;

struct Found {
    std::string relative_path;
    std::string file_path;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

bool hidden(const std::filesystem::path& p) {
    auto n = p.filename().string();
    return !n.empty() && n[0] == '.';
}

// A root of "/" gives "/a.wav", not "//a.wav".
std::string join_root(const std::string& root, const std::string& rel) {
    if (!root.empty() && root.back() == '/') return root + rel;
    return root + "/" + rel;
}

}  // namespace

// The thread uses the other members at once; worker_ is declared last, so they are all constructed
// by then. `store` must outlive this object.
Ingest::Ingest(Store& store, std::filesystem::path marker) : store_(store), marker_(std::move(marker)) {
    auto t = util::spawn_thread("standin-ingest", [this] { run(); });
    if (t) worker_ = std::move(t.value());
}

// Setting both flags ends a waiting worker as well as a running scan, after the file it is
// probing. The lock is released before the join because the worker needs it to finish.
Ingest::~Ingest() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
        stop_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// Requests made during a scan merge into one pending job: {B} without force and then {C} with
// force become {B, C}, both forced. is_ingesting is set here, not by the worker, so a status read
// straight after the call already shows the scan.
void Ingest::start(const std::vector<std::string>& roots, bool force) {
    if (roots.empty()) return;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) queue_.push_back({});
        Job& j = queue_.back();
        j.roots.insert(roots.begin(), roots.end());
        j.force = j.force || force;
        status_.is_ingesting = true;
        if (!running_) {
            status_.log.clear();
            status_.progress = IngestProgress{"Starting", "", 0, 0, 0, 0, 0, 0, 0};
        }
    }
    cv_.notify_all();
}

// Does not wait. A running scan sees stop_ and closes its own status in run(); a job that has not
// begun will never reach run(), so its status is closed here.
void Ingest::stop() {
    {
        std::lock_guard lock(mu_);
        if (running_)
            stop_ = true;
        else if (!queue_.empty()) {
            status_.log.push_back("Ingestion stopped before it began");
            status_.is_ingesting = false;
            status_.progress.reset();
        }
        queue_.clear();
    }
    cv_.notify_all();
}

IngestStatus Ingest::status() {
    std::lock_guard lock(mu_);
    return status_;
}

void Ingest::wait_idle() {
    std::unique_lock lock(mu_);
    // run() empties the queue and sets running_ under one lock, so a job just taken never looks
    // idle.
    cv_.wait(lock, [&] { return quit_ || (!running_ && queue_.empty()); });
}

void Ingest::log_line(std::string line) {
    std::lock_guard lock(mu_);
    status_.log.push_back(std::move(line));
    // The 401st line drops the oldest 100, leaving 301.
    if (status_.log.size() > kMaxLogLines) status_.log.erase(status_.log.begin(), status_.log.begin() + 100);
}

void Ingest::set_file_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    file_delay_ = delay;
}

void Ingest::set_progress(const IngestProgress& p) {
    std::lock_guard lock(mu_);
    status_.progress = p;
}

void Ingest::run() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (quit_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            running_ = true;
            // Cleared only when a job is taken, so a stop hits the running scan but not a job
            // queued after it.
            stop_ = false;
            status_.is_ingesting = true;
            status_.log.clear();
        }
        { std::ofstream m(marker_); }
        // Created before the scan and removed after it, so a process that dies in between leaves
        // the marker on disk.
        scan(job);
        std::error_code ec;
        std::filesystem::remove(marker_, ec);
        {
            std::lock_guard lock(mu_);
            running_ = false;
            // With another job waiting, is_ingesting stays true, so observers see no idle gap
            // between the two scans.
            if (queue_.empty()) {
                status_.is_ingesting = false;
                status_.progress.reset();
            }
        }
        cv_.notify_all();
    }
}

void Ingest::scan(const Job& job) {
    using clock = std::chrono::steady_clock;
    auto stopping = [&] {
        std::lock_guard lock(mu_);
        return stop_ || quit_;
    };
    IngestProgress p;
    p.stage_label = "Scanning folders";
    set_progress(p);

    // 1. Walk every root that is still a library and reachable.
    struct RootWork {
        std::string root;
        std::vector<Found> found;
        std::map<std::string, FileRecord> known;
    };
    std::vector<RootWork> work;
    for (const std::string& root : job.roots) {
        if (!store_.has_library(root)) continue;
        std::error_code ec;
        // An offline root is skipped before its records are read, so its files are not taken for
        // deleted ones.
        if (!std::filesystem::is_directory(root, ec)) {
            log_line("  ERROR " + root + ": folder not found (library offline)");
            continue;
        }
        log_line("Scanning " + root);
        RootWork w;
        w.root = root;
        std::filesystem::recursive_directory_iterator it(
            root, std::filesystem::directory_options::skip_permission_denied, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (stopping()) break;
            const auto& entry = *it;
            if (hidden(entry.path())) {
                if (entry.is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (!entry.is_regular_file(ec) || !is_audio_path(entry.path())) continue;
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) != 0) continue;
            Found f;
            // The path as found under the root: a symbolic link is stored under its own name,
            // never under where it points.
            f.relative_path = entry.path().lexically_relative(root).generic_string();
            if (f.relative_path.empty() || f.relative_path == "." || f.relative_path.rfind("../", 0) == 0)
                continue;
            f.file_path = join_root(root, f.relative_path);
            f.size = st.st_size;
            f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            w.found.push_back(std::move(f));
        }
        if (ec) log_line("  ERROR " + root + ": " + ec.message());
        std::sort(w.found.begin(), w.found.end(),
                  [](const Found& a, const Found& b) { return a.relative_path < b.relative_path; });
        for (auto& r : store_.files_of(root)) w.known.emplace(r.relative_path, std::move(r));
        work.push_back(std::move(w));
    }

    std::int64_t total = 0;
    for (auto& w : work) total += static_cast<std::int64_t>(w.found.size());
    p.total = total;
    p.stage_label = "Indexing";
    std::int64_t removed = 0;
    const auto t0 = clock::now();
    // A stop during the walk leaves the lists incomplete. stop_ stays set until the next job, so
    // it is seen here and the second pass, with its removals, is skipped.
    bool stopped = stopping();

    // 2. Probe new and changed files; drop files that are gone.
    for (auto& w : work) {
        if (stopped) break;
        std::vector<NewFile> batch;
        std::set<std::string> seen;
        for (const Found& f : w.found) {
            {
                std::unique_lock lock(mu_);
                if (file_delay_.count() > 0) cv_.wait_for(lock, file_delay_, [&] { return stop_ || quit_; });
                if (stop_ || quit_) {
                    stopped = true;
                    break;
                }
            }
            // Marked as seen before the probe: a file that cannot be read still exists, and its
            // earlier record must not be removed.
            seen.insert(f.relative_path);
            ++p.current;
            p.stage_filename = f.relative_path;
            auto known = w.known.find(f.relative_path);
            const bool unchanged = known != w.known.end() && known->second.size == f.size &&
                                   known->second.mtime_ns == f.mtime_ns;
            if (unchanged && !job.force) {
                ++p.files_skipped;
            } else {
                auto info = probe_file(f.file_path);
                if (!info) {
                    ++p.files_failed;
                    log_line("  ERROR " + f.relative_path + ": " + info.error());
                } else {
                    batch.push_back(NewFile{w.root, f.relative_path, f.file_path, f.size, f.mtime_ns,
                                            std::move(info.value())});
                    ++p.files_indexed;
                }
            }
            if (batch.size() >= kBatch) {
                if (auto st = store_.put_files(batch); !st) log_line("  ERROR " + st.error());
                batch.clear();
            }
            // With 200 of 1000 files done in 10 s, the rate is 20 a second and 40 s remain.
            const double secs = std::chrono::duration<double>(clock::now() - t0).count();
            p.rate = secs > 0 ? static_cast<double>(p.current) / secs : 0;
            p.eta_seconds = p.rate > 0 ? static_cast<double>(p.total - p.current) / p.rate : 0;
            if ((p.current & 15) == 0) set_progress(p);
        }
        // Also reached after a stop, so files already probed are still handed to the store.
        if (auto st = store_.put_files(batch); !st) log_line("  ERROR " + st.error());
        // After a stop `seen` covers only part of the root, and the files not yet visited would
        // count as gone.
        if (stopped) break;
        std::vector<std::int64_t> gone;
        for (const auto& [rel, rec] : w.known)
            if (!seen.count(rel)) gone.push_back(rec.id);
        if (auto st = store_.remove_files(gone); !st) log_line("  ERROR " + st.error());
        removed += static_cast<std::int64_t>(gone.size());
        set_progress(p);
    }

    const std::string counts =
        std::to_string(p.files_indexed) + " indexed, " + std::to_string(p.files_skipped) + " unchanged, " +
        std::to_string(p.files_failed) + " failed, " + std::to_string(removed) + " removed";
    log_line(stopped ? "Ingestion stopped: " + counts : "Ingestion complete: " + counts);
}

}  // namespace velmo::standin
