// Turns the verified model archive (a gzip tar) into a complete, marked models folder and swaps
// it in place of the old one. Every tar entry is checked before anything of it is written: plain
// files and folders only, safe relative names, no version marker of its own, and a size budget.
// Files are written 0644 and folders 0755 under the staging folder, never through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "models/manifest.hpp"
#include "util/result.hpp"

namespace velmo::models {

// The seven files this build's sidecar needs, in the order they are looked for.
inline constexpr std::string_view kRequiredModelFiles[] = {
    "clap/clap_audio.onnx",         "clap/clap_text.onnx",     "roberta-base/config.json",
    "roberta-base/tokenizer.json",  "roberta-base/tokenizer_config.json", "roberta-base/vocab.json",
    "roberta-base/merges.txt",
};

// The name of a tar type flag in refusals ("Symlink", "XGlobalHeader", "__Nonexhaustive(99)").
std::string tar_type_name(unsigned char flag);

// unpacked_bytes * 11 / 10, the product saturating.
std::uint64_t unpack_cap(std::uint64_t unpacked_bytes);

// Unpacks `archive` into `staging`, checks it against `entry`, writes the marker, calls
// `before_swap` and swaps `staging` in as `models_dir` (the old folder moves aside to
// models.old-<pid> and is deleted). The failure text on any refusal or error.
Status install_models_archive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                              std::uint64_t size_cap, const PlatformEntry& entry,
                              const std::filesystem::path& models_dir, const std::function<void()>& before_swap);

}  // namespace velmo::models
