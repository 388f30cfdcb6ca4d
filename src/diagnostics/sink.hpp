// Record destinations: the rotating log file, the in-memory fallback and the discarding sink.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "diagnostics/record.hpp"

namespace velmo::diagnostics {

struct RotationPolicy {
    std::uint64_t rotate_bytes = 5'242'880;   // rotate before the log would pass 5 MiB
    std::size_t keep = 5;                     // rotated files kept (.1 newest .. .5 oldest)
    std::uint64_t cap_bytes = 10'485'760;     // the log never passes 10 MiB
    std::chrono::seconds max_age{1'209'600};  // rotated files older than 14 days go
};

// Shared by its owner and its writers; safe to call from any thread; never fails.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const DiagRecord& record) = 0;
    virtual std::uint64_t dropped() const = 0;
};

class FileSink final : public Sink {
  public:
    struct Opened {
        std::shared_ptr<FileSink> sink;
        bool failed = false;  // the sink has no file and drops every record
    };
    // Quarantines a log that is not JSON lines, prunes old rotations, opens for appending.
    static Opened open(const std::filesystem::path& path, RotationPolicy policy = {});

    ~FileSink() override;
    void write(const DiagRecord& record) override;
    std::uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

    // Appends one already-built line (without its line feed) under the same rules as write().
    void write_line(std::string line);

    const std::filesystem::path& path() const { return path_; }

  private:
    FileSink(std::filesystem::path path, RotationPolicy policy);

    // A line cut short on the shared path: where its first `done` bytes end in the file.
    struct Cut {
        std::uint64_t end = 0;
        bool end_known = false;
        std::string line;
        std::size_t done = 0;
    };
    // A description of the log of its own, so the end of a write is known after it returns.
    struct alignas(64) Slot {
        std::mutex lock;
        int fd = -1;
    };
    static constexpr std::size_t kSlots = 16;

    // Writes `data` to `fd` (retrying short writes); answers how much reached the file.
    static std::size_t append_all(int fd, const std::string& data);
    // One write of `data` (retried only while nothing reached the file); answers how much did.
    static std::size_t append_once(int fd, const std::string& data);
    // Under the shared lock: the slot's description of the log, opened on first use.
    int slot_fd(Slot& slot);
    void close_slots();
    // Under the exclusive lock: makes the lines cut short on the shared path whole, or, when other
    // lines landed after a cut, turns its fragment into a blank line and writes it again whole.
    void finish_cuts();
    // Overwrites [from, to) of the log with spaces ending in a line feed.
    bool blank_in_place(std::uint64_t from, std::uint64_t to);
    // Under the exclusive lock: rotation, the cap, then one append of `line` (with its line feed).
    void write_alone(std::string line);

    // Writers of lines that fit share the lock and write through their slot (appends to one file
    // never interleave); rotation, the cap and the repair of a cut line take it alone.
    std::shared_mutex lock_;
    int fd_ = -1;
    dev_t dev_ = 0;  // the log fd_ writes to, so a slot never writes to another file
    ino_t ino_ = 0;
    std::array<Slot, kSlots> slots_;
    std::filesystem::path path_;
    std::atomic<std::uint64_t> size_{0};
    std::atomic<bool> torn_{false};  // the log may end mid-line: writers go to the exclusive section
    std::mutex cuts_lock_;
    std::vector<Cut> cuts_;  // lines cut short on the shared path, repaired first when alone
    std::atomic<std::uint64_t> dropped_{0};
    RotationPolicy policy_;
};

class MemorySink final : public Sink {
  public:
    static constexpr std::size_t kMaxLines = 512;
    void write(const DiagRecord& record) override;
    std::uint64_t dropped() const override { return 0; }
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex lock_;
    std::deque<std::string> lines_;
};

class DiscardSink final : public Sink {
  public:
    void write(const DiagRecord&) override {}
    std::uint64_t dropped() const override { return 0; }
};

// "<name>.<n>" beside the log.
std::filesystem::path rotated_name(const std::filesystem::path& path, std::size_t n);

// Shifts the rotations up by one (dropping the oldest) and renames the log to ".1".
// Returns the error text of a failed rename, or "" on success.
std::string rotate_logs(const std::filesystem::path& path, std::size_t keep);

// Deletes rotations whose modification time lies strictly more than `max_age` in the past.
void prune_rotated_logs(const std::filesystem::path& path, std::size_t keep, std::chrono::seconds max_age);

// Renames a log whose first non-blank line does not begin with "{" to "<name>.corrupt-<unix secs>".
void quarantine_if_corrupt(const std::filesystem::path& path);

}  // namespace velmo::diagnostics
