// Source tables for the wrapper's tests: whole-file tables made by a generator, and click tracks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "native_audio/core/segments.hpp"

namespace velmo::native_audio::test {

// A whole-file table at `rate` of `channels` identical channels made by `gen`.
template <class Gen>
SegmentTable whole_table(std::size_t frames, std::size_t channels, Gen gen, std::uint64_t epoch = 1,
                         std::uint32_t rate = 48000) {
    auto s = std::make_shared<Segment>();
    s->rate = rate;
    s->channels.assign(channels, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (auto& ch : s->channels) ch[i] = gen(i);
    return single_segment_table(std::move(s), epoch);
}

// Stereo clicks of 32 frames at 0.9, one every `every` frames from `first`.
inline SegmentTable click_table(std::size_t frames, std::size_t first, std::size_t every) {
    return whole_table(frames, 2,
                       [=](std::size_t i) { return i >= first && (i - first) % every < 32 ? 0.9f : 0.0f; });
}

}  // namespace velmo::native_audio::test
