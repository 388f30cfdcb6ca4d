/*
 * Checks how an analysis folds blocks of samples into minimum, maximum and RMS per bucket, counts
 * each source frame once, and hands the result out as a binary buffer. Blocks go in through
 * absorb_frames, labelled as coming from the fill or the sweep; what comes out is read through
 * status events, feed counters and the encoded buffer, which decode() turns back into fields. Each
 * change raises a revision, and a reader that passes the current revision gets no new buffer.
 * Other tests cover the cache of analyses, feeds on several threads and the worker that absorbs a
 * whole source.
 */
#include "native_audio/io/analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "support/wait.hpp"

namespace na = velmo::native_audio;
using Counters = std::pair<std::uint64_t, std::uint64_t>;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    // Held by shared pointer so that the function given to an analysis sees later moves of the
    // clock. It begins an hour in, which leaves room to set it back.
    std::shared_ptr<std::chrono::steady_clock::time_point> t =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    na::AnalysisClock fn() const {
        return [t = t] { return *t; };
    }
    void advance(std::chrono::milliseconds d) { *t += d; }
};

struct Events {
    // Shared between copies: make() takes Events by value, yet what its emitter records shows up
    // in the test's own object.
    std::shared_ptr<std::vector<na::AnalysisStatus>> seen =
        std::make_shared<std::vector<na::AnalysisStatus>>();
    na::AnalysisEmitter fn() const {
        return [s = seen](const na::AnalysisStatus& st) { s->push_back(st); };
    }
};

// Multi-byte fields are little-endian, so the lowest byte comes first.
std::uint16_t u16(const na::Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(const na::Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so each shift makes room for the next lower one.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}
std::uint64_t u64(const na::Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// The buffer read back the way the page reads it.
struct Decoded {
    std::uint16_t version = 0, flags = 0;
    std::uint64_t gen = 0, revision = 0, frames = 0, covered = 0;
    std::uint32_t rate = 0, channels = 0, buckets = 0;
    std::string failure;
    std::vector<bool> done;
    std::vector<std::vector<float>> min, max, rms;  // [channel][bucket]
};

// Reads the fixed 54-byte header, then the failure text, the done bitmap and the floats. The size
// checks tie the buffer's length to its own header fields.
Decoded decode(const na::Bytes& b) {
    Decoded d;
    EXPECT_GE(b.size(), 54u);
    EXPECT_EQ(std::memcmp(b.data(), "ZUNA", 4), 0);
    d.version = u16(b, 4);
    d.flags = u16(b, 6);
    d.gen = u64(b, 8);
    d.revision = u64(b, 16);
    d.frames = u64(b, 24);
    d.rate = u32(b, 32);
    d.channels = u32(b, 36);
    d.buckets = u32(b, 40);
    d.covered = u64(b, 44);
    const std::size_t len = u16(b, 52);
    d.failure.assign(reinterpret_cast<const char*>(b.data()) + 54, len);
    // Flag 4 marks the unchanged answer, which ends after the header; the bitmap and the
    // statistics stay empty in the result.
    if (d.flags & 4) {
        EXPECT_EQ(b.size(), 54u);
        return d;
    }
    std::size_t at = 54 + len;
    // One bit a bucket, lowest bit first: bucket 10 is bit 2 of byte 1.
    for (std::uint32_t i = 0; i < d.buckets; ++i) d.done.push_back((b[at + i / 8] >> (i % 8)) & 1);
    // Rounded up to whole bytes, so 3 buckets still take one.
    at += (d.buckets + 7) / 8;
    EXPECT_EQ(b.size(), at + std::size_t(d.channels) * 3 * d.buckets * 4);
    // Takes the next float and moves the position on, so the calls below must come in the order of
    // the buffer.
    auto f32 = [&] {
        std::uint32_t bits = u32(b, at);
        at += 4;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    };
    // Each channel stores all its minima, then all its maxima, then all its RMS values.
    for (std::uint32_t c = 0; c < d.channels; ++c) {
        for (auto* v : {&d.min, &d.max, &d.rms}) {
            v->emplace_back();
            for (std::uint32_t i = 0; i < d.buckets; ++i) v->back().push_back(f32());
        }
    }
    return d;
}

// Takes the bucket count directly, so a test can have 2 or 4 buckets where analysis_bucket_count
// gives at least 2048. The 200 ms is the least time between two ordinary announcements.
na::AnalysisRef make(std::uint64_t frames, std::uint64_t channels, std::uint32_t rate, std::uint32_t buckets,
                     Events ev = {}, ManualClock clock = {}) {
    return na::new_analysis(na::AnalysisGeometry{frames, channels, rate, buckets}, ev.fn(),
                            na::AnalysisOptions{200ms, clock.fn()});
}

// Sample i of channel c is base + c + i / 1000, so channels and positions differ in value.
std::vector<std::vector<float>> ramp(std::size_t channels, std::size_t n, float base) {
    std::vector<std::vector<float>> v(channels, std::vector<float>(n));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < n; ++i) v[c][i] = base + float(c) + float(i) / 1000.0f;
    return v;
}

}  // namespace

// 30 s gives 6000 buckets, and a single frame more rounds up to 6001. 10 s would give 2000 and is
// raised to 2048; 100 s would give 20000 and is cut to 16384. No frames or a rate of 0 gives the
// lower bound, and the largest frame count must not overflow.
TEST(Analysis, BucketCountIsTwoHundredPerSecondWithinBounds) {
    struct Case {
        std::uint64_t frames;
        std::uint32_t rate, buckets;
    } cases[] = {{480000, 48000, 2048},  {4800000, 48000, 16384}, {1440000, 48000, 6000},
                 {1440001, 48000, 6001}, {0, 48000, 2048},        {1000, 0, 2048},
                 {~0ull, 1, 16384}};
    for (const auto& c : cases) EXPECT_EQ(na::analysis_bucket_count(c.frames, c.rate), c.buckets) << c.frames;
    // Bucket boundaries follow floor(b x frames / buckets), and every frame finds its bucket.
    na::AnalysisGeometry g{1000, 1, 48000, 2048};
    // With more buckets than frames some buckets are empty, and a frame must land in the one that
    // really holds it. Buckets 3 and 4 both start at frame 1 and bucket 5 at frame 2, so frame 1
    // belongs to bucket 4.
    for (std::uint64_t f = 0; f < 1000; ++f) {
        const auto b = na::bucket_of_frame(g, f);
        EXPECT_LE(na::bucket_start(g, b), f);
        EXPECT_GT(na::bucket_start(g, b + 1), f);
    }
}

TEST(Analysis, CellsAcrossABucketBoundaryKeepTheirOwnStatistics) {
    auto a = make(100, 2, 48000, 4);  // buckets of 25 frames
    std::vector<std::vector<float>> block{{-1.0f, 0.5f, 3.0f, -2.0f}, {0.0f, 0.0f, 0.0f, 4.0f}};
    // Frames 23..26: two frames in bucket 0, two in bucket 1; offset 0.
    EXPECT_EQ(na::absorb_frames(*a, 23, block, 2, 0, 4, na::AnalysisFeed::Fill), 4u);
    // The generation in the buffer is the one passed here, and 99 is a revision the analysis does
    // not have, so a full buffer comes back.
    auto d = decode(*na::encode_analysis_buffer(*a, 7, 99));
    EXPECT_EQ(d.min[0][0], -1.0f);
    EXPECT_EQ(d.max[0][0], 0.5f);
    // Only the two absorbed frames count in the mean, not the 25 the bucket can hold.
    EXPECT_FLOAT_EQ(d.rms[0][0], std::sqrt((1.0 + 0.25) / 2));
    EXPECT_EQ(d.min[0][1], -2.0f);
    EXPECT_EQ(d.max[0][1], 3.0f);
    // Channel 1 has 0 and 4 in this bucket, which gives the root of 16 / 2.
    EXPECT_FLOAT_EQ(d.rms[1][1], std::sqrt(16.0 / 2));
    EXPECT_EQ(d.min[0][2], 0.0f);  // untouched cells read as zeros
    EXPECT_EQ(d.covered, 4u);
    EXPECT_EQ(d.revision, 1u);
    EXPECT_EQ(na::analysis_feed_counters(*a), Counters(4, 0));
}

// Two buckets of 50 frames are fed overlapping blocks with different values, so a frame folded
// twice would show in the statistics.
TEST(Analysis, ReabsorbedFramesChangeNothingAndOnlyGapsAreFolded) {
    Events ev;
    auto a = make(100, 1, 48000, 2, ev);
    // Set before the first block, since an analysis with gen 0 announces nothing.
    a->gen = 3;
    std::vector<std::vector<float>> ones{std::vector<float>(100, 1.0f)};
    std::vector<std::vector<float>> twos{std::vector<float>(100, 2.0f)};
    EXPECT_EQ(na::absorb_frames(*a, 10, ones, 1, 0, 30, na::AnalysisFeed::Fill), 30u);  // [10, 40)
    EXPECT_EQ(na::absorb_frames(*a, 10, twos, 1, 0, 30, na::AnalysisFeed::Sweep), 0u);
    // An empty answer means that the caller's revision 1 is still the current one.
    EXPECT_EQ(na::encode_analysis_buffer(*a, 3, 1), std::nullopt);  // revision stayed 1
    EXPECT_EQ(ev.seen->size(), 1u);
    // [0, 60) overlaps the span on both sides: only [0, 10) and [40, 60) are new.
    EXPECT_EQ(na::absorb_frames(*a, 0, twos, 1, 0, 60, na::AnalysisFeed::Sweep), 30u);
    auto d = decode(*na::encode_analysis_buffer(*a, 3, 0));
    EXPECT_EQ(d.max[0][0], 2.0f);
    EXPECT_EQ(d.min[0][0], 1.0f);
    // Bucket 0 holds 10 twos, 30 ones and 10 twos: the ones were not counted twice.
    EXPECT_FLOAT_EQ(d.rms[0][0], std::sqrt((20 * 4.0 + 30 * 1.0) / 50));
    EXPECT_TRUE(d.done[0]);
    // Only frames 50 to 59 of bucket 1 are in, and a bucket is done when all its frames are.
    EXPECT_FALSE(d.done[1]);
    EXPECT_EQ(d.covered, 60u);
    EXPECT_EQ(na::analysis_feed_counters(*a), Counters(30, 30));
    // A block past the end is cut to the analysis frames; a NaN moves neither minimum nor maximum.
    std::vector<std::vector<float>> tail{{NAN, 5.0f, -5.0f, 9.0f, 9.0f}};
    // Frames 97 to 99 take the NaN, 5 and -5; the two nines would be frames 100 and 101 and are
    // dropped, so the maximum below is 5.
    EXPECT_EQ(na::absorb_frames(*a, 97, tail, 1, 0, 5, na::AnalysisFeed::Sweep), 3u);
    // Offsets pick the slice's elements; an offset past the shortest slice does nothing.
    EXPECT_EQ(na::absorb_frames(*a, 60, ones, 1, 100, 5, na::AnalysisFeed::Sweep), 0u);
    // A channel count of 0 absorbs nothing either.
    EXPECT_EQ(na::absorb_frames(*a, 60, ones, 0, 0, 5, na::AnalysisFeed::Sweep), 0u);
    d = decode(*na::encode_analysis_buffer(*a, 3, 0));
    EXPECT_EQ(d.max[0][1], 5.0f);
    EXPECT_EQ(d.min[0][1], -5.0f);
}

// The clock moves only by hand here, so the 200 ms limit can be tested at its exact edge.
TEST(Analysis, AnnouncementsAreThrottledButNeverTheFirstOrTheLast) {
    Events ev;
    ManualClock clock;
    auto a = make(1000, 1, 48000, 10, ev, clock);
    std::vector<std::vector<float>> x{std::vector<float>(1000, 0.1f)};
    na::absorb_frames(*a, 0, x, 1, 0, 10, na::AnalysisFeed::Fill);
    EXPECT_TRUE(ev.seen->empty());  // not current: gen 0 publishes nothing
    a->gen = 5;
    na::absorb_frames(*a, 10, x, 1, 0, 10, na::AnalysisFeed::Fill);
    ASSERT_EQ(ev.seen->size(), 1u);  // the first is never held back
    // Revision 2 and 20 frames: the block absorbed before the analysis was current counted too,
    // though it was not announced.
    EXPECT_EQ(ev.seen->back(), (na::AnalysisStatus{5, 2, 1000, 20, false, std::nullopt}));
    // One millisecond short of the limit, so the next block is absorbed without an event.
    clock.advance(199ms);
    na::absorb_frames(*a, 20, x, 1, 0, 10, na::AnalysisFeed::Fill);
    EXPECT_EQ(ev.seen->size(), 1u);
    // Now exactly 200 ms since the last event, which is enough.
    clock.advance(1ms);
    na::absorb_frames(*a, 30, x, 1, 0, 10, na::AnalysisFeed::Fill);
    EXPECT_EQ(ev.seen->size(), 2u);
    *clock.t -= 10s;  // a clock that reads earlier counts as no time passed
    na::absorb_frames(*a, 40, x, 1, 0, 10, na::AnalysisFeed::Fill);
    EXPECT_EQ(ev.seen->size(), 2u);
    // Also inside the limit, but this block fills the remaining gaps and so completes the
    // analysis.
    na::absorb_frames(*a, 0, x, 1, 0, 1000, na::AnalysisFeed::Sweep);  // completion is always announced
    ASSERT_EQ(ev.seen->size(), 3u);
    EXPECT_TRUE(ev.seen->back().complete);
    EXPECT_TRUE(a->complete);
    // Revision 6 after six absorbing calls, of which three were announced: a held-back event does
    // not hold back the revision.
    EXPECT_EQ(na::to_json(ev.seen->back()).dump(),
              R"({"gen":5,"revision":6,"frames":1000,"covered_frames":1000,"complete":true,"failed":null})");
}

// Both calls send an event without any wait, but the second carries the first text and the same
// revision.
TEST(Analysis, FirstFailureStaysAndIsAnnouncedAtOnce) {
    Events ev;
    auto a = make(100, 1, 48000, 4, ev);
    a->gen = 2;
    na::fail_analysis(*a, "the source changed under the analysis: x");
    na::fail_analysis(*a, "second");
    ASSERT_EQ(ev.seen->size(), 2u);
    EXPECT_EQ(ev.seen->back().failed, "the source changed under the analysis: x");
    EXPECT_EQ(ev.seen->back().revision, 1u);
    auto d = decode(*na::encode_analysis_buffer(*a, 2, 0));
    // Flag 2 alone: failed and not complete.
    EXPECT_EQ(d.flags, 2);
    EXPECT_EQ(d.failure, "the source changed under the analysis: x");
    // The unchanged answer leaves the text out but keeps the failed bit.
    auto u = na::encode_unchanged_analysis(2, 1, *a);
    ASSERT_EQ(u.size(), 54u);
    // Failed plus unchanged; the reader still learns of the failure and has the text from the
    // earlier full buffer.
    EXPECT_EQ(u16(u, 6), 2 | 4);
    EXPECT_EQ(u16(u, 52), 0);
}

// Fixes the wire format as literal bytes, so a change of field order, width or byte order shows
// even if decode() were changed along with it.
TEST(Analysis, BufferLayoutByteForByte) {
    auto a = make(6, 1, 8000, 3);  // buckets of 2 frames
    std::vector<std::vector<float>> x{{0.5f, -0.25f, 1.0f, 1.0f}};
    // Fills buckets 0 and 1 and leaves bucket 2 empty, hence the bitmap 011 and the zeros among
    // the floats.
    na::absorb_frames(*a, 0, x, 1, 0, 4, na::AnalysisFeed::Fill);
    auto b = *na::encode_analysis_buffer(*a, 0x0102030405060708ull, 0);
    const std::uint8_t head[] = {'Z',  'U',  'N', 'A', 1, 0, 0, 0, 8, 7, 6, 5,
                                 4,    3,    2,   1,                            // magic, version, flags, gen
                                 1,    0,    0,   0,   0, 0, 0, 0,              // revision
                                 6,    0,    0,   0,   0, 0, 0, 0,              // frames
                                 0x40, 0x1f, 0,   0,   1, 0, 0, 0, 3, 0, 0, 0,  // rate, channels, buckets
                                 4,    0,    0,   0,   0, 0, 0, 0, 0, 0,        // covered, text length
                                 0b011};                                        // done bitmap
    // The 9 floats are 3 statistics of 3 buckets for one channel.
    ASSERT_EQ(b.size(), sizeof(head) + 9 * 4);
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof(head)), 0);
    float f[9];
    std::memcpy(f, b.data() + sizeof(head), sizeof(f));
    // The floats are grouped by statistic: 0 to 2 are minima, 3 to 5 maxima and 6 to 8 RMS.
    EXPECT_EQ(f[0], -0.25f);  // minima
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], 0.0f);
    EXPECT_EQ(f[3], 0.5f);  // maxima
    EXPECT_EQ(f[5], 0.0f);
    EXPECT_FLOAT_EQ(f[6], std::sqrt((0.25f + 0.0625f) / 2));  // RMS
    EXPECT_EQ(f[7], 1.0f);
    // With no analysis at all the reader still gets a well-formed header: magic and version, with
    // the other fields zero.
    EXPECT_EQ(
        na::no_analysis_buffer(),
        (na::Bytes{'Z', 'U', 'N', 'A', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Analysis, UnchangedRevisionAndFreshAnalysis) {
    auto a = make(1000, 2, 48000, 2048);
    EXPECT_EQ(na::encode_analysis_buffer(*a, 4, 0), std::nullopt);  // a fresh analysis is at revision 0
    // The unchanged answer still carries the geometry, although nothing has been absorbed yet.
    auto u = decode(na::encode_unchanged_analysis(4, 0, *a));
    EXPECT_EQ(u.flags, 4);
    EXPECT_EQ(u.gen, 4u);
    EXPECT_EQ(u.frames, 1000u);
    EXPECT_EQ(u.buckets, 2048u);
    std::vector<std::vector<float>> x(2, std::vector<float>(1000, 0.3f));
    na::absorb_frames(*a, 0, x, 2, 0, 1000, na::AnalysisFeed::Fill);
    auto passed = decode(na::encode_unchanged_analysis(4, 77, *a));
    EXPECT_EQ(passed.revision, 77u);  // the revision the request passed
    // Complete plus unchanged: the state bits are current even when the data is left out.
    EXPECT_EQ(passed.flags, 1 | 4);
    // 1000 frames over 2048 buckets: buckets without a frame never get a done bit, yet it is complete.
    auto d = decode(*na::encode_analysis_buffer(*a, 4, 0));
    EXPECT_EQ(d.flags, 1);
    std::size_t done = 0, empty = 0;
    for (std::uint32_t i = 0; i < d.buckets; ++i) {
        // A bucket holds a frame only if the next one starts later.
        const bool has_frame = na::bucket_start(a->geometry, i + 1) > na::bucket_start(a->geometry, i);
        if (!has_frame) ++empty;
        if (d.done[i]) {
            ++done;
            EXPECT_TRUE(has_frame);
        }
    }
    // Each of the 1000 frames falls in a bucket of its own, which leaves 2048 - 1000 = 1048
    // without one.
    EXPECT_EQ(done, 1000u);
    EXPECT_EQ(empty, 1048u);
}

TEST(Analysis, NoChannelsMeansNoDoneBuckets) {
    auto a = make(100, 0, 48000, 8);
    std::vector<std::vector<float>> x{std::vector<float>(100, 1.0f)};
    // The block has one channel but the analysis none: the frames count as covered, with no
    // statistics to store.
    EXPECT_EQ(na::absorb_frames(*a, 0, x, 1, 0, 100, na::AnalysisFeed::Fill), 100u);
    auto d = decode(*na::encode_analysis_buffer(*a, 1, 0));
    EXPECT_EQ(d.channels, 0u);
    EXPECT_EQ(d.covered, 100u);
    for (bool b : d.done) EXPECT_FALSE(b);
}

// The cache holds at most eight analyses and drops the one used longest ago.
TEST(Analysis, CacheKeepsEightAndReusesCoverage) {
    na::AnalysisCache cache;
    int started = 0;
    // Stands in for starting a sweeper and counts the calls; a cache hit must not start a second
    // one.
    auto start = [&](const na::AnalysisRef&) -> velmo::Status {
        ++started;
        return {};
    };
    auto key = [](int i) {
        return na::AnalysisKey{"\"e" + std::to_string(i) + "\"", i, 1000, 10, 1, 48000,
                               velmo::formats::PcmFormat::S16};
    };
    na::AnalysisGeometry g{10, 1, 48000, 2048};
    // Keeps a reference to each analysis so that its stop flag can be read after the cache has
    // dropped it.
    std::vector<na::AnalysisRef> made;
    for (int i = 0; i < 8; ++i) made.push_back(na::analysis_for_source(cache, key(i), g, {}, start));
    std::vector<std::vector<float>> x{std::vector<float>(10, 1.0f)};
    na::absorb_frames(*made[0], 0, x, 1, 0, 5, na::AnalysisFeed::Fill);
    // Touching source 0 makes source 1 the oldest.
    EXPECT_EQ(na::analysis_for_source(cache, key(0), g, {}, start), made[0]);
    EXPECT_EQ(na::analysis_covered_frames(*made[0]), 5u);
    EXPECT_EQ(started, 8);
    na::analysis_for_source(cache, key(8), g, {}, start);
    EXPECT_EQ(cache.entries.size(), 8u);
    // Dropping an entry sets its stop flag, which tells its sweeper to end.
    EXPECT_TRUE(made[1]->stop);
    EXPECT_FALSE(made[0]->stop);
    auto other = key(0);
    other.total = 1001;  // any field apart makes another source
    // A new entry again, so the next oldest goes: source 2, since source 1 has left and source 0
    // was touched.
    EXPECT_NE(na::analysis_for_source(cache, other, g, {}, start), made[0]);
    EXPECT_TRUE(made[2]->stop);
    // A sweeper that cannot start is recorded as the analysis's failure.
    auto failing = na::analysis_for_source(
        cache, key(20), g, {},
        [](const na::AnalysisRef&) -> velmo::Status { return velmo::err("no thread"); });
    // The analysis is returned all the same, and its buffer carries the error text.
    auto d = decode(*na::encode_analysis_buffer(*failing, 0, 99));
    EXPECT_EQ(d.failure, "no thread");
}

// Two feeds with overlapping blocks and a reader work on one analysis at once. How the frames
// divide between the feeds depends on timing, but their sum must not.
TEST(Analysis, ConcurrentFeedsCountEveryFrameOnce) {
    const std::uint64_t frames = 200000;
    auto a = na::new_analysis(na::analysis_geometry(frames, 2, 48000), {});
    a->gen = 1;
    std::vector<std::vector<float>> x(2, std::vector<float>(frames, 0.5f));
    // Blocks are two steps long but start one step apart, so each overlaps the next, and the
    // length is cut at the end of the source. The frame number doubles as the offset into x, which
    // holds the whole source.
    auto feeder = [&](std::uint64_t first, std::uint64_t step, na::AnalysisFeed feed) {
        for (std::uint64_t at = first; at < frames; at += step)
            na::absorb_frames(*a, at, x, 2, at, std::min<std::uint64_t>(step * 2, frames - at), feed);
    };
    std::thread t1(feeder, 0, 3000, na::AnalysisFeed::Fill);
    std::thread t2(feeder, 1000, 7000, na::AnalysisFeed::Sweep);
    std::thread reader([&] {
        // Revision ~0 is not one the analysis reaches, so each call encodes a full buffer while
        // the feeds write.
        for (int i = 0; i < 50; ++i) (void)na::encode_analysis_buffer(*a, 1, ~0ull);
    });
    t1.join();
    t2.join();
    reader.join();
    auto [fill, sweep] = na::analysis_feed_counters(*a);
    EXPECT_EQ(fill + sweep, frames);
    auto d = decode(*na::encode_analysis_buffer(*a, 1, ~0ull));
    EXPECT_EQ(d.covered, frames);
    for (std::uint32_t b = 0; b < d.buckets; ++b) ASSERT_TRUE(d.done[b]) << b;
    // The input is 0.5 throughout, so the RMS must be too, whichever feed filled the bucket.
    EXPECT_FLOAT_EQ(d.rms[1][17], 0.5f);
}

TEST(Analysis, WholeFileWorkerAbsorbsEverything) {
    // 144017 frames, which is not a multiple of 48000, so the last 17 must not be lost.
    auto channels = std::make_shared<std::vector<std::vector<float>>>(ramp(2, 48000 * 3 + 17, 0.0f));
    auto a = na::new_analysis(na::analysis_geometry(48000 * 3 + 17, 2, 48000), {});
    ASSERT_TRUE(na::spawn_analysis_worker(a, channels, 48000).ok());
    // The worker runs on its own thread, so the test waits, with a limit, for it to finish.
    velmo::testsupport::wait_until([&] { return a->complete.load(); }, 2500ms);
    EXPECT_TRUE(a->complete);
    // The worker's frames count under the sweep feed.
    EXPECT_EQ(na::analysis_feed_counters(*a).second, 48000u * 3 + 17);
    // A stopped analysis absorbs nothing further.
    auto b = na::new_analysis(na::analysis_geometry(48000 * 3 + 17, 2, 48000), {});
    b->stop = true;
    // Called directly on this thread, so the coverage can be checked at once without waiting.
    na::absorb_whole_source(*b, *channels, 48000);
    EXPECT_EQ(na::analysis_covered_frames(*b), 0u);
}
