// The readers of minisign signatures and keys, in every form the model heal accepts, on any text;
// the first byte picks the reader. They must refuse or read, never crash; a signature and key
// that read go on to a verification that must refuse or pass cleanly.
#include <cstdint>
#include <string_view>

#include "models/signature.hpp"
#include "platform/minisign/minisign.hpp"

using namespace velmo;
namespace ms = velmo::platform::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            (void)ms::signature_from_text(text);
            break;
        case 1:
            (void)ms::public_key_from_file_text(text);
            break;
        case 2:
            (void)ms::public_key_from_base64(text);
            break;
        default: {
            // A key text and a signature text, split at the first NUL; the message is the key text.
            const auto nul = text.find('\0');
            if (nul == std::string_view::npos) {
                (void)models::parse_updater_pubkey(text);
                break;
            }
            const std::string_view key = text.substr(0, nul), sig = text.substr(nul + 1);
            (void)models::verify_manifest_signature(key, key, sig);
            (void)models::ArchiveSignatureCheck::start(key, sig);
        }
    }
    return 0;
}
