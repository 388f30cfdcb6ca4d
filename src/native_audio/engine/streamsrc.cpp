/*
 * Keeps the part of a streamed source around the playhead resident in the engine. A worker thread
 * reads the playhead, loop bounds and rate from the shared telemetry, plans the wanted segments in
 * order of urgency, evicts those no longer wanted, and fetches, converts, resamples and sends the
 * first missing one. It then plans again, so a seek takes effect after one segment at most. What
 * it believes is installed is only what it has sent; a refusal counter in the telemetry tells it
 * when to start over. Failed range reads are retried, while other errors end the worker and are
 * reported.
 */
#include "native_audio/engine/streamsrc.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diagnostics/global.hpp"
#include "native_audio/io/resample.hpp"
#include "util/console.hpp"
#include "util/thread.hpp"

namespace velmo::native_audio {

namespace {

// Escapes only quotes and backslashes; control characters such as line breaks pass through
// unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The codes come from last_segment_refusal_code in the telemetry. The text ends up in the logs and
// in the InstallsRefused error.
const char* refusal_reason(std::uint64_t code) {
    switch (code) {
        case 1:
            return "source generation moved on";
        case 2:
            return "table epoch moved on";
        case 3:
            return "segment index outside the table";
        case 4:
            return "segment rate/length disagrees with the table";
        default:
            return "unknown";
    }
}

// The index is the transport intent in the telemetry; complete_stop in starvation.cpp sets 4 when
// a scheduled end is reached.
const char* last_stop_name(std::uint64_t index) {
    switch (index) {
        case 0:
            return "none";
        case 1:
            return "pause";
        case 2:
            return "fade_out_and_stop";
        case 3:
            return "hard_stop_silent (SILENT - no PlayState)";
        case 4:
            return "stop_plan finalize (boundary/natural end)";
        default:
            return "unknown";
    }
}

const char* yes_no(bool v) { return v ? "true" : "false"; }

// Doubles travel through the telemetry as bit patterns in integer atomics. The NaN stored for a
// missing value prints as nan.
double f64_of(const std::atomic<std::uint64_t>& a) {
    return std::bit_cast<double>(a.load(std::memory_order_relaxed));
}

// The three trace lines of a satisfied round: the engine's heartbeat, its last residency check, and
// the worker's plan beside what the engine holds.
void write_fill_trace(const FillJob& job, const EngineTelemetry& tm, std::uint64_t P, double S,
                      const std::vector<std::uint64_t>& want, std::size_t installed) {
    const auto& g = job.geometry;
    // At least 1, so that the divisions into seconds below stay defined when the rate is 0.
    const double d = std::max<double>(g.device_rate, 1.0);
    const std::uint64_t beat = tm.trace_callbacks.load(std::memory_order_relaxed);
    const std::uint64_t flags = tm.trace_flags.load(std::memory_order_relaxed);
    std::string text = fmt::format(
        "[native-audio][fill-trace] ENGINE-HB beat={} has_source={} playing={} source_gen={} last_stop={} "
        "at_beat={} "
        "(now {})\n",
        beat, yes_no(flags & 1), yes_no(flags & 2), tm.trace_gen.load(std::memory_order_relaxed),
        last_stop_name(tm.transport_intent.load(std::memory_order_relaxed)),
        tm.intent_callbacks.load(std::memory_order_relaxed), beat);
    text += fmt::format(
        "[native-audio][fill-trace] HOLD held={} wall={:.4f} pos_in={:.4f} horizon={:.4f} hole={:.4f} "
        "voice={}\n",
        yes_no(tm.refill_mode.load(std::memory_order_relaxed) == 1), f64_of(tm.refill_held_pos),
        f64_of(tm.refill_pos), f64_of(tm.refill_span), f64_of(tm.refill_gap),
        tm.refill_stretch.load(std::memory_order_relaxed) == 1 ? "stretch" : "direct");
    // The plan is ordered by urgency, so a sorted copy is used here. The line shows the six lowest
    // indices, not the six fetched first.
    std::vector<std::uint64_t> first = want;
    std::sort(first.begin(), first.end());
    if (first.size() > 6) first.resize(6);
    const std::uint64_t avail = tm.trace_resident_ahead.load(std::memory_order_relaxed);
    text += fmt::format(
        "[native-audio][fill-trace] SATISFIED gen={} epoch={} pos_frames={} pos_s={:.3f} rate={:.3f} want={} "
        "first=[{}] keep={} installed={} n_segs={} seg_out={} total_out={} | ENGINE avail_run={} ({:.3f}s) "
        "resident={} total_frames={}",
        job.gen, job.epoch, P, static_cast<double>(P) / d, S, want.size(), fmt::join(first, ", "),
        want.size(), installed, g.segment_count, g.segment_output_frames, g.total_output_frames, avail,
        static_cast<double>(avail) / d, tm.trace_resident_slots.load(std::memory_order_relaxed),
        tm.trace_total_frames.load(std::memory_order_relaxed));
    util::console_line(text);
}

// Converting a negative, NaN or too large double to an unsigned integer is undefined in C++, so
// those are handled first. The negated test also catches NaN: sat(-3.5) and sat(NaN) are both 0.
std::uint64_t sat(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return kAllOnes;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string describe_fill_error(const FillError& e) {
    switch (e.code) {
        case FillError::Code::Cancelled:
            return "Cancelled";
        case FillError::Code::EngineGone:
            return "EngineGone";
        case FillError::Code::SourceChanged:
            return "SourceChanged(" + quoted(e.text) + ")";
        case FillError::Code::DecodeFailed:
            return "DecodeFailed(" + quoted(e.text) + ")";
        case FillError::Code::ConvertFailed:
            return "ConvertFailed(" + quoted(e.text) + ")";
        case FillError::Code::PlanViolation:
            return "PlanViolation(" + quoted(e.text) + ")";
        case FillError::Code::InstallsRefused:
            return fmt::format("InstallsRefused {{ rounds: {}, reason: {} }}", e.rounds, quoted(e.text));
    }
    // Reached only by a value outside the enumerators above.
    return "Cancelled";
}

std::string describe_fill_read_health(const FillReadHealth& h) {
    if (auto* r = std::get_if<FillReadRecovered>(&h))
        return fmt::format("Recovered {{ streak: {} }}", r->streak);
    const auto& f = std::get<FillReadFailing>(h);
    // Measured when the text is made, so the same record gives a larger age each time it is
    // described.
    auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - f.since)
            .count();
    return fmt::format("Failing {{ since: {}ms ago, streak: {}, segment: {}, error: {} }}", age, f.streak,
                       f.segment, quoted(f.error));
}

// Returns segment indices in the order they should be fetched: from the playhead onward, through
// the loop if there is one, then backward from the playhead. The caller takes the first missing
// index, and the cut to the memory limit drops from the back, so history goes first. P, LS and LE
// are frames at the device rate, not source frames.
std::vector<std::uint64_t> plan_wanted_segments(const StreamGeometry& g, std::uint64_t channels,
                                                std::uint64_t P, std::uint64_t LS, std::uint64_t LE,
                                                double S) {
    std::vector<std::uint64_t> want;
    if (g.segment_output_frames == 0 || g.segment_count == 0) return want;
    const double d = std::max<double>(g.device_rate, 1.0);
    const double c = static_cast<double>(std::max<std::uint64_t>(channels, 1));
    // 24 s of play at the current speed, so rate 2 asks for 48 s of source; slower or reverse
    // rates count as at least 1 by size.
    double ahead = std::max(std::fabs(S), 1.0) * 24.0 * d;
    double behind = 8.0 * d;
    // Shrinks both directions alike to fit 64 MiB of float samples. At 48000 Hz, rate 2 and 8
    // channels, 2688000 frames are wanted but 2097152 fit, so the scale is about 0.78: 1797558
    // frames ahead and 299593 behind.
    double scale = std::min(1.0, (67108864.0 / (4.0 * c)) / (ahead + behind));
    const std::uint64_t ahead_frames = sat(ahead * scale);
    const std::uint64_t behind_frames = sat(behind * scale);
    const bool loop = LE > LS && LE != kAllOnes;
    const std::uint64_t seg = g.segment_output_frames;
    const std::uint64_t total = g.total_output_frames;
    auto add = [&](std::uint64_t i) {
        // Keeps the first, most urgent place of an index that comes up again, as it does on each
        // further pass of a loop.
        if (std::find(want.begin(), want.end(), i) == want.end()) want.push_back(i);
    };
    std::uint64_t pos = total == 0 ? 0 : std::min(P, total - 1);
    std::uint64_t covered = 0;
    // The bound matters for a tiny loop across a segment border: two frames there gain only one
    // frame per step, and reaching ahead_frames could take more than a million steps.
    for (int guard = 0; guard < 1'000'000; ++guard) {
        std::uint64_t i = std::min(pos / seg, g.segment_count - 1);
        add(i);
        std::uint64_t end = (i + 1) * seg;
        std::uint64_t next, upto;
        if (loop) {
            // The loop ends inside this segment, so play goes on at LS. With segments of 1000, a
            // loop from 1500 to 3200 and the playhead at 2900, the order is 2, 3, 1. A playhead
            // already past LE runs to the end of the source before it wraps.
            if (pos < LE && end >= LE) {
                next = LS;
                upto = LE;
            } else if (end < total) {
                next = end;
                upto = end;
            } else {
                next = LS;
                upto = total;
            }
        } else {
            if (end >= total) break;
            next = end;
            upto = end;
        }
        // A loop that lies within one segment leads back to the same position, and further steps
        // would add nothing.
        if (next == pos) break;
        covered += upto > pos ? upto - pos : 0;
        pos = next;
        if (covered > ahead_frames) break;
    }
    std::uint64_t bp = P, back = 0;
    while (back < behind_frames && bp > 0) {
        std::uint64_t step = bp % seg;
        // On a segment border, one frame back crosses into the segment before. With segments of
        // 1000 and P at 2300 the walk goes to 2000, 1999, 1000, 999 and so on.
        if (step == 0) step = 1;
        step = std::min(step, bp);
        bp -= step;
        add(std::min(bp / seg, g.segment_count - 1));
        back += step;
    }
    // The scale above counts frames, but whole segments are kept, so the rounding at the edges can
    // still exceed the budget. Stereo segments of 48000 frames take 384000 bytes, which allows
    // 174. At least one is kept even if it is larger than the budget.
    const std::uint64_t seg_bytes = seg * std::max<std::uint64_t>(channels, 1) * 4;
    const std::uint64_t limit =
        seg_bytes <= 67108864ull ? std::max<std::uint64_t>(67108864ull / seg_bytes, 1) : 1;
    if (want.size() > limit) want.resize(limit);
    return want;
}

// Each pass does one of three things: it answers a refusal, waits because the plan is satisfied,
// or tries to deliver one segment. It returns only when stopped or on an error that a retry cannot
// mend.
FillError run_fill_loop(FillJob& job, std::atomic<bool>& stop,
                        const std::function<void(std::uint64_t)>& park) {
    const auto& g = job.geometry;
    const auto& h = job.header;
    auto& tm = *job.telemetry;
    // Generation in the upper half, the low 32 bits of the epoch in the lower: generation 3 with
    // epoch 5 gives 12884901893. A refusal recorded under another key belongs to another table and
    // is ignored.
    const std::uint64_t key = (job.gen << 32) | (job.epoch & 0xFFFFFFFFull);
    std::vector<std::uint64_t> installed;
    std::uint32_t streak = 0;
    std::chrono::steady_clock::time_point first_failure{};
    std::uint32_t rounds = 0;
    // Refusals already counted under this key are taken as seen. If the last one had another key,
    // the count starts from 0, so the first refusal under this key is noticed.
    std::uint64_t last_seen = tm.last_segment_refusal.load() == key ? tm.segment_refusals.load() : 0;
    const std::uint64_t c = std::max<std::uint64_t>(h.channels, 1);
    // A stop during a read or conversion can surface as an error; it is then returned as a
    // cancellation, so that no fault is reported.
    auto cancelled_or = [&](FillError e) { return stop.load() ? FillError{} : e; };
    // The first satisfied round traces at once, later ones at most once a second.
    auto last_trace = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    // Each segment read is converted into the same buffers: no allocation and no clearing per segment.
    std::vector<std::vector<float>> converted;
    for (;;) {
        if (stop.load()) return {};
        if (tm.last_segment_refusal.load() == key && tm.segment_refusals.load() > last_seen) {
            if (rounds < 0xFFFFFFFFu) ++rounds;
            // It is not known here which of the sent segments the engine kept, so the whole plan
            // is sent again. rounds is never reset, which makes refusal_rounds a limit for the
            // worker's whole life.
            installed.clear();
            std::string reason = refusal_reason(tm.last_segment_refusal_code.load());
            util::console_line(fmt::format(
                "[native-audio][fill] install REFUSED by the engine (gen {} epoch {}, round {}): {} - "
                "re-deriving the resident set",
                job.gen, job.epoch, rounds, reason));
            diagnostics::diag_event(
                "native_audio.fill_install_refused", diagnostics::Level::Warn,
                "engine refused a fill install; re-deriving the resident set",
                {{"gen", job.gen}, {"epoch", job.epoch}, {"round", rounds}, {"reason", reason}});
            if (rounds >= job.policy.refusal_rounds)
                return FillError{FillError::Code::InstallsRefused, reason, rounds};
            park(std::min<std::uint64_t>(job.policy.backoff_cap_ms, rounds * job.policy.backoff_base_ms));
            // Read again after the wait, so that late refusals of segments sent before it count
            // toward this round and not as a new one.
            last_seen = tm.segment_refusals.load();
            continue;
        }
        std::uint64_t P = tm.playhead_frame.load();
        std::uint64_t LS = tm.loop_start_frame.load();
        std::uint64_t LE = tm.loop_end_frame.load();
        double S = std::bit_cast<double>(tm.playback_rate.load());
        auto want = plan_wanted_segments(g, c, P, LS, LE, S);
        // Evictions go out before the next install, so the engine can let go of old segments
        // before it is given another.
        for (auto it = installed.begin(); it != installed.end();) {
            if (std::find(want.begin(), want.end(), *it) == want.end()) {
                EngineMsg m;
                m.kind = EngineMsgKind::SegmentEvict;
                m.gen = job.gen;
                m.epoch = job.epoch;
                m.index = *it;
                if (!send_engine_msg(*job.engine, std::move(m)))
                    return FillError{FillError::Code::EngineGone, {}, 0};
                it = installed.erase(it);
            } else {
                ++it;
            }
        }
        // The plan is in order of urgency, so the first index not yet sent is the one play needs
        // soonest.
        auto pick = std::find_if(want.begin(), want.end(), [&](std::uint64_t i) {
            return std::find(installed.begin(), installed.end(), i) == installed.end();
        });
        if (pick == want.end()) {
            if (stop.load()) return {};
            if (job.trace) {
                auto now = std::chrono::steady_clock::now();
                if (now - last_trace >= std::chrono::seconds(1)) {
                    write_fill_trace(job, tm, P, S, want, installed.size());
                    last_trace = now;
                }
            }
            park(static_cast<std::uint64_t>(job.policy.satisfied_poll.count()));
            continue;
        }
        const std::uint64_t i = *pick;
        // Extra frames on both sides give the resampler real neighbours at the segment's edges.
        // With 1000 source frames per segment and a pad of 64, segment 2 reads frames 1936 to
        // 3064, while segment 0 has nothing in front of it. With data at byte 44 and 4 bytes per
        // frame, segment 2 becomes offset 7788 and length 4512.
        const std::uint64_t first = i * g.segment_source_frames;
        const std::uint64_t span = segment_source_span(g, i);
        const std::uint64_t pre = std::min(first, g.pad_frames);
        const std::uint64_t start = first - pre;
        const std::uint64_t end = std::min(first + span + g.pad_frames, g.total_source_frames);
        const std::uint64_t offset = h.data_offset + start * h.block_align;
        const std::uint64_t length = (end - start) * h.block_align;
        // The end is already limited to the source's frame count, so this is met only when the
        // geometry and the header disagree. Reading again would not change that, so the worker
        // ends.
        if (offset + length > h.data_offset + h.data_len)
            return cancelled_or(FillError{
                FillError::Code::PlanViolation,
                fmt::format("seg {} range [{}, +{}) exceeds the verified data span", i, offset, length), 0});
        // Taken before the read, so the age of a failure includes the time the failed read itself
        // took.
        auto noted = std::chrono::steady_clock::now();
        auto bytes = job.fetch(offset, length);
        if (!bytes.ok()) {
            const std::string& e = bytes.error().text;
            // The segments already installed came from the earlier content and must not be mixed
            // with new bytes, so this is not retried.
            if (bytes.error().kind == RangeReadError::Kind::SourceChanged)
                return cancelled_or(FillError{FillError::Code::SourceChanged, e, 0});
            if (streak < 0xFFFFFFFFu) ++streak;
            if (streak == 1) first_failure = noted;
            util::console_line(
                fmt::format("[native-audio][fill] range read failed (seg {}, streak {}): {}", i, streak, e));
            // At least 1, as a modulo by zero is undefined. With 10, the streaks 1, 10, 20 and so
            // on are reported, while each failure still gets a console line.
            std::uint32_t every = std::max<std::uint32_t>(job.policy.failing_every, 1);
            if (streak == 1 || streak % every == 0) {
                diagnostics::diag_event("native_audio.fill_read_failing", diagnostics::Level::Warn,
                                        "streaming range reads failing; holding and retrying",
                                        {{"gen", job.gen},
                                         {"epoch", job.epoch},
                                         {"segment", i},
                                         {"streak", streak},
                                         {"error", e}});
                if (job.on_health) job.on_health(FillReadFailing{first_failure, streak, i, e});
            }
            // Widened to 64 bits before the multiplication, so that a long streak cannot wrap to a
            // short wait. The next pass plans afresh, so after a seek it may try another segment,
            // and the streak carries on across segments.
            park(std::min<std::uint64_t>(job.policy.backoff_cap_ms,
                                         static_cast<std::uint64_t>(streak) * job.policy.backoff_base_ms));
            continue;
        }
        if (streak > 0) {
            diagnostics::diag_event(
                "native_audio.fill_read_recovered", diagnostics::Level::Info,
                "streaming range reads recovered",
                {{"gen", job.gen}, {"epoch", job.epoch}, {"segment", i}, {"streak", streak}});
            if (job.on_health) job.on_health(FillReadRecovered{streak});
            streak = 0;
        }
        if (auto conv = formats::convert_pcm_segment_into(bytes.value(), h.format, h.channels, converted);
            !conv)
            return cancelled_or(
                FillError{FillError::Code::DecodeFailed, fmt::format("seg {}: {}", i, conv.error()), 0});
        // Analysis gets the samples before resampling, so first, pre and span are in source
        // frames. pre and span mark off the padding, which is also read for the neighbouring
        // segments.
        if (job.analysis)
            absorb_frames(*job.analysis, first, converted, converted.size(), pre, span, AnalysisFeed::Fill);
        // The length comes from the geometry rather than from the resampler, because the engine
        // refuses a segment whose rate or length disagrees with its table.
        const std::uint64_t out = segment_output_len(g, i);
        auto res = resample_segment(converted, pre, span, out, g.source_rate, g.device_rate);
        if (!res.ok())
            return cancelled_or(
                FillError{FillError::Code::ConvertFailed, fmt::format("seg {}: {}", i, res.error()), 0});
        auto segment = std::make_shared<Segment>();
        segment->channels = std::move(res.value());
        segment->rate = g.device_rate;
        EngineMsg m;
        m.kind = EngineMsgKind::SegmentInstall;
        m.segment = std::move(segment);
        m.gen = job.gen;
        m.epoch = job.epoch;
        m.index = i;
        if (!send_engine_msg(*job.engine, std::move(m))) return FillError{FillError::Code::EngineGone, {}, 0};
        // Recorded when sent, not when accepted. If the engine turns it down, the refusal check at
        // the top of the loop clears the list.
        installed.push_back(i);
    }
}

namespace {

// A wait that can be cut short. The poke is remembered in a flag, so one that comes just before
// park is not lost; it makes the next park return at once, and one park uses it up.
struct Parker {
    std::mutex m;
    std::condition_variable cv;
    bool poked = false;
    void park(std::uint64_t ms) {
        std::unique_lock<std::mutex> g(m);
        // The predicate sends the thread back to waiting after a spurious wakeup, until the poke
        // or the timeout.
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return poked; });
        poked = false;
    }
    void poke() {
        {
            std::lock_guard<std::mutex> g(m);
            poked = true;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        cv.notify_all();
    }
};

}  // namespace

// Runs the loop on a detached thread that owns the job. The stop flag and the parker are shared
// with the returned FillWorker, so both remain valid whichever side ends first.
Result<FillWorker> spawn_fill_worker(FillJob job) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto parker = std::make_shared<Parker>();
    // Built before job is moved into the closure below, after which purpose can no longer be read
    // here.
    std::string name = "native-audio-fill-" + job.purpose;
    auto body = [job = std::move(job), stop, parker]() mutable {
        auto e = run_fill_loop(job, *stop, [&](std::uint64_t ms) {
            // A poke may already have been used up by an earlier park, so a stop that is already
            // set skips the wait altogether.
            if (stop->load()) return;
            parker->park(ms);
        });
        // Being stopped, or finding the engine gone, is a normal end and stays silent. Other
        // errors are logged and passed to on_fault, since no more segments will come from this
        // worker.
        if (e.code == FillError::Code::Cancelled || e.code == FillError::Code::EngineGone) return;
        std::string reason = describe_fill_error(e);
        util::console_line(
            fmt::format("[native-audio][fill] worker EXITED (gen {} epoch {}): {} - the engine holds at the "
                        "resident-window wall until a reload",
                        job.gen, job.epoch, reason));
        diagnostics::diag_event("native_audio.fill_exited", diagnostics::Level::Error,
                                "streaming fill worker exited; playback holds at the resident-window wall",
                                {{"gen", job.gen}, {"epoch", job.epoch}, {"reason", reason}});
        if (job.on_fault) job.on_fault(reason);
    };
    auto t = util::spawn_thread(name, std::move(body));
    if (!t.ok()) return err("fill worker thread could not start: " + t.error());
    t.value().detach();
    // To stop quickly, set the flag first and then poke. The flag alone is noticed only when the
    // current wait runs out, and a poke alone just starts the next pass early.
    return FillWorker{stop, [parker] { parker->poke(); }};
}

}  // namespace velmo::native_audio
