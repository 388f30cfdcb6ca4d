// The session-recovery snapshot: the page's working state kept in recovery-snapshot.json of the
// data folder, stored and handed back unparsed, guarded by a page-chosen generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sidecar/state.hpp"

namespace velmo::app {

inline constexpr const char* kRecoverySnapshotFile = "recovery-snapshot.json";
inline constexpr const char* kRecoverySnapshotTmp = "recovery-snapshot.json.tmp";

// Writes `payload` (via the .tmp sibling and a rename) unless `gen` is older than the last
// applied generation. True when the file now holds the payload.
bool persist_recovery_snapshot(sidecar::SidecarState& state, const std::string& payload, std::uint64_t gen);

// The snapshot's text, or nullopt when missing, unreadable or not valid UTF-8.
std::optional<std::string> peek_recovery_file_snapshot(sidecar::SidecarState& state);

// Deletes the snapshot unless `gen` is older than the last applied generation. True when a file
// was deleted.
bool discard_recovery_file_snapshot(sidecar::SidecarState& state, std::uint64_t gen);

}  // namespace velmo::app
