// Turns the model archive (a gzip tar) into a complete, marked models folder and swaps it in
// place of the old one. Every tar entry is checked before anything of it is written: plain
// files and folders only, safe relative names, no version marker of its own, and a size budget.
// Files are written 0644 and folders 0755 under the staging folder, never through a link.
//
// The unpack itself (`unpack_tar_gz`) is the one safe tar reader of the tree: any archive that is
// unpacked into a folder of ours goes through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/manifest.hpp"
#include "models/required_files.hpp"
#include "util/result.hpp"

namespace velmo::models {

// The name of a tar type flag in refusals ("Symlink", "XGlobalHeader", "__Nonexhaustive(99)").
std::string tar_type_name(unsigned char flag);

// unpacked_bytes * 11 / 10, the product saturating.
std::uint64_t unpack_cap(std::uint64_t unpacked_bytes);

// What one unpack allows.
struct UnpackRules {
    // Upper bound on the archive's counted bytes: 512 for every header block (long-name and pax
    // records, folders and empty files included), plus the length of every long-name and pax
    // record, plus every entry's declared size. T equal to the cap passes.
    std::uint64_t size_cap = 0;
    // Files whose archive mode has an execute bit are written 0755 instead of 0644.
    bool keep_exec_bits = false;
    // Called with each entry's name (UTF-8, invalid bytes replaced) after the type and path checks
    // and before the size check; a text refuses the archive with that text.
    std::function<std::optional<std::string>(const std::string& name)> refuse_name;
};

// The archive's bytes in order, one piece per call: the next piece (valid until the next call),
// an empty piece at the end, or an error text.
using ArchivePieces = std::function<Result<std::string_view>()>;

// Unpacks the gzip tar read from `pieces` into `dest` (created with its parents when missing; an
// existing folder is accepted). Only regular files ('0', NUL) and folders ('5'); long names and
// pax records apply to the entry that follows; every other type, a global pax header included,
// refuses the archive, as does an unsafe path or a budget overrun. Nothing is written through a
// link, and nothing outside `dest`. On failure what was written stays in `dest` for the caller to
// delete. The failure texts:
//   "could not create staging dir: ...", "corrupt archive: ...", "corrupt archive entry: ...",
//   "archive contains a disallowed entry type (Symlink) — refusing to unpack", "archive entry
//   '<name>' has an unsafe path", the text of `refuse_name`, "archive unpacks past the declared
//   size cap (<cap> bytes) — refusing", "could not unpack '<name>': ...", "archive entry '<name>'
//   escaped the staging dir".
Status unpack_tar_gz(const ArchivePieces& pieces, const std::filesystem::path& dest,
                     const UnpackRules& rules);

// The same, read from the file at `archive` ("could not open archive: ..." when it cannot be).
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                     const UnpackRules& rules);

// The rules of a models archive: `size_cap`, and a version marker at the top refuses.
UnpackRules models_unpack_rules(std::uint64_t size_cap);

// Checks the unpacked `staging` against `entry`, writes the marker, calls `before_swap` and swaps
// `staging` in as `models_dir` (the old folder moves aside to models.old-<pid> and is deleted).
// The failure text on any refusal or error.
Status install_unpacked_models(const std::filesystem::path& staging, const PlatformEntry& entry,
                               const std::filesystem::path& models_dir,
                               const std::function<void()>& before_swap);

}  // namespace velmo::models
