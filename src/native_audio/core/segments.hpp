// Segment geometry of a streamed source, the shared segment buffers and the engine's segment table.
//
// A streamed source is cut into segments of about 0.75 s whose source and output lengths stand in
// exactly the rate ratio. The engine plays from a table with one slot per segment; the fill worker
// builds segments and hands them over by message, and never touches a table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.hpp"

namespace velmo::native_audio {

// The segment plan of one streamed source against one device rate.
struct StreamGeometry {
    std::uint64_t segment_source_frames = 0;  // a multiple of the reduced source step
    std::uint64_t segment_output_frames = 0;  // at the device rate
    std::uint64_t total_source_frames = 0;
    std::uint64_t total_output_frames = 0;  // at least 1
    std::uint64_t segment_count = 0;
    std::uint64_t pad_frames = 0;  // resampler context read on both sides; a multiple of the source step
    std::uint32_t source_rate = 0;
    std::uint32_t device_rate = 0;
    bool operator==(const StreamGeometry&) const = default;
};

// Errors: "invalid rates ({src} -> {dev} Hz)", "zero-length source".
Result<StreamGeometry> stream_geometry(std::uint32_t source_rate, std::uint32_t device_rate,
                                       std::uint64_t total_frames);

// Output frames of segment i: the segment length, the rest of the source for the last one, 0 past the end.
std::uint64_t segment_output_len(const StreamGeometry& g, std::uint64_t index);
// Source frames of segment i: the segment length, everything to the source's end for the last one.
std::uint64_t segment_source_span(const StreamGeometry& g, std::uint64_t index);

// An immutable buffer of samples at `rate`, one vector per source channel, all of one length.
struct Segment {
    std::vector<std::vector<float>> channels;
    std::uint32_t rate = 0;
    // The first channel's length; 0 without channels.
    std::uint64_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};
using SegmentRef = std::shared_ptr<const Segment>;

// The engine's table of one source.
struct SegmentTable {
    std::vector<SegmentRef> slots;
    std::uint64_t channels = 1;        // at least 1
    std::uint64_t total_frames = 0;    // output frames
    std::uint64_t segment_frames = 1;  // at least 1
    std::uint64_t epoch = 0;
    std::uint64_t changes = 0;  // installs, evictions and drained segments since it was built
    std::uint32_t rate = 0;
};

// An empty table for a streamed source: ceil(total / segment_frames) slots (none for segment_frames 0).
// Makes exactly one allocation, the slot list.
SegmentTable segment_table(std::uint64_t channels, std::uint64_t total_frames, std::uint64_t segment_frames,
                           std::uint64_t epoch, std::uint32_t rate);

// The table of a whole-file source: one slot holding the buffer, or no slot (buffer released) when it
// has no frame.
SegmentTable single_segment_table(SegmentRef buffer, std::uint64_t epoch);

// Moves every resident segment into `out` in slot order, one change per segment moved. Allocates only
// when `out` has no room left.
void drain_resident_segments(SegmentTable& table, std::vector<SegmentRef>& out);

}  // namespace velmo::native_audio
