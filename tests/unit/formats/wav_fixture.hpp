// Small RIFF/WAVE images built by hand, so a test can bend any field of the header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/le_bytes.hpp"

namespace velmo::formats::fixture {

using Bytes = std::vector<std::uint8_t>;

using testsupport::put16;
using testsupport::put32;
using testsupport::put_tag;

struct Chunk {
    std::string id;
    Bytes body;
    std::uint32_t declared_size;  // what the chunk header claims
};

inline Chunk chunk(const char* id, Bytes body) {
    auto n = static_cast<std::uint32_t>(body.size());
    return Chunk{id, std::move(body), n};
}

// A plain (tag 1 or 3) fmt body of 16 bytes.
inline Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::uint16_t align = 0) {
    if (align == 0) align = static_cast<std::uint16_t>(channels * bits / 8);
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    return b;
}

// A WAVE_FORMAT_EXTENSIBLE fmt body of 40 bytes with the given channel mask and sub-format tag.
inline Bytes fmt_extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                            std::uint32_t mask, std::uint16_t sub_tag = 1) {
    Bytes b = fmt_body(0xFFFE, channels, rate, bits);
    put16(b, 22);
    put16(b, bits);
    put32(b, mask);
    // Sub-format GUID: the tag followed by the fixed tail 0000-0010-8000-00AA00389B71.
    put16(b, sub_tag);
    const std::uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), std::begin(tail), std::end(tail));
    return b;
}

// "RIFF" size "WAVE" and the chunks, each padded to an even size.
inline Bytes riff(const std::vector<Chunk>& chunks, const char* riff_tag = "RIFF",
                  const char* wave_tag = "WAVE") {
    Bytes b;
    put_tag(b, riff_tag);
    put32(b, 0);
    put_tag(b, wave_tag);
    for (const auto& c : chunks) {
        put_tag(b, c.id.c_str());
        put32(b, c.declared_size);
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1) b.push_back(0);
    }
    const auto riff_size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = std::uint8_t(riff_size >> (8 * i));
    return b;
}

// A simple PCM file: fmt then data of `frames` frames of a ramp.
inline Bytes simple_wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t frames,
                        std::uint16_t tag = 1) {
    Bytes data(static_cast<std::size_t>(frames) * channels * bits / 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
    if (tag == 3) std::fill(data.begin(), data.end(), 0);  // float zeros, never NaN
    return riff({chunk("fmt ", fmt_body(tag, channels, rate, bits)), chunk("data", std::move(data))});
}

}  // namespace velmo::formats::fixture
