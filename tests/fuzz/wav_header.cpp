// Header windows of any shape: the parse must refuse or prove a consistent header, never read outside
// the window, and the frames it admits must convert.
//
// Input: declared rate (u32 LE), extra served bytes beyond the window (u32 LE), then the window.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/layout.hpp"
#include "formats/wav.hpp"
#include "native_audio/core/downmix.hpp"

using namespace velmo::formats;
using namespace velmo::native_audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint32_t rate, extra;
    std::memcpy(&rate, data, 4);
    std::memcpy(&extra, data + 4, 4);
    const std::span<const std::uint8_t> window(data + 8, size - 8);
    const std::uint64_t served = window.size() + extra;

    // The layout readers take the same bytes: a whole file, a device mix format, a channel layout blob.
    const auto file_layout = layout_from_file_bytes(window, 1 + (extra & 7));
    (void)layout_report(file_layout);
    const std::uint64_t device_channels = (extra >> 8) & 31;
    for (const auto& device : {device_layout_from_wave_format(window, device_channels),
                               layout_from_channel_layout_blob(window, device_channels)}) {
        if (device && device->size() != device_channels) std::abort();
        (void)layout_label(device);
    }

    auto h = parse_wav_header(window, served, rate);
    if (!h.ok()) return 0;
    const WavStreamHeader& w = *h;

    // Matrices for the parsed source against a device read from the same bytes.
    const auto device = device_layout_from_wave_format(window, device_channels);
    const std::size_t dc = device ? device->size() : 2;
    const VoicePlan plan = output_voice_plan(device, (extra & 1) != 0, {0, 1}, dc);
    const MixMatrix direct = mix_matrix(w.layout, w.channels, device, dc, plan);
    const ChannelPlan cp = resolve_channel_plan(w.layout, w.channels, device, dc, plan);
    if (direct.rows != dc || direct.cols != w.channels || cp.voice.cols != w.channels || cp.route.rows < 1)
        std::abort();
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
