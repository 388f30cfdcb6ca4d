// Audio probe: opens a sound file (or an uploaded one in memory), reads its properties and embedded
// descriptions, and computes its waveform peaks and a compact feature vector for similarity search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmo::standin {

struct AudioInfo {
    std::string format;  // "wav", "flac" or "aiff"
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;
    double duration = 0;
    std::string description;       // embedded texts (title, comment, BWF description, ...) joined by " "
    std::uint16_t peak_count = 0;  // buckets per channel
    std::vector<float> peaks;      // channels x peak_count maxima of |sample|, channel by channel
    std::vector<float> features;   // L2-normalised, kFeatureDims long
};

inline constexpr std::size_t kFeatureDims = 24;
inline constexpr std::uint16_t kPeakBuckets = 800;

// True for the file-name extensions the ingest looks at (.wav .wave .flac .aif .aiff .aifc).
bool is_audio_path(const std::filesystem::path& p);

Result<AudioInfo> probe_file(const std::filesystem::path& p);
Result<AudioInfo> probe_memory(std::string_view bytes);

// Cosine similarity of two feature vectors (0 when either is empty or their lengths differ).
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// Little-endian float blobs as stored in the index.
std::string floats_to_blob(const std::vector<float>& v);
std::vector<float> blob_to_floats(const void* data, std::size_t bytes);

}  // namespace velmo::standin
