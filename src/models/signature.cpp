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
    if (auto decoded = ms::decode_base64(trimmed); decoded && util::is_valid_utf8(*decoded)) {
        if (auto k = ms::public_key_from_file_text(util::trim_unicode_space(*decoded))) return k;
    }
    auto bare = ms::public_key_from_base64(trimmed);
    if (!bare) return err("configured updater pubkey is invalid: " + bare.error());
    return bare;
}

Status verify_manifest_signature(std::string_view key_text, std::string_view manifest, std::string_view sig_text) {
    const auto key = VELMO_TRY(parse_updater_pubkey(key_text));
    const auto sig = VELMO_TRY(read_signature(sig_text));
    if (auto v = ms::verify(key, sig, manifest, false); !v)
        return err("model manifest signature verification FAILED: " + v.error());
    return {};
}

Status verify_archive_signature(std::string_view key_text, const std::filesystem::path& archive,
                                std::string_view sig_text) {
    const auto key = VELMO_TRY(parse_updater_pubkey(key_text));
    const auto sig = VELMO_TRY(read_signature(sig_text));
    auto stream = ms::StreamVerifier::start(key, sig);
    if (!stream) return err("model signature does not support streaming verification: " + stream.error());
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("could not open " + archive.string() + ": " + os_error_text(errno));
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err("could not read " + archive.string() + ": " + os_error_text(e));
        }
        if (n == 0) break;
        (*stream)->update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (auto v = (*stream)->finish(); !v) return err("model archive signature verification FAILED: " + v.error());
    return {};
}

}  // namespace velmo::models
