// The session-recovery snapshot: the page's working state kept in recovery-snapshot.json of the
// data folder, stored and handed back unparsed, guarded by a page-chosen generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace velmo::app {

inline constexpr const char* kRecoverySnapshotFile = "recovery-snapshot.json";
inline constexpr const char* kRecoverySnapshotTmp = "recovery-snapshot.json.tmp";

// The shell's managed record of the snapshot: the data folder it lives in and the last generation
// applied (a write or a delete), which refuses older ones. Made by the setup hook.
class RecoveryState {
  public:
    explicit RecoveryState(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}

    // Writes `payload` (via the .tmp sibling and a rename) unless `gen` is older than the last
    // applied generation. True when the file now holds the payload.
    bool persist(const std::string& payload, std::uint64_t gen);

    // The snapshot's text, or nullopt when missing, unreadable or not valid UTF-8.
    std::optional<std::string> peek() const;

    // Deletes the snapshot unless `gen` is older than the last applied generation. True when a file
    // was deleted.
    bool discard(std::uint64_t gen);

  private:
    const std::filesystem::path data_folder_;
    std::mutex mutex_;
    std::uint64_t applied_gen_ = 0;  // under mutex_
};

}  // namespace velmo::app
