/*
 * Hands out block numbers from one process-wide atomic counter until the last block is taken.
 */
#include "app/audio_ids.hpp"

#include "diagnostics/global.hpp"

namespace velmo::app {

std::atomic<std::uint64_t>& audio_id_block_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

Result<std::uint64_t> native_audio_client_id_base() {
    auto& counter = audio_id_block_counter();
    std::uint64_t current = counter.load();
    while (current < kLastAudioIdBlock) {
        // A failed exchange reloads current, so the limit is tested again before the next try.
        // From 0, the winner stores 1 and answers 4,294,967,296.
        if (counter.compare_exchange_weak(current, current + 1)) return (current + 1) << 32;
    }
    diagnostics::diag_event(
        "native_audio.client_id_blocks_exhausted", diagnostics::Level::Error,
        "the client id block space is exhausted; native playback is refused for this page "
        "(VELMO-204)");
    return err(std::string("native_audio_client_id_base: the client id block space is exhausted"));
}

}  // namespace velmo::app
