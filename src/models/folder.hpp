// The models folder beside the executable: its version marker, the start-up check that decides
// whether a heal is needed, and the free space of the volume that holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace velmo::models {

inline constexpr const char* kMarkerName = ".velmo-models-version";

// In this order: the first two ask for a heal.
enum class ModelsFolderCheck { Missing, WrongVersion, Healthy };

// The marker's text with Unicode white space trimmed at both ends; nullopt when it is missing,
// unreadable (a folder included) or not UTF-8.
std::optional<std::string> read_models_version_marker(const std::filesystem::path& models_dir);

// Writes the marker in place (created or replaced), without a line end; the OS error text on
// failure.
Status write_models_version_marker(const std::filesystem::path& folder);

// Decides without any network access; adopts an unmarked folder that holds the audio model by
// writing the marker.
ModelsFolderCheck check_models_folder(const std::filesystem::path& models_dir);

// Bytes the calling user may still write on the volume that holds `path`; nullopt on failure.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

}  // namespace velmo::models
