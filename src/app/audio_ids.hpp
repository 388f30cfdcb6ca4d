// Audio id blocks: each page takes a block number n (1..2,097,151) and puts it in the high 32 bits
// of every request id and sequence number it sends to the native audio commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/result.hpp"

namespace velmo::app {

inline constexpr std::uint64_t kLastAudioIdBlock = 0x1FFFFF;  // 2,097,151

// The process-wide counter: the last block given out (0 before the first).
std::atomic<std::uint64_t>& audio_id_block_counter();

// The last block given out, read with one atomic load.
inline std::uint64_t last_audio_id_block() { return audio_id_block_counter().load(); }

// The body of native_audio_client_id_base: takes the next block and answers n << 32. When the
// space is exhausted, records native_audio.client_id_blocks_exhausted and fails with its text.
Result<std::uint64_t> native_audio_client_id_base();

}  // namespace velmo::app
