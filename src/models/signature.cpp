/*
 * Checks texts and bytes against the configured updater key and answers with an empty status or a
 * refusal that says which step failed. Both checks read the key before the signature, so when both
 * are bad the key's error is the one reported. The manifest is verified in one call from memory.
 * The archive goes through ArchiveSignatureCheck, which keeps the parsed key and signature beside
 * the stream so that a second pass needs no parsing: start, update for each piece in order, then
 * finish, with reset before feeding from the first byte again.
 */
#include "models/signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "models/internal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

namespace ms = platform::minisign;

namespace {

using internal::os_error_text;

Result<ms::Signature> read_signature(std::string_view sig_text) {
    auto sig = ms::signature_from_text(util::trim_unicode_space(sig_text));
    if (!sig) return err("malformed model signature: " + sig.error());
    return sig;
}

}  // namespace

Result<ms::PublicKey> parse_updater_pubkey(std::string_view key_text) {
    std::string_view trimmed = util::trim_unicode_space(key_text);
    // The wrapped form is tried first. A failure at any of its steps falls through to the bare
    // reading, so the error of a text that fits neither form is the bare reading's.
    if (auto decoded = ms::decode_base64(trimmed); decoded && util::is_valid_utf8(*decoded)) {
        if (auto k = ms::public_key_from_file_text(util::trim_unicode_space(*decoded))) return k;
    }
    auto bare = ms::public_key_from_base64(trimmed);
    if (!bare) return err("configured updater pubkey is invalid: " + bare.error());
    return bare;
}

Status verify_manifest_signature(std::string_view key_text, std::string_view manifest,
                                 std::string_view sig_text) {
    const auto key = VELMO_TRY(parse_updater_pubkey(key_text));
    const auto sig = VELMO_TRY(read_signature(sig_text));
    if (auto v = ms::verify(key, sig, manifest, false); !v)
        return err("model manifest signature verification FAILED: " + v.error());
    return {};
}

Result<ArchiveSignatureCheck> ArchiveSignatureCheck::start(std::string_view key_text,
                                                           std::string_view sig_text) {
    ArchiveSignatureCheck c;
    c.key_ = VELMO_TRY(parse_updater_pubkey(key_text));
    c.sig_ = VELMO_TRY(read_signature(sig_text));
    auto stream = ms::StreamVerifier::start(c.key_, c.sig_);
    if (!stream) return err("model signature does not support streaming verification: " + stream.error());
    c.stream_ = std::move(*stream);
    return c;
}

void ArchiveSignatureCheck::reset() {
    // The key and signature were accepted by start(), so a new stream cannot be refused.
    if (auto stream = ms::StreamVerifier::start(key_, sig_)) stream_ = std::move(*stream);
}

// Needs the stream that start() sets before it hands out a check; a check that has been moved from
// has none.
void ArchiveSignatureCheck::update(const void* data, std::size_t size) { stream_->update(data, size); }

Status ArchiveSignatureCheck::finish() {
    if (auto v = stream_->finish(); !v)
        return err("model archive signature verification FAILED: " + v.error());
    return {};
}

Status verify_archive_signature(std::string_view key_text, const std::filesystem::path& archive,
                                std::string_view sig_text) {
    // Key and signature are judged before the archive is opened, so their errors come ahead of a
    // missing file's.
    auto check = VELMO_TRY(ArchiveSignatureCheck::start(key_text, sig_text));
    auto fd = internal::open_regular_file(archive, O_RDONLY);
    if (!fd) return err("could not open " + archive.string() + ": " + fd.error());
    if (auto r = internal::read_to_end(fd->get(), [&](const char* p, std::size_t n) { check.update(p, n); });
        !r)
        return err("could not read " + archive.string() + ": " + r.error());
    return check.finish();
}

}  // namespace velmo::models
