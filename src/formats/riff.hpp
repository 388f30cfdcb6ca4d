// The RIFF chunk walk: the chunks of a RIFF/WAVE image in order, each with its declared size and how
// much of its body the bytes at hand hold. Never reads outside the given bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

namespace velmo::formats {

struct RiffChunk {
    std::array<char, 4> id{};
    std::uint64_t header_offset = 0;  // where the 8-byte chunk header starts
    std::uint64_t body_offset = 0;    // header_offset + 8
    std::uint32_t declared_size = 0;  // as the chunk header says
    std::uint64_t available = 0;      // body bytes present: min(declared_size, bytes left)

    bool is(const char (&tag)[5]) const { return std::memcmp(id.data(), tag, 4) == 0; }
    bool whole() const { return available == declared_size; }
};

// "RIFF" at byte 0 and "WAVE" at byte 8 of at least 12 bytes (the size field is not looked at).
bool is_riff_wave(std::span<const std::uint8_t> bytes);

// Calls `visit` for each chunk from offset 12 on, until `visit` answers false or fewer than 8 bytes
// remain for a chunk header. Chunks are word-aligned: an odd size is followed by a pad byte.
void walk_riff_chunks(std::span<const std::uint8_t> bytes,
                      const std::function<bool(const RiffChunk&)>& visit);

// What a WAVE header reader needs of the walk: the fmt and data chunks as the stream parse sees them.
struct WaveChunks {
    // The last fmt chunk before the data chunk whose body lies wholly inside the bytes.
    std::optional<RiffChunk> fmt;
    std::span<const std::uint8_t> fmt_body;
    // A fmt chunk runs past the end of the bytes; the walk stopped at it.
    bool fmt_cut = false;
    std::optional<RiffChunk> data;  // the walk stops at the data chunk
};

// The fmt and data chunks of a RIFF/WAVE image (the caller checks the tags).
WaveChunks wave_chunks(std::span<const std::uint8_t> bytes);

}  // namespace velmo::formats
