// The render factory: the callback for each stream the owner opens, with the committed source's
// table derived at the device rate, and the tables of streamed and whole-file sources.
#include "native_audio/engine/owner_parts.hpp"

#include <algorithm>

#include "native_audio/io/resample.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

// Prepares the engine state for a new output stream and returns the callback that will render it.
// The slow work, deriving the source's table at the device rate and allocating the plan and block,
// happens before the core lock is taken, and the lock then covers the exchange. What is replaced
// is handed to the dispose queue or freed after the lock is released. open_attempt depends on
// applied_ being set here, and reopen_derived_ tells whether the committed source's table went in.
audio::RenderCallbackPtr Owner::make_render(std::uint32_t rate, std::uint16_t channels_in) {
    // A reported count of 0 becomes 1, so the block and the channel plan are never built for zero
    // channels.
    const std::uint64_t channels = std::max<std::uint16_t>(channels_in, 1);
    stage(2);
    std::vector<std::string> lines;
    // The committed source's table for this device, built here so the callback only swaps it in.
    std::unique_ptr<SegmentTable> table;
    std::uint64_t plan_gen = 0;
    std::optional<StreamGeometry> geometry;
    reopen_derived_ = false;
    if (committed_) {
        auto built = table_at(committed_->stream, committed_->decoded, rate);
        // A failed derivation does not stop the stream from opening: it goes on without a table,
        // and the message is printed once the lock is released.
        if (!built.ok()) {
            lines.push_back(
                (committed_->stream ? "reopen stream plan failed: " : "reopen resample failed: ") +
                built.error());
        } else {
            table = std::move(built.value().table);
            geometry = built.value().geometry;
        }
        plan_gen = committed_->gen;
    }
    const std::uint64_t src_channels = committed_ ? std::max<std::uint64_t>(committed_->channels, 1) : 2;
    const formats::SourceLayout src_layout =
        committed_ ? committed_->layout : formats::SourceLayout::absent();
    stage(5);
    auto mix = host_->mix_format();
    stage(2);
    DeviceLayout dl;
    StereoPair pair{0, 1};
    if (mix) {
        if (mix->speakers) {
            std::vector<formats::RawSpeaker> raw;
            for (int v : *mix->speakers) raw.push_back(static_cast<formats::RawSpeaker>(v < 0 ? 11 : v));
            dl = formats::normalise_speaker_codes(raw);
        }
        // The front positions count from 1 and 0 means unset, while StereoPair counts from 0. On
        // six channels, 3 and 4 give the pair 2 and 3; a position of 7 is rejected and the default
        // 0 and 1 stays.
        if (mix->has_front_pair && mix->front_left != 0 && mix->front_right != 0 &&
            mix->front_left <= channels && mix->front_right <= channels &&
            mix->front_left != mix->front_right)
            pair = StereoPair{mix->front_left - 1, mix->front_right - 1};
    }
    VoicePlan vp = output_voice_plan(dl, surround_, pair, channels);
    auto plan =
        std::make_unique<EngineChannelPlan>(build_channel_plan(vp, dl, channels, src_layout, src_channels));
    // The stretcher prepared for this output when there is one; else the stream opens without
    // it (speed 1 plays at once) and gets it when it is built.
    std::optional<StretchWrapper> prepared = try_take_stretch_wrapper(rate, vp.voice_width);
    // Has to be read before prepared is reset below, as it decides later whether a stretcher must
    // be built.
    const bool stretcher_ready = prepared.has_value();
    StretchWrapper wrapper = prepared ? std::move(*prepared) : StretchWrapper{};
    prepared.reset();
    std::uint64_t stream_gen = 0;
    std::vector<float> block(channels * kBlockFrames, 0.0f);
    const auto t0 = Clock::now();
    std::vector<Retired> retired;
    std::vector<EngineEvent> pending;
    {
        std::lock_guard<std::mutex> g(h_.core->lock);
        EngineState& s = h_.core->state;
        // The lock was free after declare_output_lost, so the loss is declared again in the same
        // critical section that replaces the stream's state.
        declare_device_lost(s);
        s.device.rate = static_cast<double>(rate);
        s.device.channels = channels;
        // Swapped, not assigned: the old plan, stretcher and block end up in locals declared
        // outside this scope and are freed after the lock is released.
        std::swap(s.source.plan, plan);
        std::swap(s.voices.stretch, wrapper);
        std::swap(s.block.samples, block);
        s.block.len = 0;
        s.block.used = 0;
        s.clock.frames_rendered = 0;
        s.clock.callback_base_us = 0;
        s.clock.callback_start_frames = 0;
        // Ramps begun on the old stream do not carry over: each starts flat, the volume at the
        // transport's current setting.
        s.voices.declick_ramp = GainRamp::flat(1.0);
        s.voices.fade_ramp = GainRamp::flat(1.0);
        s.voices.tail_ramp = GainRamp::flat(0.0);
        s.voices.volume_ramp = GainRamp::flat(s.transport.params.volume);
        s.voices.crossfade_active = false;
        // Marks everything that belongs to this stream. If it goes from 4 to 5, a stretcher still
        // being built for 4 is turned away when it arrives.
        stream_gen = ++s.device.stream_gen;
        s.latency.epoch = s.device.stream_gen;
        s.latency.reported.reset();
        s.latency.measured.reset();
        s.transport.holding = false;
        // Empties the source's table into the retired list, each filled slot as its own entry and
        // then the table, so nothing is freed under the lock. Call it only with the lock held.
        auto take_out = [&] {
            if (!s.source.table) return;
            for (auto& slot : s.source.table->slots)
                if (slot) s.retired.push_back(Retired{std::move(slot), nullptr, nullptr});
            s.retired.push_back(Retired{nullptr, std::move(s.source.table), nullptr});
        };
        // A new table must advance the pair of generation and epoch, with generation compared
        // first. Over a current pair of 7 and 12, both 7 and 13 or 8 and 1 go in, while 7 and 12
        // is refused. With no current table, any pair is accepted. Without a new table, the old
        // one still goes, as it was made for the previous stream.
        if (!table) {
            take_out();
        } else if (s.source.table && !(plan_gen > s.source.gen ||
                                       (plan_gen == s.source.gen && table->epoch > s.source.table->epoch))) {
            util::console_line("[native-audio] reconfigure refused a non-advancing table pair");
            if (s.trace.telemetry) publish_table_refusal(*s.trace.telemetry, plan_gen, table->epoch, 3);
            // A refusal retires both tables, so the source is left without one and reopen_derived_
            // stays false.
            take_out();
            for (auto& slot : table->slots)
                if (slot) s.retired.push_back(Retired{std::move(slot), nullptr, nullptr});
            s.retired.push_back(Retired{nullptr, std::move(table), nullptr});
        } else {
            take_out();
            s.source.gen = plan_gen;
            s.source.table = std::move(table);
            reopen_derived_ = true;
            if (s.trace.telemetry)
                publish_table_pair(*s.trace.telemetry, s.source.gen, s.source.table->epoch);
        }
        // Kept within the new table's length: a position of 200 s in a source of 180 s becomes
        // 180, and without a table it is 0.
        s.transport.position_s =
            s.source.table ? std::min(std::max(s.transport.position_s, 0.0), s.duration()) : 0.0;
        retired.swap(s.retired);
        s.retired.reserve(kRetiredCapacity);
        pending.swap(s.pending_events);
        s.pending_events.reserve(kPendingEventCapacity);
    }
    // The clock started before the lock was requested, so this time includes any wait for it.
    h_.engine_update_us->store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    // Started after the lock is released because the completion takes the same lock. It captures
    // the core and the generation, not this, so it does not depend on the owner's members.
    // Returning false leaves the engine's stretcher as it was.
    if (!stretcher_ready)
        build_stretch_wrapper_async(rate, vp.voice_width, [core = h_.core, stream_gen](StretchWrapper& w) {
            std::lock_guard<std::mutex> g(core->lock);
            EngineState& s = core->state;
            // Only for the stream it was built for (a later one brings its
            // own).
            if (s.device.stream_gen != stream_gen || s.voices.stretch.impl) return false;
            std::swap(s.voices.stretch, w);
            return true;
        });
    for (auto& r : retired) dispose_->enqueue(std::move(r));
    for (auto& e : pending) events_->enqueue(std::move(e));
    for (auto& l : lines) util::console_line("[native-audio] " + l);
    applied_ = Applied{rate, channels, dl, vp, std::nullopt};
    {
        // The local table has been moved away by now, so the epoch is read from the state; it
        // stays empty when no table is in place.
        std::lock_guard<std::mutex> g(h_.core->lock);
        if (h_.core->state.source.table) applied_->epoch = h_.core->state.source.table->epoch;
    }
    // Empty unless a streamed source's table was derived above.
    fill_geometry_ = geometry;
    RenderShared shared{h_.core,         h_.engine_tx,        events_,           dispose_,
                        h_.clock_origin, h_.callback_playing, h_.delivery_phase, h_.delivery_counters};
    // A new flag for each stream, so a callback of an earlier one cannot mark this one as started.
    started_ = std::make_shared<std::atomic<bool>>(false);
    auto cb = new_render_callback(shared, started_, channels, rate, stream_gen);
    stage(3);
    return cb;
}

// Looks for samples already at the device rate, first in the resampled copy and then in the
// original, and resamples only when neither fits. It always converts from the original: a 44100 Hz
// file with a 48000 Hz copy is converted from 44100 for a 96000 Hz device. The result is returned
// but not stored in d.
Result<SegmentRef> Owner::whole_file_at(const DecodedSource& d, std::uint32_t rate) {
    if (!d.samples) return err(std::string("no samples"));
    if (d.resampled && d.resampled->rate == rate) return d.resampled;
    if (d.samples->rate == rate) return d.samples;
    auto r = resample_channels(d.samples->channels, d.samples->rate, rate);
    if (!r.ok()) return err(r.error());
    auto seg = std::make_shared<Segment>();
    seg->rate = rate;
    seg->channels = std::move(r.value());
    return SegmentRef(seg);
}

// A stream takes precedence if both sources are given. The step that can fail comes before
// next_table_epoch() in both branches, so an error uses up no epoch.
Result<Owner::BuiltTable> Owner::table_at(const StreamedSourceRef& stream,
                                          const std::shared_ptr<DecodedSource>& decoded, std::uint32_t rate) {
    if (stream) {
        const auto& hd = stream->header;
        auto g = stream_geometry(hd.rate, rate, hd.frames);
        if (!g.ok()) return err(g.error());
        auto table = std::make_unique<SegmentTable>(
            segment_table(std::max<std::uint64_t>(hd.channels, 1), g.value().total_output_frames,
                          g.value().segment_output_frames, next_table_epoch(), rate));
        return BuiltTable{std::move(table), g.value()};
    }
    if (decoded) {
        auto buf = whole_file_at(*decoded, rate);
        if (!buf.ok()) return err(buf.error());
        return BuiltTable{
            std::make_unique<SegmentTable>(single_segment_table(buf.value(), next_table_epoch())),
            std::nullopt};
    }
    return err(std::string("no source"));
}

}  // namespace velmo::native_audio
