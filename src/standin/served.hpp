// What GET /file/{id}/stream serves for an indexed file: always RIFF/WAVE with PCM or float
// samples. A file that already is such a WAV is served as stored; any other file (AIFF, FLAC, RF64,
// W64, big-endian or compressed WAV) is decoded into a WAV copy in the data folder, which is served
// from then on and replaced when the source changes. The copy's header is known from the source's
// own before a frame is decoded, so the first request for a file is answered while its copy is
// still being written: a reader waits only for the bytes it asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/store.hpp"
#include "util/result.hpp"

namespace velmo::standin {

// How far a copy that is being written has come.
class CopyProgress {
  public:
    // True once bytes [0, end) are written; false as soon as the copy failed (its bytes are not
    // what the answer promised).
    bool wait_for(std::uint64_t end) const;

    void advance(std::uint64_t written);
    void finish(bool ok);
    bool settled() const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t written_ = 0;
    enum class State { writing, done, failed } state_ = State::writing;
};

struct ServedFile {
    std::shared_ptr<int> fd;    // open descriptor of the bytes to serve
    std::uint64_t size = 0;     // their length
    std::string content_type;   // "audio/wav" (or the stored format's type when served as stored)
    std::string identity;       // what the version token is made of: source identity and form
    std::int64_t mtime_ns = 0;  // the source's modification time
    std::uint32_t rate = 0;     // the rate the source declares
    bool converted = false;     // true when the bytes are the decoded copy
    // Set while the copy is still being written: wait for a byte range before reading it.
    std::shared_ptr<const CopyProgress> pending;
};

struct ServeFailure {
    int status = 503;
    std::string reason;  // x-velmo-error-reason: "missing", "unreadable", "too_large"
};

// 32 lower-case hex digits of a BLAKE2b digest of `text`: the served version tokens.
std::string version_digest(const std::string& text);

class ServedFiles {
  public:
    // Decoded copies live in `cache_dir` (created on first use). With `as_stored`, every file is
    // served exactly as stored (a test switch: the engine's whole-file path for FLAC needs it).
    // `block_delay` slows each decoded block of a copy down (a test switch; zero in use).
    ServedFiles(std::filesystem::path cache_dir, bool as_stored,
                std::chrono::milliseconds block_delay = std::chrono::milliseconds(0));
    ServedFiles(const ServedFiles&) = delete;
    ServedFiles& operator=(const ServedFiles&) = delete;
    // Stops the copies being written (their unfinished files are removed).
    ~ServedFiles();

    Result<ServedFile, ServeFailure> open(const FileRecord& rec);

    // Removes unfinished copies and copies of files the index no longer has.
    void sweep(const std::function<bool(std::int64_t)>& indexed);

  private:
    struct Writing {
        std::shared_ptr<CopyProgress> progress;
        std::shared_ptr<int> fd;  // the unfinished copy, read while it is written
        std::uint64_t size = 0;
    };
    struct Known {
        std::string source_identity;
        std::string served_path;  // empty when served as stored
        std::string content_type;
        std::uint32_t rate = 0;
        std::optional<Writing> writing;      // the copy is being written
        std::optional<ServeFailure> failed;  // the source could not be decoded
    };
    struct CopyJob;
    std::shared_ptr<std::mutex> lock_for(std::int64_t id);
    Result<Known, ServeFailure> examine(const FileRecord& rec, const std::string& identity);
    void write_copy(std::stop_token stop, std::int64_t id, std::shared_ptr<CopyJob> job);

    std::filesystem::path cache_dir_;
    bool as_stored_;
    std::chrono::milliseconds block_delay_;
    std::mutex mu_;
    std::map<std::int64_t, Known> known_;
    std::map<std::int64_t, std::shared_ptr<std::mutex>> locks_;
    // Last, so that the writers stop before anything they use goes away.
    std::vector<std::pair<std::jthread, std::shared_ptr<const CopyProgress>>> writers_;
};

}  // namespace velmo::standin
