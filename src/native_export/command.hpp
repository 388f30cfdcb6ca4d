// The back-end commands of region export and file transfer, as the dispatcher calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native_export/error.hpp"
#include "native_export/render.hpp"
#include "sidecar/state.hpp"
#include "util/result.hpp"

namespace velmo::native_export {

struct RegionExportArgs {
    std::int64_t file_id = 0;
    RegionParams region;
    std::string name;
    std::string key;
};

struct ExportTimings {
    // Bounds the whole source fetch: client, connection, request, head and body.
    std::chrono::milliseconds fetch_deadline{std::chrono::seconds(300)};
};

// render_region_wav_native: fetches the file whole from the sidecar, checks the declared rate, renders
// the region and stores it in the regions cache; answers the file's path. Every failure is recorded once
// as a failed command (with its code) before it is returned. Blocks: run it on the blocking pool.
Result<std::string, NativeExportError> render_region_wav_native(const sidecar::SidecarState& state,
                                                                const RegionExportArgs& args,
                                                                const ExportTimings& timings = {});

// The declared rate from the x-velmo-sample-rate text: a positive finite decimal of at most 4294967295,
// rounded half away from zero.
std::optional<std::uint32_t> declared_rate_from_header(const std::optional<std::string>& text);

// "None", or Some("<text>") with quotes and backslashes escaped and tabs written as \t.
std::string header_debug_text(const std::optional<std::string>& text);

// The paths, in order and duplicates kept, that do not name an existing file (following links): an
// empty text, a folder, a dangling link or anything that cannot be queried counts as missing.
std::vector<std::string> retain_missing_paths(std::vector<std::string> paths);

}  // namespace velmo::native_export
