/*
 * Parses minisign keys and signatures from text and checks them with libsodium. The parsers settle
 * only the layout: base64, byte counts, algorithm tag and the trusted comment's prefix. Whether a
 * signature holds is decided by the one-shot check or at the end of a stream. Both compare key ids
 * first, then check the signature over the data or its hash, then the global signature. A stream
 * is started, fed in order and finished once.
 */
#include "platform/minisign/minisign.hpp"

#include <sodium.h>

#include <cstring>

namespace velmo::platform::minisign {

namespace {

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Cuts the next line off `rest` without its line ending: "a\r\nb" gives "a" and leaves "b". `rest`
// is empty both after an unterminated last line and after a final newline.
std::string_view first_line(std::string_view& rest) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Status check_ed25519(const std::array<std::uint8_t, 64>& sig, const unsigned char* msg, std::size_t len,
                     const std::array<std::uint8_t, 32>& key) {
    if (crypto_sign_verify_detached(sig.data(), msg, len, key.data()) != 0)
        return err(std::string(kVerificationFailed));
    return {};
}

// The signed message is the 64 raw signature bytes followed by the trusted comment without its
// prefix, which ties the comment to this one signature. The untrusted comment is covered by
// neither check.
Status check_global(const PublicKey& key, const Signature& sig) {
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    return check_ed25519(sig.global_signature, reinterpret_cast<const unsigned char*>(global.data()),
                         global.size(), key.key);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    if (!sodium_ready()) return err(std::string("the crypto library could not be initialised"));
    if (text.empty()) return std::string();
    // Room for each full group of 4 characters plus 3 spare bytes: a 56-character key line gets 45
    // bytes and decodes to 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it can't use and may still
    // report success, so `end` must also have reached the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return err(std::string(kInvalidEncoding));
    out.resize(len);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    (void)sodium_ready();
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<PublicKey> public_key_from_base64(std::string_view text) {
    auto bytes = decode_base64(text);
    // 2 bytes of algorithm tag, 8 of key id and 32 of key make 42. Empty text decodes without
    // error and is turned away here by its size.
    if (!bytes || bytes->size() != 42) return err(std::string(kInvalidEncoding));
    std::string_view alg(bytes->data(), 2);
    if (alg != "Ed" && alg != "ED") return err(std::string(kUnsupportedAlgorithm));
    PublicKey k;
    std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(k.key.data(), bytes->data() + 10, 32);
    return k;
}

Result<PublicKey> public_key_from_file_text(std::string_view text) {
    std::string_view rest = text;
    std::string_view comment = first_line(rest);
    // Text without a newline has no key line. "comment\n" gets past this test, but its empty key
    // line then fails the 42-byte check.
    if (rest.empty() && text.find('\n') == std::string_view::npos) return err(std::string(kInvalidEncoding));
    std::string_view key_line = first_line(rest);
    auto k = public_key_from_base64(key_line);
    if (!k) return k;
    k->untrusted_comment = std::string(comment);
    return k;
}

Result<Signature> signature_from_text(std::string_view text) {
    std::string_view rest = text;
    std::string_view lines[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && rest.empty()) return err(std::string(kInvalidEncoding));
        lines[i] = first_line(rest);
    }
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].substr(0, kTrusted.size()) != kTrusted) return err(std::string(kInvalidEncoding));
    auto sig = decode_base64(lines[1]);
    if (!sig || sig->size() != 74) return err(std::string(kInvalidEncoding));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return err(std::string(kInvalidEncoding));
    std::string_view alg(sig->data(), 2);
    Signature s;
    if (alg == "ED")
        s.prehashed = true;
    else if (alg == "Ed")
        s.prehashed = false;
    else
        return err(std::string(kUnsupportedAlgorithm));
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    std::memcpy(s.global_signature.data(), global->data(), 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.untrusted_comment = std::string(lines[0]);
    return s;
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data, bool allow_legacy) {
    if (!sodium_ready()) return err(std::string(kVerificationFailed));
    if (key.key_id != sig.key_id) return err(std::string(kDifferentKey));
    if (!sig.prehashed && !allow_legacy) return err(std::string(kUnexpectedAlgorithm));
    if (sig.prehashed) {
        // The signature covers this unkeyed 64-byte digest, so its length and lack of a key must
        // match those in StreamVerifier, or the two checks would disagree.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        if (auto s = check_ed25519(sig.signature, digest, sizeof digest, key.key); !s) return s;
    } else {
        if (auto s = check_ed25519(sig.signature, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size(), key.key);
            !s)
            return s;
    }
    return check_global(key, sig);
}

struct StreamVerifier::Hash {
    crypto_generichash_state state;
};

StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& sig)
    : key_(key), sig_(sig), hash_(std::make_unique<Hash>()) {
    // The digest length goes into BLAKE2b's starting state, so it must equal the length asked for
    // in finish().
    crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}
StreamVerifier::~StreamVerifier() = default;

Result<std::unique_ptr<StreamVerifier>> StreamVerifier::start(const PublicKey& key, const Signature& sig) {
    if (!sodium_ready()) return err(std::string(kVerificationFailed));
    if (key.key_id != sig.key_id) return err(std::string(kDifferentKey));
    // A legacy signature covers the data itself, which a verifier that keeps only a hash state no
    // longer has at the end.
    if (!sig.prehashed) return err(std::string(kLegacyStreaming));
    return std::unique_ptr<StreamVerifier>(new StreamVerifier(key, sig));
}

void StreamVerifier::update(const void* data, std::size_t size) {
    crypto_generichash_update(&hash_->state, static_cast<const unsigned char*>(data), size);
}

// Finalising uses up the hash state, so nothing may be fed or finished again afterwards.
Status StreamVerifier::finish() {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash_->state, digest, sizeof digest);
    if (auto s = check_ed25519(sig_.signature, digest, sizeof digest, key_.key); !s) return s;
    return check_global(key_, sig_);
}

}  // namespace velmo::platform::minisign
