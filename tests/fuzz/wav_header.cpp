// Header windows of any shape: the parse must refuse or prove a consistent header, never read outside
// the window, and the frames it admits must convert.
//
// Input: declared rate (u32 LE), extra served bytes beyond the window (u32 LE), then the window.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "native_audio/layout.hpp"
#include "native_audio/wav.hpp"

using namespace velmo::native_audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint32_t rate, extra;
    std::memcpy(&rate, data, 4);
    std::memcpy(&extra, data + 4, 4);
    const std::span<const std::uint8_t> window(data + 8, size - 8);
    const std::uint64_t served = window.size() + extra;

    (void)layout_label(std::nullopt);
    const auto file_layout = layout_from_file_bytes(window, 1 + (extra & 7));
    (void)layout_report(file_layout);

    auto h = parse_wav_header(window, served, rate);
    if (!h.ok()) return 0;
    const WavStreamHeader& w = *h;
    if (w.channels == 0 || w.channels > kMaxSourceChannels || w.block_align == 0 || w.rate != rate ||
        w.frames * w.block_align != w.data_len || w.data_offset + w.data_len > served ||
        w.block_align != w.channels * pcm_bytes_per_sample(w.format))
        std::abort();

    // Convert what the window holds of the data chunk, in whole frames.
    if (w.data_offset < window.size()) {
        std::size_t avail = window.size() - w.data_offset;
        avail = std::min<std::size_t>(avail, w.data_len);
        avail -= avail % w.block_align;
        auto samples = convert_pcm_segment(window.subspan(w.data_offset, avail), w.format, w.channels);
        if (!samples.ok() || samples->size() != w.channels) std::abort();
        for (const auto& ch : *samples)
            if (ch.size() != avail / w.block_align) std::abort();
    }
    return 0;
}
