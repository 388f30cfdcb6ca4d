// The demo library: about forty synthesized sounds (impacts, whooshes, drones, clicks, noise beds)
// with descriptive names and embedded descriptions, mono and stereo, 44.1 and 48 kHz, WAV and FLAC.
// The output is the same on every run.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace velmo::standin {

// Writes the demo library into `dir` (created when missing); answers the number of files written.
Result<int> generate_demo_library(const std::filesystem::path& dir);

}  // namespace velmo::standin
