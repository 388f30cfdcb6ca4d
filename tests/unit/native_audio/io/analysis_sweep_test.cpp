/*
 * Runs the background sweep of an analysis against a WAV source held in memory and checks which
 * byte ranges it asks for, in what order, and how it ends. A test sets up the source, builds an
 * analysis for it that counts as current, and passes both to sweep_analysis with a policy of
 * millisecond waits. The sweep reads through the fetch callback, which logs each request, so the
 * log shows where it started, retried or stopped. Where the sweep runs on a second thread, the log
 * is read under its mutex and the result after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "native_audio/io/analysis.hpp"

namespace na = velmo::native_audio;
using Counters = std::pair<std::uint64_t, std::uint64_t>;
using namespace std::chrono_literals;

namespace {

// The bytes in front of this offset stay zero: the sweep is handed the header as a struct.
constexpr std::uint64_t kDataOffset = 44;

// A 16-bit stereo file served from memory, with a hook to fail chosen calls.
struct FakeFile {
    std::vector<std::uint8_t> bytes;
    velmo::formats::WavStreamHeader header;
    std::mutex m;
    // Offset and length of each request in order of arrival, refused ones included; guarded by m.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // Gets the number of the call, counted from 1; an empty answer lets the read go ahead.
    std::function<std::optional<na::RangeReadError>(std::size_t call)> fail;

    explicit FakeFile(std::uint64_t frames) {
        header.channels = 2;
        header.data_offset = kDataOffset;
        header.block_align = 4;
        header.frames = frames;
        header.data_len = frames * 4;
        header.rate = 48000;
        header.format = velmo::formats::PcmFormat::S16;
        bytes.assign(kDataOffset + frames * 4, 0);
        // The largest value is 999 * 16 = 15984, so both it and its negative fit in 16 bits.
        for (std::uint64_t f = 0; f < frames; ++f) {
            // Left rises with the frame number (mod 1000), right is its negative.
            const auto l = static_cast<std::int16_t>((f % 1000) * 16);
            const auto r = static_cast<std::int16_t>(-l);
            std::uint8_t* p = bytes.data() + kDataOffset + f * 4;
            p[0] = static_cast<std::uint8_t>(l);
            // The cast to unsigned comes before the shift so that a negative sample gives its bit
            // pattern: -16 is 0xFFF0, stored as F0 FF.
            p[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(l) >> 8);
            p[2] = static_cast<std::uint8_t>(r);
            p[3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(r) >> 8);
        }
    }

    // The callback keeps a pointer to this object, so the file must outlive the sweep that uses
    // it.
    na::RangeFetchFn fetch() {
        return [this](std::uint64_t offset,
                      std::uint64_t length) -> velmo::Result<na::Bytes, na::RangeReadError> {
            std::size_t n;
            {
                // Logged before the hook can refuse the call, and the lock is released before the
                // hook runs.
                std::lock_guard lock(m);
                calls.emplace_back(offset, length);
                n = calls.size();
            }
            if (fail) {
                if (auto e = fail(n)) return velmo::Err<na::RangeReadError>{*e};
            }
            if (offset + length > bytes.size())
                return velmo::Err<na::RangeReadError>{
                    na::RangeReadError{na::RangeReadError::Kind::Transient, "past the end"}};
            return na::Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
        };
    }
};

// Waits are cut to milliseconds, while settle stays long enough at 20 ms to be measured by a test.
na::AnalysisSweepPolicy quick(double start_s) {
    na::AnalysisSweepPolicy p;
    p.backoff_base = 1ms;
    p.backoff_cap = 3ms;
    p.read_bytes = 40000;  // 10000 frames per read
    p.sweep_start_s = start_s;
    p.settle = 20ms;
    p.idle_sleep = 1ms;
    return p;
}

na::AnalysisRef analysis_for(const FakeFile& f) {
    auto a = na::new_analysis(na::analysis_geometry(f.header.frames, 2, 48000), {});
    // An inactive analysis makes the sweep hold off, so without this a sweep on the test's own
    // thread would not return.
    a->active = true;
    a->gen = 1;
    return a;
}

}  // namespace

// With 96000 frames and a start at 0.5 s, the sweep reads from frame 24000 to the end in eight
// requests, then frames 0 to 24000 in three.
TEST(AnalysisSweep, StartsAtTheSweepStartThenWrapsToTheBeginning) {
    FakeFile file(96000);
    auto a = analysis_for(file);
    auto r = na::sweep_analysis(*a, file.header, file.fetch(), {}, quick(0.5));
    EXPECT_EQ(r.end, na::SweepEnd::Complete);
    EXPECT_TRUE(a->complete);
    ASSERT_GE(file.calls.size(), 10u);
    // 0.5 s at 48000 Hz is frame 24000, and a frame takes 4 bytes.
    EXPECT_EQ(file.calls.front(), std::make_pair(kDataOffset + 24000 * 4, std::uint64_t{40000}));
    EXPECT_EQ(file.calls.back().first + file.calls.back().second,
              kDataOffset + 24000 * 4);  // the pass from 0
    EXPECT_EQ(a->sweep_bytes.load(), 96000u * 4);
    auto buf = *na::encode_analysis_buffer(*a, 1, 0);
    // Bit 0 of the flags at byte 6 marks a complete analysis.
    EXPECT_EQ(buf[6] & 1, 1);
    EXPECT_EQ(na::analysis_feed_counters(*a).second, 96000u);
}

TEST(AnalysisSweep, ShortSourceWaitsForTheFillToSettleThenSweepsFromZero) {
    // The start at 24 s would be frame 1152000, far past these 30000 frames.
    FakeFile file(30000);  // shorter than the sweep start
    auto a = analysis_for(file);
    // The fill loop has absorbed part of it already.
    auto part = velmo::formats::convert_pcm_segment(std::span(file.bytes).subspan(kDataOffset, 4000 * 4),
                                                    file.header.format, 2);
    ASSERT_TRUE(part.ok());
    na::absorb_frames(*a, 0, *part, 2, 0, 4000, na::AnalysisFeed::Fill);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = na::sweep_analysis(*a, file.header, file.fetch(), {}, quick(24.0));
    EXPECT_EQ(r.end, na::SweepEnd::Complete);
    // The sweep has to let the settle time of 20 ms pass before it reads.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
    ASSERT_FALSE(file.calls.empty());
    EXPECT_EQ(file.calls.front().first, kDataOffset + 4000 * 4);  // the first gap from 0
    // The 4000 frames already filled are not read again, which leaves 26000 to the sweep.
    EXPECT_EQ(na::analysis_feed_counters(*a), Counters(4000, 26000));
}

TEST(AnalysisSweep, TransientErrorsRetryAndChangesFail) {
    {
        FakeFile file(20000);
        // The error's kind decides between retry and failure, not its text.
        file.fail = [](std::size_t n) -> std::optional<na::RangeReadError> {
            // A transient failure is retried, even when its text mentions a changed source.
            if (n <= 3)
                return na::RangeReadError{
                    na::RangeReadError::Kind::Transient,
                    "range body read failed: transfer closed (source changed or connection reset)"};
            return std::nullopt;
        };
        auto a = analysis_for(file);
        auto r = na::sweep_analysis(*a, file.header, file.fetch(), {}, quick(0.0));
        EXPECT_EQ(r.end, na::SweepEnd::Complete);
        ASSERT_GE(file.calls.size(), 4u);
        EXPECT_EQ(file.calls[0], file.calls[3]);  // the same gap tried again
    }
    struct Case {
        std::string error;
        std::string failure;
    } cases[] = {{"source changed: entity tag moved (\"a\" -> None)",
                  "the source changed under the analysis: source changed: entity tag moved (\"a\" -> None)"}};
    for (const auto& c : cases) {
        FakeFile file(20000);
        // The hook refuses each call, so a single logged call shows that a changed source is not
        // retried.
        file.fail = [&](std::size_t) -> std::optional<na::RangeReadError> {
            return na::RangeReadError{na::RangeReadError::Kind::SourceChanged, c.error};
        };
        auto a = analysis_for(file);
        auto r = na::sweep_analysis(*a, file.header, file.fetch(), {}, quick(0.0));
        EXPECT_EQ(r.end, na::SweepEnd::Failed);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(file.calls.size(), 1u);
        EXPECT_EQ(a->cells.failure, c.failure);
    }
}

TEST(AnalysisSweep, RangesOutsideTheDataChunkAndUndecodableBytesFail) {
    FakeFile file(20000);
    // The first read of 10000 frames ends exactly at the declared 40000 bytes; the second would
    // begin at 44 + 40000 = 40044, outside them, and is refused before any fetch.
    file.header.data_len = 10000 * 4;  // declares less than the frames claim
    auto a = analysis_for(file);
    auto r = na::sweep_analysis(*a, file.header, file.fetch(), {}, quick(0.0));
    EXPECT_EQ(r.end, na::SweepEnd::Failed);
    EXPECT_EQ(r.failure, "sweep range [40044, +40000) exceeds the verified data span");

    FakeFile odd(20000);
    odd.header.block_align = 3;  // not whole 16-bit stereo frames
    odd.header.data_len = 60000;
    auto b = analysis_for(odd);
    auto r2 = na::sweep_analysis(*b, odd.header, odd.fetch(), {}, quick(0.0));
    EXPECT_EQ(r2.end, na::SweepEnd::Failed);
    // Only the start of the message is compared, since the rest is the decoder's own wording.
    EXPECT_EQ(r2.failure.rfind("sweep decode refused at frame 0: ", 0), 0u) << r2.failure;
}

TEST(AnalysisSweep, HoldsOffWhileInactiveOrWhileItsSourcePlays) {
    FakeFile file(20000);
    auto a = analysis_for(file);
    a->active = false;
    auto play = std::make_shared<std::atomic<std::uint8_t>>(2);
    // Equal to the analysis's gen of 1, which together with the play state means that its own
    // source is playing.
    auto rendered = std::make_shared<std::atomic<std::uint64_t>>(1);
    na::AnalysisEngineViews views{play, rendered};
    na::SweepResult r;
    std::thread t([&] { r = na::sweep_analysis(*a, file.header, file.fetch(), views, quick(0.0)); });
    std::this_thread::sleep_for(20ms);
    {
        // The sweep thread may be adding to the log at this moment.
        std::lock_guard lock(file.m);
        EXPECT_TRUE(file.calls.empty());  // not the current analysis
    }
    a->active = true;  // current, but its own source is playing
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(file.m);
        EXPECT_TRUE(file.calls.empty());
    }
    rendered->store(2);  // the engine now renders another generation
    // The join comes before r is read, because the other thread writes it.
    t.join();
    EXPECT_EQ(r.end, na::SweepEnd::Complete);

    auto b = analysis_for(file);
    b->active = false;
    std::thread t2([&] { r = na::sweep_analysis(*b, file.header, file.fetch(), views, quick(0.0)); });
    std::this_thread::sleep_for(5ms);
    // The stop must be noticed while the sweep is still holding off, as this analysis is never
    // made active.
    b->stop = true;
    t2.join();
    EXPECT_EQ(r.end, na::SweepEnd::Stopped);
}
