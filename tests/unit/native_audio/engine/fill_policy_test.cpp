// The fill worker's policies: the resident window it plans around the playhead, how it backs off and
// reports failing reads, and how many refused installs it takes before it gives up.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "native_audio/engine/streamsrc.hpp"

namespace velmo::native_audio::test {
namespace {

constexpr std::uint64_t kGen = (1ull << 32) + 31;
constexpr std::uint64_t kEpoch = 7;
constexpr std::uint64_t kSeg = 36000;  // output frames of a segment at 48 kHz

StreamGeometry ten_seconds() {
    auto g = stream_geometry(48000, 48000, 480000);
    EXPECT_TRUE(g.ok());
    EXPECT_EQ(g.value().segment_output_frames, kSeg);
    EXPECT_EQ(g.value().segment_count, 14u);
    return g.value();
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

std::vector<std::uint64_t> concat(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Err<RangeReadError> transient(std::string text) {
    return Err<RangeReadError>{RangeReadError{RangeReadError::Kind::Transient, std::move(text)}};
}

TEST(FillPlan, ForwardFirstThenBehindFollowingTheLoopWithinTheBudget) {
    struct Case {
        const char* name;
        std::uint64_t channels;
        std::uint64_t playhead;
        std::uint64_t loop_start, loop_end;
        double speed;
        std::vector<std::uint64_t> want;
    };
    const Case cases[] = {
        // The rest of the file lies within 24 s: every later segment, then the earlier ones
        // nearest first.
        {"stereo", 2, 2 * kSeg + 24000, 0, kAllOnes, 1.0, concat(range(2, 13), {1, 0})},
        {"at the end", 2, 480000, 0, kAllOnes, 1.0, {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}},
        // In a loop over segments 10 and 11 the walk wraps to the loop start and covers nothing else
        // ahead; behind the playhead the file is planned as usual.
        {"loop", 2, 10 * kSeg + 100, 10 * kSeg, 12 * kSeg, 1.0, {10, 11, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        // 64 channels: a segment holds 9.2 MB, so the window keeps 7 and drops those behind first.
        {"wide", 64, 2 * kSeg + 24000, 0, kAllOnes, 1.0, range(2, 8)},
        // Faster play looks further ahead: at four times the speed of the wide case, still 7.
        {"wide fast", 64, 2 * kSeg + 24000, 0, kAllOnes, 4.0, range(2, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            plan_wanted_segments(ten_seconds(), c.channels, c.playhead, c.loop_start, c.loop_end, c.speed),
            c.want);
    }
}

// A fill job over the ten-second geometry whose reads come from `fetch`.
FillJob job_with(SegmentFetch fetch, std::shared_ptr<EngineTelemetry> tm) {
    FillJob job;
    job.purpose = "commit";
    job.gen = kGen;
    job.epoch = kEpoch;
    job.header.channels = 2;
    job.header.rate = 48000;
    job.header.block_align = 4;
    job.header.format = formats::PcmFormat::S16;
    job.header.data_offset = 44;
    job.header.data_len = 480000ull * 4;
    job.header.frames = 480000;
    job.geometry = ten_seconds();
    job.fetch = std::move(fetch);
    job.engine = std::make_shared<EngineRx>();
    job.telemetry = std::move(tm);
    job.trace = false;
    return job;
}

// Reads fail 45 times in a row and then succeed: the worker waits 100 ms more after each failure up
// to 2 s, reports the failing run at its first failure and at the 40th, and its end once.
TEST(FillPolicy, FailingReadsBackOffToTwoSecondsAndReportAtTheFirstAndEveryFortiethFailure) {
    auto tm = std::make_shared<EngineTelemetry>();
    int reads = 0;
    std::atomic<bool> stop{false};
    auto job = job_with(
        [&](std::uint64_t, std::uint64_t length) -> Result<Bytes, RangeReadError> {
            if (++reads <= 45) return transient("range fetch failed: timed out");
            return Bytes(length, 0);
        },
        tm);
    std::vector<std::string> health;
    job.on_health = [&](const FillReadHealth& h) {
        if (auto* r = std::get_if<FillReadRecovered>(&h)) {
            health.push_back("recovered " + std::to_string(r->streak));
        } else {
            const auto& f = std::get<FillReadFailing>(h);
            health.push_back("failing " + std::to_string(f.streak) + " seg " + std::to_string(f.segment) +
                             ": " + f.error);
        }
    };
    std::vector<std::uint64_t> waits;
    const auto e = run_fill_loop(job, stop, [&](std::uint64_t ms) {
        waits.push_back(ms);
        if (ms == 30) stop = true;  // satisfied: every wanted segment is in
    });
    EXPECT_EQ(e.code, FillError::Code::Cancelled);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 45; ++i) expected.push_back(std::min<std::uint64_t>(2000, i * 100));
    expected.push_back(30);
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(health,
              (std::vector<std::string>{"failing 1 seg 0: range fetch failed: timed out",
                                        "failing 40 seg 0: range fetch failed: timed out", "recovered 45"}));
}

TEST(FillPolicy, AChangedSourceEndsTheWorkerAtOnce) {
    auto tm = std::make_shared<EngineTelemetry>();
    std::atomic<bool> stop{false};
    auto job = job_with(
        [](std::uint64_t, std::uint64_t) -> Result<Bytes, RangeReadError> {
            return Err<RangeReadError>{
                RangeReadError{RangeReadError::Kind::SourceChanged, "range read: source changed (etag)"}};
        },
        tm);
    std::vector<std::uint64_t> waits;
    const auto e = run_fill_loop(job, stop, [&](std::uint64_t ms) { waits.push_back(ms); });
    EXPECT_EQ(e.code, FillError::Code::SourceChanged);
    EXPECT_EQ(describe_fill_error(e), R"x(SourceChanged("range read: source changed (etag)"))x");
    EXPECT_TRUE(waits.empty());
}

// A transient failure is retried whatever its text says; only the read's verdict ends the worker.
TEST(FillPolicy, ATransientFailureThatMentionsAChangedSourceIsRetried) {
    auto tm = std::make_shared<EngineTelemetry>();
    std::atomic<bool> stop{false};
    int reads = 0;
    auto job = job_with(
        [&](std::uint64_t, std::uint64_t length) -> Result<Bytes, RangeReadError> {
            if (++reads <= 2) return transient("range body read failed: source changed or connection reset");
            return Bytes(length, 0);
        },
        tm);
    const auto e = run_fill_loop(job, stop, [&](std::uint64_t ms) {
        if (ms == 30) stop = true;  // the window is filled
    });
    EXPECT_NE(e.code, FillError::Code::SourceChanged) << describe_fill_error(e);
    EXPECT_GT(reads, 2);
}

// Twelve refusal rounds in all end the worker, even with the window filled again between them;
// refusals of another table are not this worker's.
TEST(FillPolicy, TwelveRefusedRoundsInAllEndTheWorker) {
    auto tm = std::make_shared<EngineTelemetry>();
    const std::uint64_t key = (kGen << 32) | kEpoch;
    std::atomic<bool> stop{false};
    int reads = 0;
    auto job = job_with(
        [&](std::uint64_t, std::uint64_t length) -> Result<Bytes, RangeReadError> {
            ++reads;
            return Bytes(length, 0);
        },
        tm);
    std::vector<std::uint64_t> waits;
    int satisfied = 0;
    const auto e = run_fill_loop(job, stop, [&](std::uint64_t ms) {
        waits.push_back(ms);
        if (ms != 30) return;
        // After each filled window the engine refuses one install: first of another table, then of
        // this one, with the reason code the engine gives.
        ++satisfied;
        tm->last_segment_refusal_code = 2;
        tm->last_segment_refusal = satisfied == 1 ? key + 1 : key;
        tm->segment_refusals.fetch_add(1);
        if (satisfied > 40) stop = true;
    });
    EXPECT_EQ(e.code, FillError::Code::InstallsRefused);
    EXPECT_EQ(e.rounds, 12u);
    EXPECT_EQ(describe_fill_error(e), R"x(InstallsRefused { rounds: 12, reason: "table epoch moved on" })x");
    // Each round empties the installed set, so the whole window is read again: 14 segments for the
    // first fill and after each of the eleven rounds that went on (another table's refusal changes
    // nothing).
    EXPECT_EQ(reads, 14 * 12);
    std::vector<std::uint64_t> backoffs;
    for (auto ms : waits)
        if (ms != 30) backoffs.push_back(ms);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t r = 1; r <= 11; ++r) expected.push_back(r * 100);
    EXPECT_EQ(backoffs, expected);
}

}  // namespace
}  // namespace velmo::native_audio::test
