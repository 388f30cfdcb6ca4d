// What GET /file/{id}/stream serves for an indexed file: always RIFF/WAVE with PCM or float
// samples. A file that already is such a WAV is served as stored; any other file (AIFF, FLAC, RF64,
// W64, big-endian or compressed WAV) is decoded once into a WAV copy in the data folder, which is
// served from then on and replaced when the source changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standin/store.hpp"
#include "util/result.hpp"

namespace velmo::standin {

struct ServedFile {
    std::shared_ptr<int> fd;    // open descriptor of the bytes to serve
    std::uint64_t size = 0;     // their length
    std::string content_type;   // "audio/wav" (or the stored format's type when served as stored)
    std::string identity;       // what the version token is made of: source identity and form
    std::int64_t mtime_ns = 0;  // the source's modification time
    std::uint32_t rate = 0;     // the rate the source declares
    bool converted = false;     // true when the bytes are the decoded copy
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
    ServedFiles(std::filesystem::path cache_dir, bool as_stored);

    Result<ServedFile, ServeFailure> open(const FileRecord& rec);

    // Removes unfinished copies and copies of files the index no longer has.
    void sweep(const std::function<bool(std::int64_t)>& indexed);

  private:
    struct Known {
        std::string source_identity;
        std::string served_path;  // empty when served as stored
        std::string content_type;
        std::uint32_t rate = 0;
    };
    std::shared_ptr<std::mutex> lock_for(std::int64_t id);
    Result<Known, ServeFailure> examine(const FileRecord& rec, const std::string& identity);

    std::filesystem::path cache_dir_;
    bool as_stored_;
    std::mutex mu_;
    std::map<std::int64_t, Known> known_;
    std::map<std::int64_t, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace velmo::standin
