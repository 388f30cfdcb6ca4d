// Minisign verification on libsodium: public keys (key file or bare key), text signatures, one-shot
// and streaming checks of prehashed (BLAKE2b-512) Ed25519 signatures with their global signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmo::platform::minisign {

// The verifier's failure texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kLegacyStreaming =
    "Legacy signatures are not supported with streaming verification";

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    std::string untrusted_comment;
};

struct Signature {
    bool prehashed = true;  // "ED"; "Ed" is the legacy form over the data itself
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
    std::string untrusted_comment;
};

// Strict standard base64 ("+", "/", "=" padding required, canonical).
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// A bare key: base64 of the algorithm, key id and Ed25519 key (42 bytes).
Result<PublicKey> public_key_from_base64(std::string_view text);
// A key file: an untrusted comment line, then the bare key line.
Result<PublicKey> public_key_from_file_text(std::string_view text);
// The four-line text form of a signature.
Result<Signature> signature_from_text(std::string_view text);

// One-shot check of `data`; legacy signatures are refused unless `allow_legacy`.
Status verify(const PublicKey& key, const Signature& sig, std::string_view data, bool allow_legacy);

// A streaming check over data fed in chunks (prehashed signatures only).
class StreamVerifier {
  public:
    // Refuses a signature of another key, then a legacy signature.
    static Result<std::unique_ptr<StreamVerifier>> start(const PublicKey& key, const Signature& sig);
    ~StreamVerifier();
    void update(const void* data, std::size_t size);
    // Checks the signature over the digest and the global signature.
    Status finish();

  private:
    StreamVerifier(const PublicKey& key, const Signature& sig);
    PublicKey key_;
    Signature sig_;
    struct Hash;
    std::unique_ptr<Hash> hash_;
};

}  // namespace velmo::platform::minisign
