// Small audio images for the decode and export tests: WAV built by hand, other containers encoded in memory.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/le_bytes.hpp"

namespace velmo::test::audio_images {

using Bytes = std::vector<std::uint8_t>;

using testsupport::put16;
using testsupport::put32;
using testsupport::put_tag;

// A RIFF/WAVE image: fmt (tag, channels, rate, bits) and a data chunk holding `data`. The data chunk's
// declared size is `declared_data` when given (to cut a file short).
inline Bytes wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 const Bytes& data, std::int64_t declared_data = -1) {
    Bytes b;
    // 44 bytes of headers: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the data chunk's
    // id and size.
    b.reserve(44 + data.size());
    put_tag(b, "RIFF");
    // A placeholder at offset 4, filled in below when the full length is known.
    put32(b, 0);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put32(b, 16);
    // Bytes per frame: 2 channels of 16 bits give 4, and at 44100 Hz a byte rate of 176400.
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    put_tag(b, "data");
    // Any value from 0 up is written as it is, so declaring 1000 over 100 real bytes looks like a
    // truncated file. The RIFF size still follows the real bytes.
    put32(b, declared_data >= 0 ? static_cast<std::uint32_t>(declared_data)
                                : static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    // The RIFF size leaves out its own 8-byte header: 4 data bytes make a 48-byte image and a size
    // of 40.
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

inline Bytes s16(std::initializer_list<int> samples) {
    Bytes b;
    // Going through int16_t keeps the two's complement bits: -2 is stored as FE FF.
    for (int s : samples) put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
    return b;
}

// Encodes interleaved samples (full-scale floats) in `format` in memory with the decoding library.
class MemoryFile {
  public:
    Bytes bytes;
    sf_count_t pos = 0;
    // The callbacks capture nothing, as C function pointers require; they reach the object through
    // the user pointer, so it must outlive the open handle.
    static SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void* u) {
            return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->bytes.size());
        };
        v.seek = [](sf_count_t off, int whence, void* u) {
            auto* f = static_cast<MemoryFile*>(u);
            const sf_count_t base = whence == SEEK_SET   ? 0
                                    : whence == SEEK_CUR ? f->pos
                                                         : sf_count_t(f->bytes.size());
            f->pos = base + off;
            return f->pos;
        };
        v.read = [](void* dst, sf_count_t n, void* u) {
            auto* f = static_cast<MemoryFile*>(u);
            const sf_count_t left = sf_count_t(f->bytes.size()) - f->pos;
            // Short at the end: with 30 bytes left, a request for 100 gives 30, and at the end 0.
            const sf_count_t take = n < left ? n : (left > 0 ? left : 0);
            std::memcpy(dst, f->bytes.data() + f->pos, static_cast<std::size_t>(take));
            f->pos += take;
            return take;
        };
        v.write = [](const void* src, sf_count_t n, void* u) {
            auto* f = static_cast<MemoryFile*>(u);
            // Grows but never shrinks, so going back to rewrite a header keeps the samples behind
            // it.
            if (f->bytes.size() < std::size_t(f->pos + n)) f->bytes.resize(std::size_t(f->pos + n));
            std::memcpy(f->bytes.data() + f->pos, src, static_cast<std::size_t>(n));
            f->pos += n;
            return n;
        };
        v.tell = [](void* u) { return static_cast<MemoryFile*>(u)->pos; };
        return v;
    }
};

inline Bytes encode(int format, int channels, int rate, const std::vector<int>& samples16) {
    MemoryFile file;
    SF_VIRTUAL_IO io = MemoryFile::io();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    // A format and channel combination that the library refuses gives an empty image.
    if (!sf) return {};
    std::vector<short> s(samples16.begin(), samples16.end());
    // Counts frames, not samples: 7 values in 2 channels write 3 frames and drop the last value.
    sf_writef_short(sf, s.data(), static_cast<sf_count_t>(s.size() / static_cast<std::size_t>(channels)));
    // Closing completes the header, so the bytes are taken only afterwards.
    sf_close(sf);
    return file.bytes;
}

// A 16-bit sine-ish ramp of `frames` frames.
inline std::vector<int> ramp(std::size_t frames, int channels) {
    std::vector<int> v(frames * static_cast<std::size_t>(channels));
    // Runs from -10000 in steps of 37 and wraps: index 540 gives 9980, index 541 gives -9983.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((i * 37) % 20000) - 10000;
    return v;
}

}  // namespace velmo::test::audio_images
