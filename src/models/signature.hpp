// The model heal's signature checks: the configured updater key, the manifest (one shot, from
// memory) and the archive (streamed from disk). Only prehashed minisign signatures pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/minisign/minisign.hpp"
#include "util/result.hpp"

namespace velmo::models {

// The key text: base64 of a minisign key file, or a bare minisign key.
Result<platform::minisign::PublicKey> parse_updater_pubkey(std::string_view key_text);

Status verify_manifest_signature(std::string_view key_text, std::string_view manifest, std::string_view sig_text);

Status verify_archive_signature(std::string_view key_text, const std::filesystem::path& archive,
                                std::string_view sig_text);

}  // namespace velmo::models
