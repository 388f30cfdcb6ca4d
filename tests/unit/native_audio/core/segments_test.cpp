/*
 * Checks how a stream is cut into segments when source and device rates differ, and how the table
 * that holds the segments is built and emptied. The geometry turns two rates and a source length
 * into segment sizes, a count and padding, from which the span and length helpers work out one
 * segment's share. A table has one slot per segment, null until a segment is put there, and a
 * change counter that draining advances.
 */
#include "native_audio/core/segments.hpp"

#include <gtest/gtest.h>

namespace velmo::native_audio {
namespace {

TEST(StreamGeometry, SegmentsPadsAndCounts) {
    struct Case {
        std::uint32_t src, dev;
        std::uint64_t total;
        std::uint64_t seg_src, seg_out, count, pad, total_out;
    };
    // A full segment is about 0.75 s, raised so that it maps to whole output frames. From 22050 to
    // 48000 Hz the ratio is 147 to 320, so 16537.5 frames become 113 * 147 = 16611, giving 113 *
    // 320 = 36160. Padding is also a multiple of the source step, here 4 * 147 = 588.
    const Case cases[] = {
        {48000, 48000, 480000, 36000, 36000, 14, 512, 480000},
        {44100, 48000, 441000, 33075, 36000, 14, 588, 480000},
        {96000, 48000, 960000, 72000, 36000, 14, 768, 480000},
        {22050, 48000, 22050, 16611, 36160, 2, 588, 48000},
        {48000, 44100, 36000, 36000, 33075, 1, 640, 33075},
        // One frame past a segment: a second segment holding one output frame.
        {48000, 44100, 36001, 36000, 33075, 2, 640, 33076},
        // The whole output fits in the first segment, so the second is dropped and the first spans all
        // frames.
        {192000, 44100, 144001, 144000, 33075, 1, 1920, 33075},
        {8000, 48000, 1, 6000, 36000, 1, 512, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dev << ", " << c.total << " frames");
        auto g = stream_geometry(c.src, c.dev, c.total);
        // Must stop the test on failure, because the lines below dereference the result.
        ASSERT_TRUE(g.ok()) << g.error();
        EXPECT_EQ(g->segment_source_frames, c.seg_src);
        EXPECT_EQ(g->segment_output_frames, c.seg_out);
        EXPECT_EQ(g->segment_count, c.count);
        EXPECT_EQ(g->pad_frames, c.pad);
        EXPECT_EQ(g->total_output_frames, c.total_out);
        EXPECT_EQ(g->total_source_frames, c.total);
        // The last segment spans to the source's end and holds the rest of the output.
        const std::uint64_t last = g->segment_count - 1;
        // The last span can exceed the nominal size: with 144001 frames and one segment it is
        // 144001, not 144000.
        EXPECT_EQ(segment_source_span(*g, last), c.total - last * c.seg_src);
        EXPECT_EQ(segment_output_len(*g, last), c.total_out - last * c.seg_out);
        EXPECT_GT(segment_output_len(*g, last), 0u);
        // An index past the end has length 0 and must not wrap around in the unsigned subtraction.
        EXPECT_EQ(segment_output_len(*g, g->segment_count), 0u);
    }
}

TEST(StreamGeometry, Refusals) {
    EXPECT_EQ(stream_geometry(0, 48000, 10).error(), "invalid rates (0 -> 48000 Hz)");
    EXPECT_EQ(stream_geometry(44100, 0, 10).error(), "invalid rates (44100 -> 0 Hz)");
    EXPECT_EQ(stream_geometry(44100, 48000, 0).error(), "zero-length source");
}

TEST(StreamGeometry, ExtremeRatesStayConsistent) {
    // The largest rates and lengths must not overflow into nonsense: every segment holds output frames
    // and the segments cover the whole output exactly.
    const std::uint32_t rates[] = {1, 7, 8000, 44100, 48000, 192000, 4294967295u};
    for (auto src : rates) {
        for (auto dev : rates) {
            auto g = stream_geometry(src, dev, 1'000'003);
            ASSERT_TRUE(g.ok());
            SCOPED_TRACE(testing::Message() << src << " -> " << dev);
            ASSERT_GE(g->segment_count, 1u);
            EXPECT_GT(g->segment_output_frames, 0u);
            // Adding up the lengths exposes gaps and overlaps between segments that a look at the
            // last one alone would miss.
            std::uint64_t covered = 0;
            for (std::uint64_t i = 0; i < g->segment_count; ++i) covered += segment_output_len(*g, i);
            EXPECT_EQ(covered, g->total_output_frames);
        }
    }
}

// Makes a segment whose samples all have the same value, since the tests look at sizes and
// identity only. With zero channels there is no vector left to carry the frame count.
SegmentRef seg(std::size_t channels, std::size_t frames, std::uint32_t rate = 48000) {
    auto s = std::make_shared<Segment>();
    s->channels.assign(channels, std::vector<float>(frames, 0.5f));
    s->rate = rate;
    return s;
}

TEST(SegmentTable, StreamedAndWholeFileTables) {
    auto t = segment_table(2, 480000, 36000, 7, 48000);
    EXPECT_EQ(t.slots.size(), 14u);
    for (const auto& s : t.slots) EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t.channels, 2u);
    EXPECT_EQ(t.epoch, 7u);
    EXPECT_EQ(t.rate, 48000u);
    EXPECT_EQ(t.changes, 0u);

    // A zero channel count or segment length is raised to 1, so later divisions by them stay
    // valid, and the table has no slots despite its 100 frames.
    auto degenerate = segment_table(0, 100, 0, 1, 48000);
    EXPECT_TRUE(degenerate.slots.empty());
    EXPECT_EQ(degenerate.channels, 1u);
    EXPECT_EQ(degenerate.segment_frames, 1u);

    auto whole = single_segment_table(seg(3, 1000, 44100), 2);
    ASSERT_EQ(whole.slots.size(), 1u);
    EXPECT_EQ(whole.total_frames, 1000u);
    EXPECT_EQ(whole.segment_frames, 1000u);
    EXPECT_EQ(whole.channels, 3u);
    EXPECT_EQ(whole.rate, 44100u);

    auto empty_buffer = seg(2, 0);
    // The weak pointer is taken before the move, which leaves the callee as sole owner. It expires
    // only if the table has not kept the empty buffer.
    std::weak_ptr<const Segment> watch = empty_buffer;
    auto empty = single_segment_table(std::move(empty_buffer), 3);
    EXPECT_TRUE(empty.slots.empty());
    EXPECT_EQ(empty.total_frames, 0u);
    EXPECT_EQ(empty.segment_frames, 1u);
    EXPECT_TRUE(watch.expired());

    auto no_channels = single_segment_table(seg(0, 0), 3);
    EXPECT_TRUE(no_channels.slots.empty());
    EXPECT_EQ(no_channels.channels, 1u);
}

TEST(SegmentTable, DrainMovesResidentSegmentsInSlotOrder) {
    auto t = segment_table(1, 50, 10, 1, 48000);
    ASSERT_EQ(t.slots.size(), 5u);
    // These references outlive the slots, so the checks below can compare pointers and prove that
    // the same segments were moved, not copied.
    const auto a = seg(1, 10), b = seg(1, 10), c = seg(1, 10);
    t.slots[0] = a;
    t.slots[2] = b;
    t.slots[4] = c;
    // Starts above zero to show that draining adds one per moved segment, 5 + 3 = 8, and does not
    // reset the counter.
    t.changes = 5;
    std::vector<SegmentRef> out;
    out.push_back(seg(1, 1));  // what is already there stays
    drain_resident_segments(t, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1], a);
    EXPECT_EQ(out[2], b);
    EXPECT_EQ(out[3], c);
    EXPECT_EQ(t.changes, 8u);
    for (const auto& s : t.slots) EXPECT_EQ(s, nullptr);
    // With all slots null a second drain appends nothing and leaves the counter alone.
    drain_resident_segments(t, out);
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(t.changes, 8u);
}

}  // namespace
}  // namespace velmo::native_audio
