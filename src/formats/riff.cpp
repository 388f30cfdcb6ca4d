/*
 * Walks chunk headers in place; wave_chunks steers walk_riff_chunks through its visitor's return
 * value, and the fmt_body it returns is a view into the caller's bytes.
 */
#include "formats/riff.hpp"

namespace velmo::formats {

bool is_riff_wave(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
           std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

void walk_riff_chunks(std::span<const std::uint8_t> b, const std::function<bool(const RiffChunk&)>& visit) {
    const std::uint64_t size = b.size();
    std::uint64_t off = 12;
    // The first test keeps the unsigned subtraction from wrapping once a declared size has carried
    // off past the end.
    while (off <= size && size - off >= 8) {
        const std::uint8_t* h = b.data() + off;
        RiffChunk c;
        std::memcpy(c.id.data(), h, 4);
        c.declared_size = static_cast<std::uint32_t>(h[4]) | (static_cast<std::uint32_t>(h[5]) << 8) |
                          (static_cast<std::uint32_t>(h[6]) << 16) | (static_cast<std::uint32_t>(h[7]) << 24);
        c.header_offset = off;
        c.body_offset = off + 8;
        const std::uint64_t left = size - c.body_offset;
        c.available = c.declared_size < left ? c.declared_size : left;
        if (!visit(c)) return;
        // 64-bit sum, so a huge size cannot wrap back; body 20 with size 5 gives 26.
        off = c.body_offset + c.declared_size + (c.declared_size & 1u);
    }
}

WaveChunks wave_chunks(std::span<const std::uint8_t> b) {
    WaveChunks out;
    walk_riff_chunks(b, [&](const RiffChunk& c) {
        if (c.is("fmt ")) {
            if (!c.whole()) {
                // An earlier whole fmt stays in out, so callers test fmt_cut first.
                out.fmt_cut = true;
                return false;
            }
            out.fmt = c;
            out.fmt_body = b.subspan(c.body_offset, c.declared_size);
            return true;
        }
        if (c.is("data")) {
            // Taken even when cut: a header window often holds only the start of the samples.
            out.data = c;
            return false;
        }
        return true;
    });
    return out;
}

}  // namespace velmo::formats
