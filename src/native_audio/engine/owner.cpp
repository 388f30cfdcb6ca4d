// The stream owner: its loop and inbox, open attempts with their retry policy and reports, the render
// factory, source commits, reopens and their deferral, and the fill and stall reports.
#include "native_audio/engine/owner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "native_audio/engine/streamsrc.hpp"
#include "native_audio/io/resample.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

const char* open_failure_class_name(OpenFailureClass c) {
    switch (c) {
        case OpenFailureClass::DeviceBusy:
            return "device_busy";
        case OpenFailureClass::DeviceGone:
            return "device_gone";
        case OpenFailureClass::FormatRefused:
            return "format_refused";
        case OpenFailureClass::Other:
            return "other";
    }
    return "other";
}

OpenFailureClass classify_open_error(const std::string& t) {
    auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
    if (has("AUDCLNT_E_DEVICE_IN_USE") || has("-2004287478") || has("0x8889000A"))
        return OpenFailureClass::DeviceBusy;
    if (has("AUDCLNT_E_DEVICE_INVALIDATED") || has("-2004287484") ||
        has("AUDCLNT_E_ENDPOINT_CREATE_FAILED") || has("-2004287473") || has("no default output device"))
        return OpenFailureClass::DeviceGone;
    if (has("AUDCLNT_E_UNSUPPORTED_FORMAT") || has("-2004287480")) return OpenFailureClass::FormatRefused;
    return OpenFailureClass::Other;
}

namespace {

OpenFailureClass class_of(const audio::OutputError& e, const std::string& text) {
    switch (e.kind) {
        case audio::OutputErrorKind::DeviceBusy:
            return OpenFailureClass::DeviceBusy;
        case audio::OutputErrorKind::DeviceNotAvailable:
        case audio::OutputErrorKind::HostNotAvailable:
        case audio::OutputErrorKind::HostNotResponding:
            return OpenFailureClass::DeviceGone;
        case audio::OutputErrorKind::ConfigNotSupported:
            return OpenFailureClass::FormatRefused;
        default:
            return classify_open_error(text);
    }
}

std::uint64_t ms_since(Clock::time_point t) {
    auto d = Clock::now() - t;
    return d.count() < 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- The stream owner ----------------------------------------------------------------------------------

struct CommittedSource {
    std::uint64_t gen = 0;
    formats::SourceLayout layout;
    std::uint64_t channels = 0;
    StreamedSourceRef stream;                // streamed
    std::shared_ptr<DecodedSource> decoded;  // whole file
};

struct Applied {
    std::uint32_t rate = 0;
    std::uint64_t channels = 0;
    DeviceLayout layout;
    VoicePlan voice;
    std::optional<std::uint64_t> epoch;
};

class Owner {
  public:
    Owner(EngineHandle h, std::shared_ptr<EventQueue> events, std::shared_ptr<DisposeQueue> dispose,
          EngineEmitters em, audio::OutputHostPtr host, bool surround, EngineConfig cfg,
          OwnerWatchdogLink watchdog)
        : h_(std::move(h)),
          events_(std::move(events)),
          dispose_(std::move(dispose)),
          em_(std::move(em)),
          host_(std::move(host)),
          surround_(surround),
          cfg_(cfg),
          watchdog_(std::move(watchdog)) {}

    void run() {
        open_attempt(cause_);
        settle(Staging{});
        // Waits for the next message without waking up meanwhile, or until a scheduled retry is due.
        while (!h_.stop->load() && !stopping_) {
            std::optional<OwnerMsg> m;
            if (!stream_ && retry_deadline_) {
                const auto now = Clock::now();
                if (now >= *retry_deadline_) {
                    reopen("scheduled");
                    continue;
                }
                m = h_.owner_tx->recv_for(
                    std::chrono::ceil<std::chrono::milliseconds>(*retry_deadline_ - now));
            } else {
                m = h_.owner_tx->recv();
            }
            if (!m) {
                if (h_.owner_tx->closed()) break;
                continue;
            }
            if (serve(*m, At::Loop) == Then::Stop) break;
        }
        stop_fill();
        if (stream_) {
            begin_call(4);
            close_stream_guarded();
            end_call();
        }
    }

  private:
    // Messages that arrived while a reopen was pending; the attempt after it answers them.
    struct Staging {
        std::optional<OwnerMsg> commit;
        std::vector<ReplyRef<bool>> live;
    };

    void send_event(EngineEvent e) { events_->enqueue(std::move(e)); }

    void log_stream_died(const OwnerMsg& m) {
        util::console_line("[native-audio] stream error: " + m.text);
        diagnostics::diag_event("native_audio.stream_died", diagnostics::Level::Warn,
                                "output stream died - the owner reopens",
                                {{"error", diagnostics::redact_text(m.text)}});
    }

    // Where a message is served: the owner's main loop, the wait for a safe reopen (only ever while
    // a stream is open), or a reopen that takes in what is queued before its attempt.
    enum class At { Loop, Deferral, Reopen };
    // What the caller does next: go on, end the wait for a safe reopen now, end it once the device
    // is declared lost (the stream died), or stop the owner.
    enum class Then { GoOn, EndDeferral, StreamDied, Stop };

    // The one place that decides what each message kind does wherever it arrives. A reopen about to
    // happen serves a stream death and a forced reopen by itself, stages a commit and the liveness
    // questions for its attempt, and lets a device change or a preference only set its cause.
    Then serve(OwnerMsg& m, At at, Staging* st = nullptr) {
        const bool reopening = at == At::Reopen;
        switch (m.tag) {
            case OwnerMsg::Tag::AwaitLive:
                if (reopening) {
                    if (m.live_reply) st->live.push_back(std::move(m.live_reply));
                } else if (stream_) {
                    if (m.live_reply) m.live_reply->answer(true);
                } else {
                    reopen("demand", std::move(m));
                }
                return Then::GoOn;
            case OwnerMsg::Tag::Commit:
                if (reopening)
                    stage_commit(*st, m);
                else if (stream_)
                    commit(m);
                else
                    reopen("demand", std::move(m));
                return Then::GoOn;
            case OwnerMsg::Tag::CancelLoad:
                raise_cancel_mark(m.a);
                if (reopening && st->commit && superseded(st->commit->a)) {
                    answer_superseded(*st->commit);
                    st->commit.reset();
                }
                return Then::GoOn;
            case OwnerMsg::Tag::DeviceChanged:
                if (at != At::Loop) {
                    cause_ = "device_change";
                    return Then::GoOn;
                }
                {
                    // The stream's own route message and the page's answer to the same change: once the
                    // first has reopened on the new default output, the second finds nothing to do.
                    const bool from_route = !m.text.empty();
                    auto routed = std::move(route_reopened_on_);
                    route_reopened_on_.reset();
                    if (!from_route && stream_ && routed && still_on(*routed)) {
                        util::console_line(
                            "[native-audio] device change already served: the stream is open on the default "
                            "output");
                        return Then::GoOn;
                    }
                    if (from_route)
                        util::console_line(
                            "[native-audio] default output device changed; stream reroutes with the OS, "
                            "reopen deferred to the VELMO-119 boundary (" +
                            m.text + ")");
                    if (!stream_)
                        reopen("device_change");
                    else
                        deferred_reopen("device_change");
                    if (from_route && stream_) route_reopened_on_ = opened_on_;
                    return Then::GoOn;
                }
            case OwnerMsg::Tag::SurroundPref:
                if (at != At::Loop) {
                    surround_ = m.flag;
                    if (std::string_view(cause_) != "device_change") cause_ = "preference";
                    return Then::GoOn;
                }
                if (m.flag == surround_) return Then::GoOn;
                surround_ = m.flag;
                if (stream_) deferred_reopen("preference");
                return Then::GoOn;
            case OwnerMsg::Tag::StreamDied:
                if (reopening) return Then::GoOn;
                log_stream_died(m);
                if (stream_) note_stream_died_before_start();
                if (at == At::Deferral) return Then::StreamDied;
                reopen("stream_death");
                return Then::GoOn;
            case OwnerMsg::Tag::ForceReopen:
                if (reopening) return Then::GoOn;
                if (at == At::Loop && !stream_) {
                    reopen("forced");
                    return Then::GoOn;
                }
                if (!divergence_is_current(m.a, m.b)) {
                    refuse_force_reopen(m);
                    return Then::GoOn;
                }
                if (at == At::Deferral) {
                    diagnostics::diag_event(
                        "native_audio.force_reopen", diagnostics::Level::Info,
                        "reopening the output stream on request, ending the VELMO-119 deferral");
                    return Then::EndDeferral;
                }
                diagnostics::diag_event(
                    "native_audio.force_reopen", diagnostics::Level::Info,
                    "reopening the output stream on request, exempt from the VELMO-119 deferral");
                reset_start_count();
                reopen("forced");
                return Then::GoOn;
            case OwnerMsg::Tag::FillFault:
                report_fill_fault(m);
                return Then::GoOn;
            case OwnerMsg::Tag::FillHealth:
                report_fill_health(m);
                return Then::GoOn;
            case OwnerMsg::Tag::FillPoke:
                if (!reopening && fill_) fill_->poke();
                return Then::GoOn;
            case OwnerMsg::Tag::Stop:
                stopping_ = true;
                return Then::Stop;
        }
        return Then::GoOn;
    }

    struct OpenedOn {
        std::string device;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
    };

    // Whether the default output is still the device and configuration the stream opened on.
    bool still_on(const OpenedOn& o) {
        begin_call(1);
        auto dev = host_->default_output_device();
        bool same = false;
        if (dev.ok() && dev.value()->name() == o.device) {
            stage(5);
            auto cfg = dev.value()->default_output_config();
            same = cfg.ok() && cfg.value().sample_rate == o.rate && cfg.value().channels == o.channels;
        }
        end_call();
        return same;
    }

    // A device change or a new preference while a stream is open: the reopen waits for a safe moment.
    void deferred_reopen(const char* cause) {
        cause_ = cause;
        if (!await_safe_reopen()) return;
        reset_start_count();
        reopen(cause_);
    }

    // ---- reopen deferral ----

    bool divergence_is_current(std::uint64_t device_gen, std::uint64_t source_gen) const {
        auto d = h_.delivery_slot->get();
        return d && d->device_gen == device_gen && d->source_gen == source_gen;
    }

    void refuse_force_reopen(const OwnerMsg& m) {
        diagnostics::diag_event(
            "native_audio.force_reopen_refused", diagnostics::Level::Warn,
            "a forced reopen arrived for a divergence that is no longer current - refusing, so "
            "the VELMO-119 exemption is never spent on healthy audio",
            {{"device_gen", m.a}, {"source_gen", m.b}});
    }

    // A device change or a new surround preference while a stream is open waits until playback stops
    // advancing: the system reroutes a playing stream by itself, and a reopen would cut the audio. A
    // stream death or a forced reopen for the current divergence ends the wait early. Everything else
    // is served as usual meanwhile. False when the owner was told to stop.
    bool await_safe_reopen() {
        bool died = false;
        while (!h_.stop->load()) {
            if (died || h_.delivery_phase->load() != 1) {
                std::vector<EngineEvent> pending;
                bool ends = false;
                {
                    std::lock_guard<std::mutex> g(h_.core->lock);
                    EngineState& s = h_.core->state;
                    ends = died || !s.playing || s.holding;
                    if (ends) {
                        declare_device_lost(s);
                        pending.swap(s.pending_events);
                        s.pending_events.reserve(kPendingEventCapacity);
                    }
                }
                if (ends) {
                    for (auto& e : pending) events_->enqueue(std::move(e));
                    h_.callback_playing->store(false);
                    h_.delivery_phase->store(0);
                    return true;
                }
            }
            auto m = h_.owner_tx->recv_for(std::chrono::milliseconds(cfg_.owner.defer_poll_ms));
            if (!m) continue;
            switch (serve(*m, At::Deferral)) {
                case Then::GoOn:
                    break;
                case Then::EndDeferral:
                    return true;
                case Then::StreamDied:
                    died = true;
                    break;
                case Then::Stop:
                    return false;
            }
        }
        return false;
    }

    // The start flag of the open stream is given up before a reopen: a stream that rendered once
    // clears the count of streams that died before their first callback.
    void reset_start_count() {
        auto started = std::move(started_);
        started_.reset();
        if (started && started->load()) consecutive_ = 0;
    }

    // ---- reports ----

    void record_fault(std::uint64_t gen, const char* code, std::string detail) {
        if (fault_) return;
        fault_ = FaultRecord{gen, code, detail};
        h_.fault_slot->set(fault_);
        EngineEvent e;
        e.kind = EngineEventKind::Fault;
        e.gen = gen;
        e.reason = code;
        e.text = std::move(detail);
        send_event(std::move(e));
    }

    void end_stall() {
        auto st = std::move(stall_);
        stall_.reset();
        h_.stall_slot->set(std::nullopt);
        if (!st) return;
        EngineEvent e;
        e.kind = EngineEventKind::Stall;
        e.gen = st->gen;
        e.flag = false;
        e.elapsed_ms = ms_since(st->since);
        e.streak = st->streak;
        e.text = st->error;
        send_event(std::move(e));
    }

    bool current_incarnation(std::uint64_t gen, std::uint64_t epoch) const {
        return committed_ && committed_->gen == gen && fill_ && fill_epoch_ == epoch;
    }

    void report_fill_fault(const OwnerMsg& m) {
        if (!current_incarnation(m.a, m.b)) {
            util::console_line(fmt::format(
                "[native-audio] fill fault REFUSED (gen {}, epoch {}): not the current fill incarnation - {}",
                m.a, m.b, m.text));
            return;
        }
        record_fault(m.a, "fill_failed", m.text);
        end_stall();
    }

    void report_fill_health(const OwnerMsg& m) {
        if (!m.health) return;
        if (!current_incarnation(m.a, m.b)) {
            util::console_line(
                fmt::format("[native-audio] fill read-health report REFUSED (gen {}, epoch {}): not the "
                            "current fill incarnation - {}",
                            m.a, m.b, describe_fill_read_health(*m.health)));
            return;
        }
        if (std::holds_alternative<FillReadRecovered>(*m.health)) {
            end_stall();
            return;
        }
        const auto& f = std::get<FillReadFailing>(*m.health);
        stall_ = StallRecord{f.error, f.since, m.a, f.segment, f.streak};
        h_.stall_slot->set(stall_);
        EngineEvent e;
        e.kind = EngineEventKind::Stall;
        e.gen = m.a;
        e.flag = true;
        e.elapsed_ms = ms_since(f.since);
        e.streak = f.streak;
        e.text = f.error;
        send_event(std::move(e));
    }

    void note_stream_died_before_start() {
        auto started = std::move(started_);
        started_.reset();
        if (!started) return;
        if (started->load()) {
            consecutive_ = 0;
            return;
        }
        ++consecutive_;
        util::console_line(
            fmt::format("[native-audio] stream died BEFORE its first render callback (consecutive: {}) - "
                        "the queued-start failure class",
                        consecutive_));
        diagnostics::diag_event("native_audio.stream_died_before_start", diagnostics::Level::Warn,
                                "an opened output stream died before its first render callback",
                                {{"consecutive", consecutive_}});
        if (consecutive_ >= 3 && committed_) {
            diagnostics::diag_event(
                "native_audio.stream_start_terminal", diagnostics::Level::Error,
                "repeated pre-callback stream deaths - terminal verdict for the committed source",
                {{"consecutive", consecutive_}, {"gen", committed_->gen}});
            record_fault(committed_->gen, "stream_start_failed",
                         fmt::format("the output stream died before its first render callback {} consecutive "
                                     "times: the device opens but never starts, so this source cannot sound",
                                     consecutive_));
        }
    }

    void close_stream_guarded() {
        if (!stream_) return;
        auto s = std::move(stream_);
        try {
            s->close();
        } catch (...) {
            util::console_line(
                "[native-audio] backend stream teardown PANICKED; owner survived and will reopen");
            diagnostics::diag_event("native_audio.stream_close_panic", diagnostics::Level::Error,
                                    "backend stream teardown panicked - owner survived, reopening");
        }
        s.reset();
    }

    // ---- opening ----

    // Device calls as the owner watchdog sees them.
    void stage(std::uint64_t st) { watchdog_.stage(static_cast<DeviceCallStage>(st)); }
    void begin_call(std::uint64_t st) { watchdog_.begin(static_cast<DeviceCallStage>(st)); }
    void end_call() { watchdog_.end(); }

    audio::RenderCallbackPtr make_render(std::uint32_t rate, std::uint16_t channels_in) {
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
            if (mix->has_front_pair && mix->front_left != 0 && mix->front_right != 0 &&
                mix->front_left <= channels && mix->front_right <= channels &&
                mix->front_left != mix->front_right)
                pair = StereoPair{mix->front_left - 1, mix->front_right - 1};
        }
        VoicePlan vp = output_voice_plan(dl, surround_, pair, channels);
        auto plan = std::make_unique<EngineChannelPlan>(
            build_channel_plan(vp, dl, channels, src_layout, src_channels));
        // The stretcher prepared for this output when there is one; else the stream opens without
        // it (speed 1 plays at once) and gets it when it is built.
        std::optional<StretchWrapper> prepared = try_take_stretch_wrapper(rate, vp.voice_width);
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
            declare_device_lost(s);
            s.device_rate = static_cast<double>(rate);
            s.device_channels = channels;
            std::swap(s.plan, plan);
            std::swap(s.stretch, wrapper);
            std::swap(s.block, block);
            s.block_len = 0;
            s.block_used = 0;
            s.frames_rendered = 0;
            s.callback_base_us = 0;
            s.callback_start_frames = 0;
            s.declick_ramp = GainRamp::flat(1.0);
            s.fade_ramp = GainRamp::flat(1.0);
            s.tail_ramp = GainRamp::flat(0.0);
            s.volume_ramp = GainRamp::flat(s.params.volume);
            s.crossfade_active = false;
            stream_gen = ++s.stream_gen;
            s.latency_epoch = s.stream_gen;
            s.reported_latency.reset();
            s.measured_latency.reset();
            s.holding = false;
            auto take_out = [&] {
                if (!s.table) return;
                for (auto& slot : s.table->slots)
                    if (slot) s.retired.push_back(Retired{std::move(slot), nullptr, nullptr});
                s.retired.push_back(Retired{nullptr, std::move(s.table), nullptr});
            };
            if (!table) {
                take_out();
            } else if (s.table &&
                       !(plan_gen > s.gen || (plan_gen == s.gen && table->epoch > s.table->epoch))) {
                util::console_line("[native-audio] reconfigure refused a non-advancing table pair");
                if (s.telemetry) publish_table_refusal(*s.telemetry, plan_gen, table->epoch, 3);
                take_out();
                for (auto& slot : table->slots)
                    if (slot) s.retired.push_back(Retired{std::move(slot), nullptr, nullptr});
                s.retired.push_back(Retired{nullptr, std::move(table), nullptr});
            } else {
                take_out();
                s.gen = plan_gen;
                s.table = std::move(table);
                reopen_derived_ = true;
                if (s.telemetry) publish_table_pair(*s.telemetry, s.gen, s.table->epoch);
            }
            s.position_s = s.table ? std::min(std::max(s.position_s, 0.0), s.duration()) : 0.0;
            retired.swap(s.retired);
            s.retired.reserve(kRetiredCapacity);
            pending.swap(s.pending_events);
            s.pending_events.reserve(kPendingEventCapacity);
        }
        h_.engine_update_us->store(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
        if (!stretcher_ready)
            build_stretch_wrapper_async(rate, vp.voice_width,
                                        [core = h_.core, stream_gen](StretchWrapper& w) {
                                            std::lock_guard<std::mutex> g(core->lock);
                                            EngineState& s = core->state;
                                            // Only for the stream it was built for (a later one brings its
                                            // own).
                                            if (s.stream_gen != stream_gen || s.stretch.impl) return false;
                                            std::swap(s.stretch, w);
                                            return true;
                                        });
        for (auto& r : retired) dispose_->enqueue(std::move(r));
        for (auto& e : pending) events_->enqueue(std::move(e));
        for (auto& l : lines) util::console_line("[native-audio] " + l);
        applied_ = Applied{rate, channels, dl, vp, std::nullopt};
        {
            std::lock_guard<std::mutex> g(h_.core->lock);
            if (h_.core->state.table) applied_->epoch = h_.core->state.table->epoch;
        }
        fill_geometry_ = geometry;
        RenderShared shared{h_.core,         h_.engine_tx,        events_,           dispose_,
                            h_.clock_origin, h_.callback_playing, h_.delivery_phase, h_.delivery_counters};
        started_ = std::make_shared<std::atomic<bool>>(false);
        auto cb = new_render_callback(shared, started_, channels, rate, stream_gen);
        stage(3);
        return cb;
    }

    static Result<SegmentRef> whole_file_at(const DecodedSource& d, std::uint32_t rate) {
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

    struct BuiltTable {
        std::unique_ptr<SegmentTable> table;
        std::optional<StreamGeometry> geometry;  // streamed sources
    };

    // The empty table of a streamed source, or the whole file's, at the device rate `rate`, under a
    // new epoch. The one place a source's table is derived, for a commit and for a reopen alike.
    static Result<BuiltTable> table_at(const StreamedSourceRef& stream,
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

    // The output is lost from the moment an attempt begins: a playing transport stops at its
    // audible position (play_state "device_lost") and the page hears of it now, not at a later open.
    void declare_output_lost() {
        std::vector<EngineEvent> pending;
        {
            std::lock_guard<std::mutex> g(h_.core->lock);
            EngineState& s = h_.core->state;
            declare_device_lost(s);
            pending.swap(s.pending_events);
            s.pending_events.reserve(kPendingEventCapacity);
        }
        for (auto& e : pending) events_->enqueue(std::move(e));
    }

    void open_attempt(const char* cause) {
        h_.callback_playing->store(false);
        h_.delivery_phase->store(0);
        declare_output_lost();
        begin_call(1);
        applied_.reset();
        std::optional<std::pair<std::string, OpenFailureClass>> failure;
        bool server_failed = false;  // the sound server did not answer in time
        audio::OutputStreamPtr stream;
        auto owner_tx = h_.owner_tx;
        auto on_error = [owner_tx](const audio::OutputError& e) {
            // Runs on the output layer's thread: no logging here, the owner reports it.
            OwnerMsg m;
            if (e.kind == audio::OutputErrorKind::RouteChanged) {
                m.tag = OwnerMsg::Tag::DeviceChanged;
                m.text = e.text;
                if (owner_tx->send(std::move(m))) return;
                m = OwnerMsg{};
            }
            m.tag = OwnerMsg::Tag::StreamDied;
            m.text = e.text;
            owner_tx->send(std::move(m));
        };
        auto dev = host_->default_output_device();
        if (!dev.ok()) {
            // The layer's own words: an unreachable server or one that does not answer says so.
            std::string t =
                dev.error().text.empty() ? std::string("no default output device") : dev.error().text;
            failure = {t, class_of(dev.error(), t)};
            server_failed = dev.error().kind == audio::OutputErrorKind::HostNotResponding;
        } else {
            stage(5);
            auto cfg = dev.value()->default_output_config();
            stage(1);
            if (!cfg.ok()) {
                std::string t = "no default output config: " + cfg.error().text;
                failure = {t, class_of(cfg.error(), t)};
                server_failed = cfg.error().kind == audio::OutputErrorKind::HostNotResponding;
            } else {
                auto mr = [this](std::uint32_t r, std::uint16_t c) { return make_render(r, c); };
                auto built = dev.value()->build_output_stream(cfg.value(), mr, on_error);
                if (!built.ok()) {
                    std::string t = "build_output_stream failed: " + built.error().text;
                    failure = {t, class_of(built.error(), t)};
                    server_failed = built.error().kind == audio::OutputErrorKind::HostNotResponding;
                } else {
                    stream = std::move(built.value());
                    auto played = stream->play();
                    if (!played.ok()) {
                        std::string t = "stream play failed: " + played.error().text;
                        failure = {t, class_of(played.error(), t)};
                        stream_ = std::move(stream);
                        stage(4);
                        close_stream_guarded();
                    } else {
                        opened_on_ =
                            OpenedOn{dev.value()->name(), cfg.value().sample_rate, cfg.value().channels};
                        util::console_line(fmt::format("[native-audio] stream open: rate={} channels={}",
                                                       cfg.value().sample_rate,
                                                       static_cast<unsigned>(cfg.value().channels)));
                    }
                }
            }
        }
        if (!failure && stream && !applied_) {
            stream_ = std::move(stream);
            close_stream_guarded();
            failure = {"backend returned Ok without calling make_render (contract breach)",
                       OpenFailureClass::Other};
        }
        end_call();
        if (failure) {
            started_.reset();
            h_.last_open_failure->set(OpenFailure{failure->first, failure->second});
            const auto now = Clock::now();
            schedule_retry(failure->second, cause, now, server_failed);
            std::optional<std::uint64_t> retry_in_ms;
            if (retry_deadline_)
                retry_in_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*retry_deadline_ - now).count());
            diagnostics::Fields fields{{"code", open_failure_class_name(failure->second)},
                                       {"error", diagnostics::redact_text(failure->first)},
                                       {"retry_attempt", busy_attempt_},
                                       {"cause", cause}};
            if (retry_in_ms) fields.emplace_back("retry_in_ms", *retry_in_ms);
            const bool repeated_busy = failure->second == OpenFailureClass::DeviceBusy && busy_attempt_ >= 2;
            diagnostics::diag_event(
                "native_audio.stream_open_failed",
                repeated_busy ? diagnostics::Level::Info : diagnostics::Level::Warn,
                "the output stream failed to open - the owner settles Dead until demand, a device "
                "change, or a scheduled retry reopens it",
                std::move(fields));
            util::console_line("[native-audio] stream open failed: " + failure->first);
            // Keys in sorted order; retry_in_ms only while a retry is scheduled.
            nlohmann::ordered_json j;
            j["code"] = open_failure_class_name(failure->second);
            j["error"] = failure->first;
            if (retry_in_ms) j["retry_in_ms"] = *retry_in_ms;
            j["state"] = "error";
            if (em_.stream_state) em_.stream_state(j);
            failure_text_ = failure->first;
            return;
        }
        retry_deadline_.reset();
        busy_attempt_ = 0;
        server_attempt_ = 0;
        stream_ = std::move(stream);
        h_.device_rate->store(applied_->rate);
        std::uint64_t sg;
        {
            std::lock_guard<std::mutex> g(h_.core->lock);
            sg = h_.core->state.stream_gen;
        }
        h_.device_gen->store(sg);
        h_.last_open_failure->set(std::nullopt);
        std::string label = formats::layout_label(applied_->layout);
        std::string pair =
            fmt::format("{}-{}", applied_->voice.stereo_pair.left, applied_->voice.stereo_pair.right);
        diagnostics::diag_event("native_audio.stream_opened", diagnostics::Level::Info,
                                "output stream opened",
                                {{"rate", applied_->rate},
                                 {"channels", applied_->channels},
                                 {"layout", label},
                                 {"stereo_pair", pair},
                                 {"surround", applied_->voice.surround},
                                 {"voice_width", static_cast<std::uint64_t>(applied_->voice.voice_width)},
                                 {"cause", cause}});
        util::console_line(
            fmt::format("[native-audio] output config applied: rate={} channels={} layout={} stereo_pair={} "
                        "surround={} width={}",
                        applied_->rate, applied_->channels, label, pair,
                        applied_->voice.surround ? "on" : "off", applied_->voice.voice_width));
        nlohmann::ordered_json j;
        j["sample_rate"] = applied_->rate;
        j["state"] = "open";
        if (em_.stream_state) em_.stream_state(j);
    }

    // When the next attempt after a failed open runs: a busy device backs off and then keeps being
    // tried at the steady pace; an unclassified failure is tried once more only when a device change
    // caused it (the new device may need a moment); a missing device or a refused format waits for a
    // message.
    //
    // A sound server that is there but does not answer (stopped or hung) is tried again on the busy
    // schedule too: no change notice comes when it answers again. One that cannot be reached at all
    // is announced by the listener when it comes back.
    void schedule_retry(OpenFailureClass k, const char* cause, Clock::time_point now, bool server_failed) {
        const auto& c = cfg_.owner;
        retry_deadline_.reset();
        if (server_failed) {
            if (server_attempt_ < std::numeric_limits<std::uint32_t>::max()) ++server_attempt_;
            const std::size_t n = server_attempt_;
            if (n <= c.busy_backoff_ms.size())
                retry_deadline_ = now + std::chrono::milliseconds(c.busy_backoff_ms[n - 1]);
            else if (c.steady_retry_ms)
                retry_deadline_ = now + std::chrono::milliseconds(*c.steady_retry_ms);
            busy_attempt_ = 0;
            return;
        }
        server_attempt_ = 0;
        switch (k) {
            case OpenFailureClass::DeviceBusy: {
                if (busy_attempt_ < std::numeric_limits<std::uint32_t>::max()) ++busy_attempt_;
                const std::size_t n = busy_attempt_;
                if (n <= c.busy_backoff_ms.size())
                    retry_deadline_ = now + std::chrono::milliseconds(c.busy_backoff_ms[n - 1]);
                else if (c.steady_retry_ms)
                    retry_deadline_ = now + std::chrono::milliseconds(*c.steady_retry_ms);
                return;
            }
            case OpenFailureClass::Other:
                if (std::string_view(cause) == "device_change" && c.other_retry_ms)
                    retry_deadline_ = now + std::chrono::milliseconds(*c.other_retry_ms);
                busy_attempt_ = 0;
                return;
            case OpenFailureClass::DeviceGone:
            case OpenFailureClass::FormatRefused:
                busy_attempt_ = 0;
                return;
        }
    }

    // Closes the open stream and opens the next one with `cause`. Whatever is already queued is taken
    // in first: a commit and the liveness questions wait for the attempt, a device change or a
    // preference only sets the cause, a stream death or a forced reopen is served by this reopen.
    void reopen(const char* cause, std::optional<OwnerMsg> pending = std::nullopt) {
        cause_ = cause;
        stop_fill();
        Staging st;
        if (pending) serve(*pending, At::Reopen, &st);
        while (auto m = h_.owner_tx->try_recv()) serve(*m, At::Reopen, &st);
        begin_call(4);
        close_stream_guarded();
        end_call();
        end_stall();
        open_attempt(cause_);
        settle(std::move(st));
    }

    // Only the newest request that is not cancelled waits for the attempt; any other is answered now.
    void stage_commit(Staging& st, OwnerMsg& m) {
        if (superseded(m.a)) return answer_superseded(m);
        newest_ = m.a;
        if (st.commit) answer_superseded(*st.commit);
        st.commit = std::move(m);
    }

    // After every open attempt: answers what waited for it and faults the committed source when the
    // output could not be opened; after a success the committed source's fill follows the new stream.
    void settle(Staging st) {
        if (!stream_) {
            for (auto& r : st.live) r->answer(false);
            if (committed_) record_fault(committed_->gen, "stream_open_failed", failure_text_);
            if (st.commit) {
                if (superseded(st.commit->a)) {
                    answer_superseded(*st.commit);
                } else if (st.commit->commit_reply) {
                    CommitVerdict v;
                    v.kind = CommitVerdict::Kind::NotLive;
                    v.text = "no live output stream";
                    st.commit->commit_reply->answer(std::move(v));
                }
            }
            return;
        }
        if (committed_) bring_fill_to_stream();
        for (auto& r : st.live) r->answer(true);
        if (st.commit) {
            if (superseded(st.commit->a)) {
                // Staging answers every commit that is not the newest live one before it gets here.
                util::console_line(
                    fmt::format("[native-audio] T4 BACKSTOP: staged request {} refused at settlement "
                                "(newest {}, cancelled {}) - it should have been evicted or displaced "
                                "BEFORE settlement; an in-module discipline in phase has drifted",
                                st.commit->a, newest_, cancelled_));
                diagnostics::diag_event(
                    "native_audio.staged_commit_backstop", diagnostics::Level::Error,
                    "a staged commit was refused by T4's identity re-check - the eviction or "
                    "displacement that should have answered it earlier did not run",
                    {{"request_id", st.commit->a}, {"newest", newest_}, {"cancelled", cancelled_}});
                answer_superseded(*st.commit);
            } else {
                commit(*st.commit);
            }
        }
    }

    // After a reopen, the committed source plays on the new stream: make_render derived its table
    // under a new epoch, or a fault says why it could not; a streamed source's fill follows.
    void bring_fill_to_stream() {
        const std::uint64_t gen = committed_->gen;
        if (committed_->decoded) {
            if (!reopen_derived_) record_fault(gen, "stream_open_failed", "reopen derived no monitor source");
            return;
        }
        if (!committed_->stream) return;
        end_stall();
        if (!reopen_derived_ || !applied_ || !applied_->epoch) {
            record_fault(gen, "stream_open_failed", "reopen derived no segment table");
            return;
        }
        if (!fill_geometry_) {
            const auto& hd = committed_->stream->header;
            auto g = stream_geometry(hd.rate, applied_->rate, hd.frames);
            if (!g.ok()) {
                util::console_line("[native-audio] reopen fill plan failed: " + g.error());
                record_fault(gen, "stream_open_failed", "reopen fill plan failed: " + g.error());
                return;
            }
            fill_geometry_ = g.value();
        }
        start_fill("reopen", *applied_->epoch, *fill_geometry_);
    }

    void raise_cancel_mark(std::uint64_t r) {
        if (r >= cancelled_) cancelled_ = r;
    }

    bool superseded(std::uint64_t r) const { return r <= cancelled_ || r < newest_; }

    void answer_superseded(OwnerMsg& m) {
        CommitVerdict v;
        v.kind = CommitVerdict::Kind::Superseded;
        // The newest request the owner knows of, a cancelled one included.
        v.newest = std::max({newest_, cancelled_, m.a});
        v.cancelled = m.a <= cancelled_;
        if (m.commit_reply) m.commit_reply->answer(std::move(v));
    }

    // ---- commit ----

    void commit(OwnerMsg& m) {
        const std::uint64_t r = m.a;
        auto reply = [&](CommitVerdict v) {
            if (m.commit_reply) m.commit_reply->answer(std::move(v));
        };
        if (superseded(r)) return answer_superseded(m);
        newest_ = r;
        if (!stream_ || !applied_) {
            CommitVerdict v;
            v.kind = CommitVerdict::Kind::NotLive;
            v.text = "no live output stream";
            return reply(v);
        }
        const std::uint32_t rate = applied_->rate;
        auto built = table_at(m.stream, m.decoded, rate);
        if (!built.ok()) {
            CommitVerdict v;
            v.kind = CommitVerdict::Kind::ResampleFailed;
            v.text = built.error();
            return reply(v);
        }
        const std::uint64_t epoch = built.value().table->epoch;
        const std::optional<StreamGeometry> geometry = built.value().geometry;
        const std::uint64_t channels = m.decoded ? m.decoded->channel_count() : m.stream->header.channels;
        EngineMsg msg;
        msg.kind = m.decoded ? EngineMsgKind::WholeFileTable : EngineMsgKind::StreamedTable;
        msg.gen = r;
        msg.epoch = epoch;
        msg.table = std::move(built.value().table);
        msg.plan = std::make_unique<EngineChannelPlan>(
            build_channel_plan(applied_->voice, applied_->layout, applied_->channels, m.layout,
                               std::max<std::uint64_t>(channels, 1)));
        stop_fill();
        fault_.reset();
        h_.fault_slot->set(std::nullopt);
        end_stall();
        committed_ = CommittedSource{r, m.layout, channels, m.stream, m.decoded};
        fill_geometry_ = geometry;
        applied_->epoch = epoch;
        // The analysis of the new source.
        AnalysisRef analysis;
        if (m.decoded) {
            const auto& samples = m.decoded->samples;
            analysis =
                new_analysis(analysis_geometry(m.decoded->frames(), channels, samples->rate), em_.analysis);
            auto st = spawn_analysis_worker(
                analysis, std::shared_ptr<const std::vector<std::vector<float>>>(samples, &samples->channels),
                samples->rate);
            if (!st.ok()) {
                util::console_line("[native-audio][analysis] " + st.error());
                fail_analysis(*analysis, st.error());
            }
        } else {
            const auto& hd = m.stream->header;
            AnalysisEngineViews views{h_.delivery_phase,
                                      std::shared_ptr<const std::atomic<std::uint64_t>>(
                                          h_.delivery_counters, &h_.delivery_counters->gen)};
            auto geometry_a = analysis_geometry(hd.frames, hd.channels, hd.rate);
            auto start_sweeper = [&](const AnalysisRef& a) {
                return spawn_analysis_sweeper(a, hd, m.stream->fetchers, views);
            };
            if (!m.stream->etag.empty()) {
                // The same file version keeps its analysis across loads (up to 8 files).
                AnalysisKey key{m.stream->etag, m.stream->file_id, m.stream->total, hd.frames,
                                hd.channels,    hd.rate,           hd.format};
                analysis = analysis_for_source(analysis_cache_, key, geometry_a, em_.analysis, start_sweeper);
            } else {
                analysis = new_analysis(geometry_a, em_.analysis);
                auto st = start_sweeper(analysis);
                if (!st.ok()) {
                    util::console_line("[native-audio][analysis] " + st.error());
                    fail_analysis(*analysis, st.error());
                }
            }
        }
        {
            std::lock_guard<std::mutex> g(h_.analysis_slot->m);
            if (h_.analysis_slot->analysis && h_.analysis_slot->analysis != analysis) {
                h_.analysis_slot->analysis->gen = 0;
                h_.analysis_slot->analysis->active = false;
            }
            analysis->gen = r;
            analysis->active = true;
            h_.analysis_slot->gen = r;
            h_.analysis_slot->analysis = analysis;
        }
        analysis_ = analysis;
        if (!send_engine_msg(*h_.engine_tx, std::move(msg))) {
            CommitVerdict v;
            v.kind = CommitVerdict::Kind::EngineGone;
            v.text = "the engine's message channel is closed";
            return reply(v);
        }
        if (geometry) start_fill("commit", epoch, *geometry);
        diagnostics::diag_event("native_audio.load_output_config", diagnostics::Level::Info,
                                "source committed against the applied output configuration",
                                {{"gen", r},
                                 {"rate", applied_->rate},
                                 {"channels", applied_->channels},
                                 {"layout", formats::layout_label(applied_->layout)},
                                 {"stereo_pair", fmt::format("{}-{}", applied_->voice.stereo_pair.left,
                                                             applied_->voice.stereo_pair.right)},
                                 {"source_layout", formats::layout_report(m.layout)}});
        CommitVerdict v;
        v.kind = CommitVerdict::Kind::Committed;
        v.gen = r;
        v.device_rate = rate;
        reply(v);
    }

    void start_fill(const char* purpose, std::uint64_t epoch, const StreamGeometry& g) {
        stop_fill();
        FillJob job;
        job.purpose = purpose;
        job.gen = committed_->gen;
        job.epoch = epoch;
        job.header = committed_->stream->header;
        job.geometry = g;
        auto fetcher = std::make_shared<RangeFetcher>(make_range_fetcher(committed_->stream->fetchers));
        job.fetch = [fetcher](std::uint64_t o, std::uint64_t l) { return range_fetch(*fetcher, o, l); };
        job.engine = h_.engine_tx;
        job.telemetry = h_.telemetry;
        auto tx = h_.owner_tx;
        std::uint64_t gen = job.gen;
        job.on_health = [tx, gen, epoch](const FillReadHealth& hl) {
            OwnerMsg m;
            m.tag = OwnerMsg::Tag::FillHealth;
            m.a = gen;
            m.b = epoch;
            m.health = hl;
            tx->send(std::move(m));
        };
        job.on_fault = [tx, gen, epoch](const std::string& t) {
            OwnerMsg m;
            m.tag = OwnerMsg::Tag::FillFault;
            m.a = gen;
            m.b = epoch;
            m.text = t;
            tx->send(std::move(m));
        };
        job.analysis = analysis_;
        auto w = cfg_.fail_fill_start && cfg_.fail_fill_start()
                     ? Result<FillWorker>(err(std::string("fill worker thread could not start: refused")))
                     : spawn_fill_worker(std::move(job));
        if (!w.ok()) {
            const bool reopen = std::string_view(purpose) == "reopen";
            util::console_line(fmt::format("[native-audio] {} fill spawn failed: {}",
                                           reopen ? "reopen" : "commit", w.error()));
            record_fault(gen, "fill_failed",
                         (reopen ? "reopen fill worker could not start: " : "fill worker could not start: ") +
                             w.error());
            return;
        }
        fill_ = w.value();
        fill_epoch_ = epoch;
    }

    void stop_fill() {
        if (fill_) {
            fill_->stop->store(true);
            fill_->poke();
        }
        fill_.reset();
    }

    EngineHandle h_;
    std::shared_ptr<EventQueue> events_;
    std::shared_ptr<DisposeQueue> dispose_;
    EngineEmitters em_;
    audio::OutputHostPtr host_;
    bool surround_;
    EngineConfig cfg_;

    audio::OutputStreamPtr stream_;
    std::shared_ptr<std::atomic<bool>> started_;
    std::optional<Applied> applied_;
    std::optional<CommittedSource> committed_;
    std::optional<StreamGeometry> fill_geometry_;
    std::optional<FillWorker> fill_;
    std::uint64_t fill_epoch_ = 0;
    AnalysisRef analysis_;
    AnalysisCache analysis_cache_;
    std::optional<FaultRecord> fault_;
    std::optional<StallRecord> stall_;
    std::uint32_t consecutive_ = 0;
    std::uint64_t cancelled_ = 0;
    std::uint64_t newest_ = 0;
    OwnerWatchdogLink watchdog_;
    // Open attempts: the cause of the next one, when a failed one is tried again, and its text.
    const char* cause_ = "initial";
    std::optional<Clock::time_point> retry_deadline_;
    std::uint32_t busy_attempt_ = 0;
    std::uint32_t server_attempt_ = 0;  // failed attempts in a row that the sound server caused
    std::string failure_text_;
    bool reopen_derived_ = false;                // the last make_render put the committed source's table in
    OpenedOn opened_on_;                         // the open stream's device and configuration
    std::optional<OpenedOn> route_reopened_on_;  // set by a reopen that a route message caused
    bool stopping_ = false;
};

}  // namespace

std::function<void()> make_stream_owner(EngineHandle h, std::shared_ptr<EventQueue> events,
                                        std::shared_ptr<DisposeQueue> dispose, EngineEmitters em,
                                        platform::audio::OutputHostPtr host, bool surround, EngineConfig cfg,
                                        OwnerWatchdogLink watchdog) {
    auto owner = std::make_shared<Owner>(std::move(h), std::move(events), std::move(dispose), std::move(em),
                                         std::move(host), surround, std::move(cfg), std::move(watchdog));
    return [owner] { owner->run(); };
}

}  // namespace velmo::native_audio
