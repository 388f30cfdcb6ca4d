// The hosts' view of the embedded assets: each one decoded once, with its validator.
#include <brotli/decode.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "app/context.hpp"
#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::app {

namespace {

// The plain bytes of one raw brotli stream, or none when it is corrupt.
std::optional<std::string> brotli_decode(std::string_view in, std::size_t expected) {
    std::string out(expected, '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != expected)
        return std::nullopt;
    return out;
}

// A strong validator of `bytes`: a quoted 128-bit BLAKE2b digest in hex.
std::string etag_of(std::string_view bytes) {
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return "\"" + std::string(hex) + "\"";
}

struct DecodedAsset {
    const EmbeddedAsset* entry = nullptr;
    std::string plain;  // for an entry stored compressed
    std::string etag;
    bool usable = true;
};

}  // namespace

platform::host::AssetResolver make_asset_resolver(const AssetTable& table) {
    // Every asset is decoded once, here; the hosts only choose which form to send.
    if (sodium_init() < 0) util::panic("libsodium could not be initialised");
    auto decoded = std::make_shared<std::vector<DecodedAsset>>(table.count);
    for (std::size_t i = 0; i < table.count; ++i) {
        const EmbeddedAsset& e = table.entries[i];
        DecodedAsset& d = (*decoded)[i];
        d.entry = &e;
        const std::string_view stored(reinterpret_cast<const char*>(e.data), e.size);
        if (std::string_view(e.encoding) == "br") {
            auto plain = brotli_decode(stored, e.plain_size);
            if (!plain) {
                util::console_line(std::string("[assets] ") + e.path +
                                   ": the stored brotli stream does not decode");
                d.usable = false;
                continue;
            }
            d.plain = std::move(*plain);
            d.etag = etag_of(d.plain);
        } else {
            d.etag = etag_of(stored);
        }
    }
    const AssetTable* t = &table;
    return [t, decoded](std::string_view path) -> std::optional<platform::host::Asset> {
        const EmbeddedAsset* a = t->lookup(path);
        if (!a) return std::nullopt;
        const DecodedAsset& d = (*decoded)[static_cast<std::size_t>(a - t->entries)];
        if (!d.usable) return std::nullopt;
        platform::host::Asset out;
        const std::string_view stored(reinterpret_cast<const char*>(a->data), a->size);
        const bool compressed = std::string_view(a->encoding) == "br";
        out.plain = compressed ? std::string_view(d.plain) : stored;
        if (compressed) out.brotli = stored;
        out.etag = d.etag;
        out.mime = a->mime;
        return out;
    };
}

}  // namespace velmo::app
