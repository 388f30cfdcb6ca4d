// The regions cache: <data folder>/cache/regions, where region export stores its WAV files. A file
// belongs to the region identity key that first created it in this process; the same key gets the same
// file back (rewritten in place), another key the first free numbered variant of the name. Files are
// never deleted, and files from earlier runs or other programs are never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native_export/error.hpp"
#include "util/result.hpp"

namespace velmo::native_export {

inline constexpr std::size_t kMaxRegionNameBytes = 200;
inline constexpr int kRegionNameVariants = 512;

// <data folder>/cache/regions.
inline std::filesystem::path regions_folder(const std::filesystem::path& data_folder) {
    return data_folder / "cache" / "regions";
}

// The proposed name as a safe file name (letters, digits, "+-._", ending in ".wav", at most 200 bytes,
// never a reserved device name), or nullopt when it cannot be one.
std::optional<std::string> sanitize_region_name(std::string_view name);

// Writes `wav` as the key's file in the regions cache under `data_folder` and answers its full path.
Result<std::string, NativeExportError> write_region_file(const std::filesystem::path& data_folder,
                                                         std::string_view name, std::string_view key,
                                                         std::span<const std::uint8_t> wav);

}  // namespace velmo::native_export
