// Served bytes of any shape: the decode must refuse them or return consistent audio, and a short region
// of admitted audio must render to a WAV image of the size its header states.
//
// Input: declared rate (u32 LE), one byte of region choices, then the served bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/decode.hpp"
#include "native_export/render.hpp"

using namespace velmo::native_export;
using namespace velmo::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::uint32_t rate;
    std::memcpy(&rate, data, 4);
    const std::uint8_t choice = data[4];
    const std::span<const std::uint8_t> served(data + 5, size - 5);

    const auto mode = (choice & 1) ? DecodeAdmission::Monitoring : DecodeAdmission::Export;
    auto d = decode_served_bytes(served, rate, mode);
    if (!d.ok()) {
        if (d.error().message.empty()) std::abort();
        return 0;
    }
    if (d->channels.empty() || d->channels[0].empty() || d->sample_rate != rate) std::abort();
    for (const auto& ch : d->channels)
        if (ch.size() != d->channels[0].size()) std::abort();

    // A copy-path render of the first few milliseconds (the stretch is the library's, not ours to fuzz).
    if (d->channels.size() <= 8 && rate <= 192000) {
        auto img = render_region_wav(served, rate, {0, static_cast<double>(choice >> 1), 1.0, false, 0});
        if (img.ok()) {
            std::uint32_t data_len;
            std::memcpy(&data_len, img->data() + 40, 4);
            if (img->size() != 44u + data_len) std::abort();
        }
    }
    return 0;
}
