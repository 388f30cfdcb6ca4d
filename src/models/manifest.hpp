// The signed model manifest: its strict reader, the checks that decide whether this build can
// install what it describes, and the one path rule of the model store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmo::models {

// This build's platform key in the manifest.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";

struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
    bool operator==(const FileEntry&) const = default;
};

struct PlatformEntry {
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t unpacked_bytes = 0;
    std::vector<FileEntry> files;
    bool operator==(const PlatformEntry&) const = default;
};

struct Manifest {
    std::uint32_t schema = 0;
    std::string models_version;
    std::map<std::string, PlatformEntry> platforms;
};

// Reads the exact bytes as a Manifest. Records come as objects (keys in any order, unknown keys
// skipped, duplicates refused) or as arrays of their fields in declared order. Integers must be
// plain non-negative JSON integers. The error names the fault and its line and column.
Result<Manifest> read_manifest(std::string_view data);

// Reads and checks the manifest; answers this platform's entry or the refusal text.
Result<PlatformEntry> parse_models_manifest(std::string_view data);

// A relative path of non-empty parts other than "." and "..", with "/" as separator: no leading
// "/", no "\" or NUL, no ":" as second byte; one trailing "/" is allowed.
bool is_safe_relative_path(std::string_view path);

}  // namespace velmo::models
