// The model heal's signature checks: the configured updater key, the manifest (one shot, from
// memory) and the archive (streamed from disk). Only prehashed minisign signatures pass.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/minisign/minisign.hpp"
#include "util/result.hpp"

namespace velmo::models {

// The key text: base64 of a minisign key file, or a bare minisign key.
Result<platform::minisign::PublicKey> parse_updater_pubkey(std::string_view key_text);

Status verify_manifest_signature(std::string_view key_text, std::string_view manifest,
                                 std::string_view sig_text);

// The archive's signature check fed piece by piece, so that the bytes can be taken as they arrive.
// `start` refuses what verify_archive_signature refuses before it reads the file; `finish` gives
// its verdict with the same texts.
class ArchiveSignatureCheck {
  public:
    static Result<ArchiveSignatureCheck> start(std::string_view key_text, std::string_view sig_text);
    // Starts over from the archive's first byte.
    void reset();
    void update(const void* data, std::size_t size);
    Status finish();

  private:
    ArchiveSignatureCheck() = default;
    platform::minisign::PublicKey key_{};
    platform::minisign::Signature sig_{};
    std::unique_ptr<platform::minisign::StreamVerifier> stream_;
};

Status verify_archive_signature(std::string_view key_text, const std::filesystem::path& archive,
                                std::string_view sig_text);

}  // namespace velmo::models
