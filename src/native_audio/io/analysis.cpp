/*
 * Builds a waveform summary (minimum, maximum, sum of squares and sample count per channel and
 * time bucket) from audio that may arrive in any order and overlap. absorb_frames keeps a list of
 * covered spans and folds in just the frames outside it, so playback and background feeds can
 * supply the same range without counting it twice. The background feeds either read the gaps of a
 * remote or stored source or walk samples already in memory. Each change raises a revision, which
 * lets readers skip an encoding they already hold. The analysis lock guards the cells and is
 * released before a status reaches the emitter.
 */
#include "native_audio/io/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

namespace {

using Clock = std::chrono::steady_clock;

// The product is formed in 128 bits, so a large frame index times a bucket count cannot wrap
// before the division. c must not be 0; callers test for it.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) / c);
}

// Low byte first, whatever the byte order of the machine: 0x0102 is stored as 02 01. The buffer
// must already be large enough, here and in the wider variants.
void put16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Saturates instead of wrapping, so an oversized count reads as the maximum and not as a small
// number.
std::uint32_t sat32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The 52 header bytes, the text length slot left 0.
Bytes header_bytes(std::uint16_t flags, std::uint64_t gen, std::uint64_t revision, const AnalysisGeometry& g,
                   std::uint64_t covered, std::size_t size) {
    // The size must cover at least the header fields. The zero fill matters:
    // encode_analysis_buffer sets only the done bits that are 1 and relies on the rest being 0.
    Bytes out(size, 0);
    std::memcpy(out.data(), "ZUNA", 4);
    put16(out, 4, 1);
    put16(out, 6, flags);
    put64(out, 8, gen);
    put64(out, 16, revision);
    put64(out, 24, g.frames);
    put32(out, 32, g.rate);
    put32(out, 36, sat32(g.channels));
    put32(out, 40, g.buckets);
    put64(out, 44, covered);
    return out;
}

// Bit 0 means complete and bit 1 failed; both can be set together. A source of zero frames is
// complete from the start, since 0 >= 0. Bit 2 is added by encode_unchanged_analysis.
std::uint16_t flags_of(const WaveformAnalysis& a, const WaveformAnalysis::Cells& c) {
    std::uint16_t flags = 0;
    if (c.covered >= a.geometry.frames) flags |= 1;
    if (c.failure) flags |= 2;
    return flags;
}

// Takes a snapshot of the cells, so the caller must hold the analysis lock; the result can then be
// used after unlocking.
AnalysisStatus status_of(const WaveformAnalysis& a, const WaveformAnalysis::Cells& c, std::uint64_t gen,
                         std::optional<std::string> failed) {
    AnalysisStatus s;
    s.gen = gen;
    s.revision = c.revision;
    s.frames = a.geometry.frames;
    s.covered_frames = c.covered;
    s.complete = c.covered >= a.geometry.frames;
    s.failed = std::move(failed);
    return s;
}

void sleep_for(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

// Aims at 200 buckets per second, 5 ms each: 480000 frames at rate 48000 are 10 s and give 2000
// before the clamp. The clamp makes buckets narrower for very short sources and wider for very
// long ones.
std::uint32_t analysis_bucket_count(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return kMinAnalysisBuckets;
    const double v = std::ceil(static_cast<double>(frames) / static_cast<double>(rate) * 200.0);
    std::uint32_t n;
    // The range is tested before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (!std::isfinite(v) || v < 0.0) {
        n = 0;
    } else if (v >= 4294967295.0) {
        n = std::numeric_limits<std::uint32_t>::max();
    } else {
        n = static_cast<std::uint32_t>(v);
    }
    return std::clamp(n, kMinAnalysisBuckets, kMaxAnalysisBuckets);
}

AnalysisGeometry analysis_geometry(std::uint64_t frames, std::uint64_t channels, std::uint32_t rate) {
    return AnalysisGeometry{frames, channels, rate, analysis_bucket_count(frames, rate)};
}

// Rounds down, and b equal to the bucket count gives the frame count, so bucket b is [start(b),
// start(b + 1)) with no hole or overlap. 10 frames in 4 buckets start at 0, 2, 5 and 7 and end at
// 10. With more buckets than frames some are empty.
std::uint64_t bucket_start(const AnalysisGeometry& g, std::uint64_t b) {
    if (g.buckets == 0) return 0;
    return mul_div(b, g.frames, g.buckets);
}

std::uint32_t bucket_of_frame(const AnalysisGeometry& g, std::uint64_t f) {
    if (g.buckets == 0 || g.frames == 0) return 0;
    // A first estimate, which rounding can leave in a neighbouring bucket. For 10 frames in 4
    // buckets, frame 2 gives 2 * 4 / 10 = 0, yet bucket 1 starts at 2; the second loop below moves
    // on to it. That loop also steps over empty buckets that share a start.
    std::uint64_t b = std::min<std::uint64_t>(mul_div(f, g.buckets, g.frames), g.buckets - 1);
    while (b > 0 && bucket_start(g, b) > f) --b;
    while (b + 1 < g.buckets && bucket_start(g, b + 1) <= f) ++b;
    return static_cast<std::uint32_t>(b);
}

nlohmann::ordered_json to_json(const AnalysisStatus& s) {
    nlohmann::ordered_json j;
    j["gen"] = s.gen;
    j["revision"] = s.revision;
    j["frames"] = s.frames;
    j["covered_frames"] = s.covered_frames;
    j["complete"] = s.complete;
    j["failed"] = s.failed ? nlohmann::ordered_json(*s.failed) : nlohmann::ordered_json(nullptr);
    return j;
}

// created reads o.clock before o is moved into options. Members are initialised in declaration
// order, so created has to stay declared ahead of options.
WaveformAnalysis::WaveformAnalysis(AnalysisGeometry g, AnalysisEmitter e, AnalysisOptions o)
    : geometry(g), created(o.clock ? o.clock() : Clock::now()), emitter(std::move(e)), options(std::move(o)) {
    // Cells lie channel after channel: bucket b of channel ch is at ch * buckets + b. The zeros
    // set here are placeholders; a count of 0 marks a cell without data.
    const std::size_t n = static_cast<std::size_t>(geometry.channels * geometry.buckets);
    cells.min.assign(n, 0.0f);
    cells.max.assign(n, 0.0f);
    cells.sum_sq.assign(n, 0.0);
    cells.count.assign(n, 0);
    // The first announcement is never held back.
    last_announcement = created - options.publish_interval;
}

// The publish interval and the settle time are measured with this clock, so a supplied clock
// controls them. The sleeps still take real time.
Clock::time_point WaveformAnalysis::now() const { return options.clock ? options.clock() : Clock::now(); }

AnalysisRef new_analysis(const AnalysisGeometry& geometry, AnalysisEmitter emitter, AnalysisOptions options) {
    return std::make_shared<WaveformAnalysis>(geometry, std::move(emitter), std::move(options));
}

// start is the position in the source, offset the position inside the given vectors. Returns how
// many frames were new, counted once and not per channel; 0 means nothing changed.
std::uint64_t absorb_frames(WaveformAnalysis& a, std::uint64_t start,
                            std::span<const std::vector<float>> channels, std::uint64_t channel_count,
                            std::uint64_t offset, std::uint64_t frames, AnalysisFeed feed) {
    const std::uint64_t given = std::min<std::uint64_t>(channel_count, channels.size());
    if (frames == 0 || given == 0) return 0;
    // The shortest channel limits the range, so the sample reads below stay inside each vector.
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t c = 0; c < given; ++c)
        shortest = std::min<std::uint64_t>(shortest, channels[c].size());
    if (offset >= shortest) return 0;
    const AnalysisGeometry& g = a.geometry;
    std::uint64_t end = start + std::min(shortest - offset, frames);
    // If the sum wrapped, it is taken as the largest value and then cut to the source length.
    if (end < start) end = std::numeric_limits<std::uint64_t>::max();
    end = std::min(end, g.frames);
    if (end <= start) return 0;
    // Channels beyond those of the geometry are ignored, as there are no cells for them.
    const std::uint64_t absorbed = std::min<std::uint64_t>(given, g.channels);

    std::unique_lock lock(a.lock);
    auto& c = a.cells;
    // Spans are half-open, sorted, disjoint and never touching. The searches here depend on that,
    // and the merge at the end restores it.
    auto& spans = c.spans;
    // First span ending after `start`.
    auto it = std::upper_bound(
        spans.begin(), spans.end(), start,
        [](std::uint64_t v, const std::pair<std::uint64_t, std::uint64_t>& s) { return v < s.second; });
    // A span that ends exactly at start is not selected: with spans [0,100) and [200,300) and
    // start 100 this is 1. The merge below looks back for that neighbour.
    const std::size_t first_span = static_cast<std::size_t>(it - spans.begin());
    std::uint64_t newly = 0;
    // Expects a non-empty range with no frame covered yet; otherwise the sums and counts would
    // take samples twice.
    auto fold_gap = [&](std::uint64_t gs, std::uint64_t ge) {
        newly += ge - gs;
        const std::uint32_t b0 = bucket_of_frame(g, gs), b1 = bucket_of_frame(g, ge - 1);
        for (std::uint64_t b = b0; b <= b1; ++b) {
            const std::uint64_t lo = std::max(gs, bucket_start(g, b));
            const std::uint64_t hi = std::min(ge, bucket_start(g, b + 1));
            // Happens for the empty buckets that exist when there are more buckets than frames.
            if (hi <= lo) continue;
            for (std::uint64_t ch = 0; ch < absorbed; ++ch) {
                const std::size_t cell = static_cast<std::size_t>(ch * g.buckets + b);
                // An unused cell starts from infinities, not from its stored 0; otherwise samples
                // of 0.2 and 0.5 would leave a minimum of 0.
                float mn = c.count[cell] == 0 ? std::numeric_limits<float>::infinity() : c.min[cell];
                float mx = c.count[cell] == 0 ? -std::numeric_limits<float>::infinity() : c.max[cell];
                double sq = c.count[cell] == 0 ? 0.0 : c.sum_sq[cell];
                // lo is a source position, so it is made relative to start before the offset into
                // the vectors is added.
                const float* x = channels[ch].data() + offset + (lo - start);
                const std::size_t n = static_cast<std::size_t>(hi - lo);
                for (std::size_t i = 0; i < n; ++i) {
                    const float v = x[i];
                    if (v < mn) mn = v;
                    if (v > mx) mx = v;
                    sq += static_cast<double>(v) * static_cast<double>(v);
                }
                c.min[cell] = mn;
                c.max[cell] = mx;
                c.sum_sq[cell] = sq;
                c.count[cell] += hi - lo;
            }
        }
    };
    // Walks the overlapping spans and folds the holes between them. With spans [100,200) and
    // [300,400) and a request for [150,350), the cursor goes from 150 to 200, [200,300) is folded,
    // and the cursor ends at 400: 100 new frames.
    std::uint64_t cursor = start;
    std::size_t last_span = first_span;
    for (std::size_t i = first_span; i < spans.size() && spans[i].first < end; ++i) {
        if (spans[i].first > cursor) fold_gap(cursor, spans[i].first);
        cursor = std::max(cursor, spans[i].second);
        last_span = i + 1;
    }
    if (cursor < end) fold_gap(cursor, end);
    // A pure repeat leaves the revision alone and announces nothing, so readers are not made to
    // fetch the same data again.
    if (newly == 0) return 0;

    // Merge [start, end) with the spans it touches or adjoins.
    std::size_t lo_i = first_span;
    // Joins a span that ends exactly where this one starts. Without this, touching spans would
    // pile up as sequential reads come in.
    if (lo_i > 0 && spans[lo_i - 1].second == start) --lo_i;
    std::size_t hi_i = last_span;
    // The walk above stops at a span that begins at end, so that neighbour is picked up here.
    if (hi_i < spans.size() && spans[hi_i].first == end) ++hi_i;
    std::uint64_t ms = start, me = end;
    if (lo_i < hi_i) {
        ms = std::min(ms, spans[lo_i].first);
        me = std::max(me, spans[hi_i - 1].second);
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(lo_i),
                    spans.begin() + static_cast<std::ptrdiff_t>(hi_i));
    }
    // Everything before lo_i ends before ms and everything from there on starts after me, so
    // inserting here keeps the order. In the example above, one span [100,400) remains.
    spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(lo_i), {ms, me});

    // Stays equal to the total length of the spans, which makes it reach the frame count exactly
    // when no gap is left.
    c.covered += newly;
    (feed == AnalysisFeed::Fill ? c.fill_frames : c.sweep_frames) += newly;
    c.revision += 1;
    const std::uint64_t gen = a.gen.load();
    const bool done = c.covered >= g.frames;
    AnalysisStatus status = status_of(a, c, gen, std::nullopt);
    // Released before publishing, so a slow emitter does not hold up other feeds or readers.
    lock.unlock();

    if (done) a.complete = true;
    // The completing step is forced, because a final status lost to the interval would have no
    // later one to replace it.
    publish_status(a, status, done);
    return newly;
}

// The first failure wins: later calls keep its text and revision, but still announce it. What has
// been absorbed so far stays readable.
void fail_analysis(WaveformAnalysis& a, const std::string& text) {
    std::unique_lock lock(a.lock);
    if (!a.cells.failure) {
        a.cells.failure = text;
        a.cells.revision += 1;
    }
    AnalysisStatus status = status_of(a, a.cells, a.gen.load(), a.cells.failure);
    lock.unlock();
    publish_status(a, status, true);
}

void publish_status(WaveformAnalysis& a, const AnalysisStatus& status, bool force) {
    // Generation 0 is never announced, not even when forced.
    if (status.gen == 0) return;
    {
        std::lock_guard lock(a.publish_lock);
        const auto now = a.now();
        // A status that comes too early is dropped, not queued; a later one carries the newer
        // totals. A forced status skips the test but still restarts the interval.
        if (!force) {
            // A clock that has gone backwards counts as no time elapsed, not as a negative
            // duration.
            const auto elapsed =
                now > a.last_announcement ? now - a.last_announcement : Clock::duration::zero();
            if (elapsed < a.options.publish_interval) return;
        }
        a.last_announcement = now;
    }
    // Called outside publish_lock, so calls from different threads can overlap and the emitter
    // must cope with that.
    if (a.emitter) a.emitter(status);
}

// Fill first, sweep second. Each new frame is credited to one of the two, so together they equal
// the covered frames.
std::pair<std::uint64_t, std::uint64_t> analysis_feed_counters(const WaveformAnalysis& a) {
    std::lock_guard lock(a.lock);
    return {a.cells.fill_frames, a.cells.sweep_frames};
}

std::uint64_t analysis_covered_frames(const WaveformAnalysis& a) {
    std::lock_guard lock(a.lock);
    return a.cells.covered;
}

// Layout: header, text length, failure text, done bitmap, then the float cells. It is all built
// under one lock, so the counts, bits and values belong to the same revision.
std::optional<Bytes> encode_analysis_buffer(const WaveformAnalysis& a, std::uint64_t gen,
                                            std::uint64_t since_revision) {
    std::lock_guard lock(a.lock);
    const auto& c = a.cells;
    // Tests for equality, not for order, so a revision number higher than the current one also
    // gets a full buffer.
    if (since_revision == c.revision) return std::nullopt;
    const AnalysisGeometry& g = a.geometry;
    // Cut to what the 16-bit length slot can express.
    const std::size_t text_len = c.failure ? std::min<std::size_t>(c.failure->size(), 65535) : 0;
    // Rounded up to whole bytes: 2001 buckets need (2001 + 7) / 8 = 251.
    const std::size_t bitmap = (static_cast<std::size_t>(g.buckets) + 7) / 8;
    const std::size_t cells = static_cast<std::size_t>(g.channels * g.buckets);
    const std::size_t size = kAnalysisMinBufferBytes + text_len + bitmap + cells * 3 * 4;
    Bytes out = header_bytes(flags_of(a, c), gen, c.revision, g, c.covered, size);
    put16(out, 52, static_cast<std::uint16_t>(text_len));
    if (text_len > 0) std::memcpy(out.data() + 54, c.failure->data(), text_len);
    std::size_t at = 54 + text_len;
    // Done bits come from channel 0's counts; without a channel no bucket is done.
    if (g.channels > 0) {
        for (std::uint64_t b = 0; b < g.buckets; ++b) {
            // An empty bucket has span 0 and is never marked done. Bits fill from the lowest:
            // bucket 10 is bit 2 of byte 1.
            const std::uint64_t span = bucket_start(g, b + 1) - bucket_start(g, b);
            if (span > 0 && c.count[static_cast<std::size_t>(b)] >= span) {
                out[at + b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
            }
        }
    }
    at += bitmap;
    // Captures the write position by reference, so calls must come in layout order and after the
    // bitmap has been skipped. The bits are copied with memcpy because reading a float through an
    // integer pointer is undefined.
    auto put_float = [&](float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(out, at, bits);
        at += 4;
    };
    // For each channel all minima come first, then all maxima, then all root mean squares. Cells
    // without samples are written as 0.
    for (std::uint64_t ch = 0; ch < g.channels; ++ch) {
        const std::size_t base = static_cast<std::size_t>(ch * g.buckets);
        for (std::uint64_t b = 0; b < g.buckets; ++b) put_float(c.count[base + b] ? c.min[base + b] : 0.0f);
        for (std::uint64_t b = 0; b < g.buckets; ++b) put_float(c.count[base + b] ? c.max[base + b] : 0.0f);
        for (std::uint64_t b = 0; b < g.buckets; ++b) {
            const std::size_t i = base + b;
            // The root is taken only here, because sums can be extended by later frames and
            // finished roots cannot. Samples 0.3 and 0.4 give a sum of 0.25, a mean of 0.125 and a
            // result of about 0.354.
            put_float(c.count[i]
                          ? static_cast<float>(std::sqrt(c.sum_sq[i] / static_cast<double>(c.count[i])))
                          : 0.0f);
        }
    }
    return out;
}

// Answers a reader that is already up to date: header only, with bit 2 set and the reader's own
// revision returned. The failed bit may be set, but the text is not repeated.
Bytes encode_unchanged_analysis(std::uint64_t gen, std::uint64_t since_revision, const WaveformAnalysis& a) {
    std::lock_guard lock(a.lock);
    const std::uint16_t flags = static_cast<std::uint16_t>(flags_of(a, a.cells) | 4);
    return header_bytes(flags, gen, since_revision, a.geometry, a.cells.covered, kAnalysisMinBufferBytes);
}

// Apart from the tag and the field after it, all is zero, so generation, frames and buckets read
// as 0.
Bytes no_analysis_buffer() {
    Bytes out(kAnalysisMinBufferBytes, 0);
    std::memcpy(out.data(), "ZUNA", 4);
    put16(out, 4, 1);
    return out;
}

// ---- Background feeds ------------------------------------------------------------------------------

SweepResult sweep_analysis(WaveformAnalysis& a, const formats::WavStreamHeader& header,
                           const RangeFetchFn& fetch, const AnalysisEngineViews& views,
                           const AnalysisSweepPolicy& policy) {
    const AnalysisGeometry& g = a.geometry;
    const std::uint64_t align = header.block_align <= 1 ? 1 : header.block_align;
    // At least one whole frame per read, even if read_bytes is smaller than a frame; otherwise the
    // sweep would never advance. 65536 bytes at 4 per frame are 16384 frames.
    const std::uint64_t per_read = std::max<std::uint64_t>(policy.read_bytes / align, 1);
    const double start_v = static_cast<double>(g.rate) * policy.sweep_start_s;
    std::uint64_t v = std::min<std::uint64_t>(
        g.frames, start_v >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(std::max(start_v, 0.0)));
    // Records that the current pass began at frame 0. Such a pass leaves nothing behind it, so no
    // second one is needed.
    bool wrapped = v == 0;
    std::uint32_t streak = 0;
    std::uint64_t last_seen = analysis_covered_frames(a);
    auto last_change = a.now();

    auto fail = [&](std::string text) {
        fail_analysis(a, text);
        return SweepResult{SweepEnd::Failed, std::move(text)};
    };
    // Pauses the sweep while the analysis is inactive, or while play_indicator is 2 and the
    // rendered generation is this one. Missing views or generation 0 never hold it off.
    auto held_off = [&] {
        if (!a.active.load()) return true;
        const std::uint64_t gen = a.gen.load();
        return gen != 0 && views.play_indicator && views.rendered_gen && views.play_indicator->load() == 2 &&
               views.rendered_gen->load() == gen;
    };

    // Each read is converted into the same buffers: no allocation and no clearing per read.
    std::vector<std::vector<float>> samples;
    for (;;) {
        if (a.stop.load()) return {SweepEnd::Stopped, {}};
        // The stop flag is tested after each sleep too, so a paused sweep can still be ended.
        while (held_off()) {
            sleep_for(policy.idle_sleep);
            if (a.stop.load()) return {SweepEnd::Stopped, {}};
        }
        // The first gap at or after v.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> gap;
        {
            std::lock_guard lock(a.lock);
            // Moves past the spans that cover v. With v at 0, 500 frames and spans [0,100) and
            // [300,400), the cursor stops at 100 and the gap is [100,300).
            std::uint64_t cursor = v;
            for (const auto& s : a.cells.spans) {
                if (s.second <= cursor) continue;
                if (s.first > cursor) break;
                cursor = s.second;
            }
            if (cursor < g.frames) {
                std::uint64_t until = g.frames;
                for (const auto& s : a.cells.spans) {
                    if (s.first > cursor) {
                        until = std::min(until, s.first);
                        break;
                    }
                }
                gap = std::make_pair(cursor, until);
            }
        }
        if (gap) {
            const auto [gs, ge] = *gap;
            const std::uint64_t e = std::min({gs + per_read, ge, g.frames});
            // Computed in 128 bits so that values from a header cannot wrap and slip under the
            // limit.
            const unsigned __int128 off128 = static_cast<unsigned __int128>(gs) * align + header.data_offset;
            const unsigned __int128 len128 = static_cast<unsigned __int128>(e - gs) * align;
            const unsigned __int128 limit =
                static_cast<unsigned __int128>(header.data_offset) + header.data_len;
            const std::uint64_t offset = static_cast<std::uint64_t>(off128);
            const std::uint64_t length = static_cast<std::uint64_t>(len128);
            if (off128 + len128 > limit || off128 > std::numeric_limits<std::uint64_t>::max()) {
                return fail(
                    fmt::format("sweep range [{}, +{}) exceeds the verified data span", offset, length));
            }
            // No lock is held during the read, so other feeds can fill part of this gap meanwhile;
            // absorb_frames then counts only what is left.
            auto bytes = fetch(offset, length);
            if (!bytes.ok()) {
                const std::string& error = bytes.error().text;
                // Final, because bytes of a changed source must not be mixed with those already
                // absorbed. Other read errors are retried without a limit on attempts.
                if (bytes.error().kind == RangeReadError::Kind::SourceChanged) {
                    return fail("the source changed under the analysis: " + error);
                }
                if (streak < std::numeric_limits<std::uint32_t>::max()) ++streak;
                // Reports the first failure and then each multiple of log_every: with 10, streaks
                // 1, 10, 20 and so on. The lower bound of 1 avoids a division by zero.
                if (streak == 1 || streak % std::max<std::uint32_t>(policy.log_every, 1) == 0) {
                    util::console_line(
                        fmt::format("[native-audio][analysis] sweep read failed (frame {}, streak {}): {}",
                                    gs, streak, error));
                }
                // The wait grows linearly up to the cap: a base of 100 ms and a cap of 1 s would
                // give 300 ms at streak 3 and 1 s from streak 10 on.
                sleep_for(
                    std::min(policy.backoff_cap, policy.backoff_base * static_cast<std::int64_t>(streak)));
                // v has not moved, so the gap is looked up afresh and may have shrunk in the
                // meantime.
                continue;
            }
            streak = 0;
            a.sweep_bytes += bytes->size();
            if (auto st = formats::convert_pcm_segment_into(*bytes, header.format, header.channels, samples);
                !st) {
                return fail(fmt::format("sweep decode refused at frame {}: {}", gs, st.error()));
            }
            absorb_frames(a, gs, samples, samples.size(), 0, e - gs, AnalysisFeed::Sweep);
            // Moves on by the range requested, not by the frames absorbed, so a pass cannot ask
            // for the same range forever.
            v = e;
            continue;
        }
        const std::uint64_t covered = analysis_covered_frames(a);
        if (wrapped || covered >= g.frames) {
            a.complete = true;
            return {SweepEnd::Complete, {}};
        }
        const auto now = a.now();
        // Growing coverage restarts the settle time, whichever feed caused it. This gives playback
        // a chance to supply the frames before the sweep start, so they need not be read again.
        if (covered != last_seen) {
            last_seen = covered;
            last_change = now;
        }
        if (now - last_change < policy.settle) {
            sleep_for(policy.idle_sleep);
            wrapped = false;
            continue;
        }
        // One pass from the start picks up what lies before the sweep start.
        v = 0;
        wrapped = true;
    }
}

namespace {

void sweeper_main(const AnalysisRef& a, const formats::WavStreamHeader& header,
                  const RangeFetcherFactory& factory, const AnalysisEngineViews& views,
                  const AnalysisSweepPolicy& policy) {
    const RangeFetcher fetcher = make_range_fetcher(factory);
    const auto started = a->now();
    // Holds the fetcher by reference; both live until this function returns, and the sweep runs
    // entirely within it.
    RangeFetchFn fetch = [&fetcher](std::uint64_t offset, std::uint64_t length) {
        return range_fetch(fetcher, offset, length);
    };
    SweepResult r = sweep_analysis(*a, header, fetch, views, policy);
    const auto [fill_frames, sweep_frames] = analysis_feed_counters(*a);
    const auto now = a->now();
    auto ms = [](auto d) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const std::uint64_t gen = a->gen.load();
    if (r.end == SweepEnd::Complete) {
        // The age counts from the creation of the analysis, the sweep time from the start of this
        // thread, so the age includes any delay before the thread ran.
        const std::uint64_t age_ms = ms(now - a->created), sweep_ms = ms(now - started);
        const std::uint64_t sweep_bytes = a->sweep_bytes.load();
        util::console_line(fmt::format(
            "[native-audio][analysis] complete: {} frames ({} buckets, {} ch) in {} ms since creation "
            "({} ms of sweep); sweep read {} bytes; fill absorbed {} frames, sweep {}",
            a->geometry.frames, a->geometry.buckets, a->geometry.channels, age_ms, sweep_ms, sweep_bytes,
            fill_frames, sweep_frames));
        diagnostics::diag_event("native_audio.analysis_complete", diagnostics::Level::Info,
                                "dense waveform analysis complete",
                                {{"gen", gen},
                                 {"frames", a->geometry.frames},
                                 {"buckets", static_cast<std::uint64_t>(a->geometry.buckets)},
                                 {"sweep_bytes", sweep_bytes},
                                 {"sweep_ms", sweep_ms},
                                 {"age_ms", age_ms},
                                 {"fill_frames", fill_frames},
                                 {"sweep_frames", sweep_frames}});
    } else if (r.end == SweepEnd::Failed) {
        util::console_line("[native-audio][analysis] sweep FAILED: " + r.failure);
        diagnostics::diag_event("native_audio.analysis_failed", diagnostics::Level::Warn,
                                "dense waveform analysis will not complete for this source",
                                {{"gen", gen}, {"reason", diagnostics::redact_text(r.failure)}});
    }
}

}  // namespace

Status spawn_analysis_sweeper(AnalysisRef analysis, formats::WavStreamHeader header,
                              RangeFetcherFactory fetchers, AnalysisEngineViews views,
                              AnalysisSweepPolicy policy) {
    // The thread takes over its arguments, and its reference keeps the analysis alive even after
    // the cache has dropped it. As it is detached, the stop flag is the way to end it early.
    auto t = util::spawn_thread(
        "native-audio-analysis-sweep",
        [analysis = std::move(analysis), header = std::move(header), fetchers = std::move(fetchers),
         views = std::move(views), policy] { sweeper_main(analysis, header, fetchers, views, policy); });
    if (!t.ok()) return err("analysis sweeper thread could not start: " + t.error());
    t->detach();
    return {};
}

void absorb_whole_source(WaveformAnalysis& a, const std::vector<std::vector<float>>& channels,
                         std::uint32_t rate) {
    if (channels.empty() || channels[0].empty()) return;
    const std::uint64_t frames = channels[0].size();
    // About one second of audio per call, so the lock is freed, progress announced and the stop
    // flag seen in between. At rate 48000, 120000 frames go in as 48000, 48000 and 24000. A rate
    // of 0 becomes 1, which keeps the loop moving.
    const std::uint64_t chunk = std::max<std::uint64_t>(rate, 1);
    for (std::uint64_t at = 0; at < frames; at += chunk) {
        if (a.stop.load()) return;
        // The vectors hold the whole source, so the position in the source and the offset into
        // them are the same.
        absorb_frames(a, at, channels, channels.size(), at, std::min(chunk, frames - at),
                      AnalysisFeed::Sweep);
    }
}

Status spawn_analysis_worker(AnalysisRef analysis,
                             std::shared_ptr<const std::vector<std::vector<float>>> channels,
                             std::uint32_t rate) {
    auto t = util::spawn_thread("native-audio-analysis-whole",
                                [analysis = std::move(analysis), channels = std::move(channels), rate] {
                                    if (channels) absorb_whole_source(*analysis, *channels, rate);
                                });
    if (!t.ok()) return err("analysis worker thread could not start: " + t.error());
    t->detach();
    return {};
}

// Returns the cached analysis for a key or creates one, with the most recently used at the back.
// On a hit the geometry, emitter, options and start_sweeper are not used. It takes no lock, so
// calls on the same cache must not overlap.
AnalysisRef analysis_for_source(AnalysisCache& cache, const AnalysisKey& key,
                                const AnalysisGeometry& geometry, AnalysisEmitter emitter,
                                const std::function<Status(const AnalysisRef&)>& start_sweeper,
                                AnalysisOptions options) {
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->first == key) {
            // Moved out first, because erase destroys the element and invalidates the iterator.
            auto entry = std::move(*it);
            cache.entries.erase(it);
            cache.entries.push_back(std::move(entry));
            return cache.entries.back().second;
        }
    }
    AnalysisRef a = new_analysis(geometry, std::move(emitter), std::move(options));
    if (start_sweeper) {
        Status s = start_sweeper(a);
        // The analysis is cached even if its sweeper did not start, so later lookups get the same
        // entry with the failure recorded.
        if (!s.ok()) {
            util::console_line("[native-audio][analysis] " + s.error());
            fail_analysis(*a, s.error());
        }
    }
    cache.entries.emplace_back(key, a);
    // Evicts from the least recently used end, after the new entry has gone in at the back.
    // Setting stop ends a feed still running for the old one; anyone holding a reference can go on
    // reading it.
    while (cache.entries.size() > kAnalysisCacheEntries) {
        cache.entries.front().second->stop = true;
        cache.entries.pop_front();
    }
    return a;
}

}  // namespace velmo::native_audio
