// Internal to the stream owner's files (owner, owner_open, owner_render, owner_commit, owner_reopen,
// owner_reports): the owner's class, what it keeps of the committed source and of the open stream.
// Everything here runs on the owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_audio/engine/handle.hpp"
#include "native_audio/engine/owner_watchdog.hpp"
#include "native_audio/engine/streamsrc.hpp"

namespace velmo::native_audio {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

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

    void run();

  private:
    // Messages that arrived while a reopen was pending; the attempt after it answers them.
    struct Staging {
        std::optional<OwnerMsg> commit;
        std::vector<ReplyRef<bool>> live;
    };

    void send_event(EngineEvent e) { events_->enqueue(std::move(e)); }

    // Where a message is served: the owner's main loop, the wait for a safe reopen (only ever while
    // a stream is open), or a reopen that takes in what is queued before its attempt.
    enum class At { Loop, Deferral, Reopen };

    // What the caller does next: go on, end the wait for a safe reopen now, end it once the device
    // is declared lost (the stream died), or stop the owner.
    enum class Then { GoOn, EndDeferral, StreamDied, Stop };

    struct OpenedOn {
        std::string device;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
    };

    bool divergence_is_current(std::uint64_t device_gen, std::uint64_t source_gen) const {
        auto d = h_.delivery_slot->get();
        return d && d->device_gen == device_gen && d->source_gen == source_gen;
    }

    bool current_incarnation(std::uint64_t gen, std::uint64_t epoch) const {
        return committed_ && committed_->gen == gen && fill_ && fill_epoch_ == epoch;
    }

    // Device calls as the owner watchdog sees them.
    void stage(std::uint64_t st) { watchdog_.stage(static_cast<DeviceCallStage>(st)); }
    void begin_call(std::uint64_t st) { watchdog_.begin(static_cast<DeviceCallStage>(st)); }
    void end_call() { watchdog_.end(); }

    struct BuiltTable {
        std::unique_ptr<SegmentTable> table;
        std::optional<StreamGeometry> geometry;  // streamed sources
    };

    bool superseded(std::uint64_t r) const { return r <= cancelled_ || r < newest_; }

    // ---- The loop and the one place each message kind is served (owner.cpp).
    void log_stream_died(const OwnerMsg& m);
    // The one place that decides what each message kind does wherever it arrives. A reopen about to
    // happen serves a stream death and a forced reopen by itself, stages a commit and the liveness
    // questions for its attempt, and lets a device change or a preference only set its cause.
    Then serve(OwnerMsg& m, At at, Staging* st = nullptr);

    // ---- Reopens and their deferral to a safe moment (owner_reopen.cpp).
    // Whether the default output is still the device and configuration the stream opened on.
    bool still_on(const OpenedOn& o);
    // A device change or a new preference while a stream is open: the reopen waits for a safe moment.
    void deferred_reopen(const char* cause);
    void refuse_force_reopen(const OwnerMsg& m);
    // A device change or a new surround preference while a stream is open waits until playback stops
    // advancing: the system reroutes a playing stream by itself, and a reopen would cut the audio. A
    // stream death or a forced reopen for the current divergence ends the wait early. Everything else
    // is served as usual meanwhile. False when the owner was told to stop.
    bool await_safe_reopen();
    // The start flag of the open stream is given up before a reopen: a stream that rendered once
    // clears the count of streams that died before their first callback.
    void reset_start_count();
    // Closes the open stream and opens the next one with `cause`. Whatever is already queued is taken
    // in first: a commit and the liveness questions wait for the attempt, a device change or a
    // preference only sets the cause, a stream death or a forced reopen is served by this reopen.
    void reopen(const char* cause, std::optional<OwnerMsg> pending = std::nullopt);

    // ---- Faults, stalls and fill reports (owner_reports.cpp).
    void record_fault(std::uint64_t gen, const char* code, std::string detail);
    void end_stall();
    void report_fill_fault(const OwnerMsg& m);
    void report_fill_health(const OwnerMsg& m);
    void note_stream_died_before_start();

    // ---- Open attempts, their retries and the close of a stream (owner_open.cpp).
    void close_stream_guarded();
    // The output is lost from the moment an attempt begins: a playing transport stops at its
    // audible position (play_state "device_lost") and the page hears of it now, not at a later open.
    void declare_output_lost();
    void open_attempt(const char* cause);
    // When the next attempt after a failed open runs: a busy device backs off and then keeps being
    // tried at the steady pace; an unclassified failure is tried once more only when a device change
    // caused it (the new device may need a moment); a missing device or a refused format waits for a
    // message.
    //
    // A sound server that is there but does not answer (stopped or hung) is tried again on the busy
    // schedule too: no change notice comes when it answers again. One that cannot be reached at all
    // is announced by the listener when it comes back.
    void schedule_retry(OpenFailureClass k, const char* cause, Clock::time_point now, bool server_failed);

    // ---- The render factory and the tables it derives (owner_render.cpp).
    audio::RenderCallbackPtr make_render(std::uint32_t rate, std::uint16_t channels_in);
    static Result<SegmentRef> whole_file_at(const DecodedSource& d, std::uint32_t rate);
    // The empty table of a streamed source, or the whole file's, at the device rate `rate`, under a
    // new epoch. The one place a source's table is derived, for a commit and for a reopen alike.
    static Result<BuiltTable> table_at(const StreamedSourceRef& stream,
                                       const std::shared_ptr<DecodedSource>& decoded, std::uint32_t rate);

    // ---- Commits of a loaded source and the fill worker that serves it (owner_commit.cpp).
    // Only the newest request that is not cancelled waits for the attempt; any other is answered now.
    void stage_commit(Staging& st, OwnerMsg& m);
    // After every open attempt: answers what waited for it and faults the committed source when the
    // output could not be opened; after a success the committed source's fill follows the new stream.
    void settle(Staging st);
    // After a reopen, the committed source plays on the new stream: make_render derived its table
    // under a new epoch, or a fault says why it could not; a streamed source's fill follows.
    void bring_fill_to_stream();
    void raise_cancel_mark(std::uint64_t r);
    void answer_superseded(OwnerMsg& m);
    void commit(OwnerMsg& m);
    void start_fill(const char* purpose, std::uint64_t epoch, const StreamGeometry& g);
    void stop_fill();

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

}  // namespace velmo::native_audio
