/*
 * Plays sound through a PulseAudio server and answers questions about its default sink: format,
 * playing applications and changes. Each query, stream and subscription opens its own connection
 * with its own loop thread, whose lock guards the calls and is released while a caller waits for a
 * reply. A host finds the default sink and hands out a device, and the device builds a corked
 * stream that stays silent until played. From then on the loop thread asks the render callback for
 * samples, while moves and failures pass through shared atomics to a separate error thread. At the
 * end come two helpers that find and launch a desktop sound settings program.
 */
#include "platform/audio/pulse/pulse_output.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/audio/channel_map.hpp"
#include "platform/process/process.hpp"
#include "util/thread.hpp"

namespace velmo::platform::audio::pulse {

namespace {

// Code 0 means the server reported no error, so the text then stays as given instead of gaining a
// misleading "OK" from pa_strerror.
OutputError error_of(OutputErrorKind kind, const std::string& what, int code) {
    std::string text = what;
    if (code != 0) text += std::string(": ") + pa_strerror(code);
    return OutputError{kind, std::move(text)};
}

// The kind of a server error code.
OutputErrorKind kind_of(int code) {
    // Callers show different behaviour per kind, so codes are grouped by what failed: the sink,
    // the format or the connection. Anything unlisted, including 0, becomes Other.
    switch (code) {
        case PA_ERR_BUSY:
            return OutputErrorKind::DeviceBusy;
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED:
        case PA_ERR_NODATA:
            return OutputErrorKind::DeviceNotAvailable;
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_INVALID:
            return OutputErrorKind::ConfigNotSupported;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_ACCESS:
            return OutputErrorKind::HostNotAvailable;
        case PA_ERR_TIMEOUT:
            return OutputErrorKind::HostNotResponding;
        default:
            return OutputErrorKind::Other;
    }
}

// One connection to the server on a threaded main loop of its own. The loop's lock guards every
// call on the context and on what was built on it.
class Conn {
  public:
    static Result<std::unique_ptr<Conn>, OutputError> open(const PulseOptions& opt, const char* role) {
        // Owned from the first step, so every early return below runs the destructor, which copes
        // with a loop or context that was not created yet.
        auto c = std::unique_ptr<Conn>(new Conn(opt));
        c->ml_ = pa_threaded_mainloop_new();
        if (!c->ml_)
            return err(OutputError{OutputErrorKind::HostNotAvailable, "cannot create the audio main loop"});
        std::string name = opt.client_name + " " + role;
        c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->ml_), name.c_str());
        if (!c->ctx_)
            return err(OutputError{OutputErrorKind::HostNotAvailable, "cannot create the audio context"});
        // The callback and the connect call need no lock because the loop thread does not exist
        // until the start call below.
        pa_context_set_state_callback(c->ctx_, &Conn::on_state, c.get());
        // Never start a server on the user's behalf: no reachable server means no output device.
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return err(error_of(OutputErrorKind::HostNotAvailable, "cannot reach the sound server",
                                pa_context_errno(c->ctx_)));
        if (pa_threaded_mainloop_start(c->ml_) < 0)
            return err(OutputError{OutputErrorKind::HostNotAvailable, "cannot start the audio main loop"});
        c->started_ = true;
        // Declared after c, so on an error return the lock is released before the destructor stops
        // the loop. Stopping a loop while holding its lock would deadlock.
        Lock g(*c);
        // Wakes on each state change, since on_state signals the loop. A failed or terminated
        // context also ends the wait, so a refused connection is reported at once rather than
        // after the full timeout.
        bool in_time = c->wait([&] {
            auto s = pa_context_get_state(c->ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!in_time)
            return err(
                OutputError{OutputErrorKind::HostNotResponding, "the sound server did not answer in time"});
        if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY)
            return err(error_of(OutputErrorKind::HostNotAvailable, "cannot reach the sound server",
                                pa_context_errno(c->ctx_)));
        return c;
    }

    // Must run neither on the loop thread nor with the loop lock held, because stopping the loop
    // joins its thread.
    ~Conn() {
        // Stopping the loop first: once it has returned no callback of this connection runs again.
        if (started_) pa_threaded_mainloop_stop(ml_);
        if (ctx_) {
            // The callbacks are cleared before the disconnect so that ending the connection on
            // purpose is not reported through on_lost_ as a lost server.
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_) pa_threaded_mainloop_free(ml_);
    }

    // Scoped hold on the loop lock. It keeps a reference to the connection, so it has to be gone
    // before that connection is destroyed; callers get this by declaring it later or in an inner
    // block.
    struct Lock {
        explicit Lock(Conn& c) : c_(c) { pa_threaded_mainloop_lock(c_.ml_); }
        ~Lock() { pa_threaded_mainloop_unlock(c_.ml_); }
        Conn& c_;
    };

    pa_context* ctx() const { return ctx_; }
    pa_threaded_mainloop* loop() const { return ml_; }
    void signal() { pa_threaded_mainloop_signal(ml_, 0); }

    // Waits (loop lock held) until `done` holds or the timeout passes; false on the timeout.
    template <class F>
    bool wait(F&& done) {
        // Lives on this stack frame and is written by the timer callback, which is why the time
        // event is freed before returning.
        struct Timer {
            Conn* c;
            bool fired = false;
        } t{this};
        auto cb = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
            auto* tt = static_cast<Timer*>(ud);
            tt->fired = true;
            tt->c->signal();
        };
        // The deadline is an absolute time in microseconds: a timeout count of 2000 becomes now +
        // 2,000,000. The timer callback signals the loop, so the wait below ends even if the
        // server stays silent.
        pa_time_event* ev = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(opt_.timeout.count()) * PA_USEC_PER_MSEC, cb, &t);
        while (!done() && !t.fired) pa_threaded_mainloop_wait(ml_);
        // Asked once more after the loop, so a condition that became true together with the timer
        // counts as success.
        bool ok = done();
        if (ev) pa_threaded_mainloop_get_api(ml_)->time_free(ev);
        return ok;
    }

    // Waits for an operation (loop lock held); false when it did not finish in time.
    bool wait_op(pa_operation* op) {
        // A null operation means the request could not even be sent; callers then read
        // last_error() for the reason.
        if (!op) return false;
        // True says only that the operation is no longer running, not that it succeeded. Callers
        // judge the outcome by what their callback stored.
        bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // The callbacks given to these operations write into structs on the caller's stack.
        // Without the cancel, a late reply would write into a frame that has already returned.
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    int last_error() const { return pa_context_errno(ctx_); }

    // Called on the loop thread (its lock held) once the connection has failed or ended. Set with
    // the loop lock held.
    void on_lost(std::function<void()> f) { on_lost_ = std::move(f); }

  private:
    explicit Conn(const PulseOptions& opt) : opt_(opt) {}
    static void on_state(pa_context* c, void* ud) {
        auto* self = static_cast<Conn*>(ud);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->on_lost_) {
            // Moved out and cleared before the call, so the loss is reported at most once even if
            // the context passes through more than one bad state.
            auto f = std::move(self->on_lost_);
            self->on_lost_ = nullptr;
            f();
        }
        self->signal();
    }

    std::function<void()> on_lost_;
    PulseOptions opt_;
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

// A copy of the parts of a server reply that are needed later. PulseAudio's own info struct is
// valid only during its callback, so strings are copied rather than pointed to.
struct SinkFacts {
    std::string name;
    std::string description;
    std::uint32_t index = PA_INVALID_INDEX;
    pa_sample_spec format{};
    pa_channel_map map{};
};

// The default sink's name (loop lock held); empty when the server has none.
Result<std::string, OutputError> default_sink_name(Conn& c) {
    struct Out {
        Conn* c;
        std::string name;
    } out{&c, {}};
    auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
        auto* o = static_cast<Out*>(ud);
        // Copied here because the reply's strings do not outlive the callback. With no default
        // sink the name stays empty, which is a success and not an error.
        if (i && i->default_sink_name) o->name = i->default_sink_name;
        o->c->signal();
    };
    if (!c.wait_op(pa_context_get_server_info(c.ctx(), cb, &out)))
        return err(
            error_of(OutputErrorKind::HostNotResponding, "the sound server did not answer", c.last_error()));
    return out.name;
}

// The facts of a sink by name (loop lock held); none when it does not exist.
Result<std::optional<SinkFacts>, OutputError> sink_facts(Conn& c, const std::string& name) {
    struct Out {
        Conn* c;
        std::optional<SinkFacts> facts;
    } out{&c, {}};
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* o = static_cast<Out*>(ud);
        // The callback runs once per entry and then once more with a nonzero eol, where i carries
        // no sink. The first entry is kept.
        if (eol == 0 && i && !o->facts) {
            SinkFacts f;
            f.name = i->name ? i->name : "";
            f.description = i->description ? i->description : f.name;
            f.index = i->index;
            f.format = i->sample_spec;
            f.map = i->channel_map;
            o->facts = std::move(f);
        }
        // Signalled only on the closing call, which also arrives when the lookup fails. An unknown
        // name therefore ends the wait with facts still empty.
        if (eol != 0) o->c->signal();
    };
    if (!c.wait_op(pa_context_get_sink_info_by_name(c.ctx(), name.c_str(), cb, &out)))
        return err(
            error_of(OutputErrorKind::HostNotResponding, "the sound server did not answer", c.last_error()));
    return out.facts;
}

// Needs the loop lock. It asks twice, first for the name and then for that sink, so a sink that
// vanishes between the replies is reported as a missing device just like an empty name.
Result<SinkFacts, OutputError> default_sink(Conn& c) {
    const auto name = VELMO_TRY(default_sink_name(c));
    if (name.empty())
        return err(OutputError{OutputErrorKind::DeviceNotAvailable, "no default output device"});
    const auto facts = VELMO_TRY(sink_facts(c, name));
    if (!facts) return err(OutputError{OutputErrorKind::DeviceNotAvailable, "no default output device"});
    return *facts;
}

// What a stream's loop thread hands its error thread: the news so far, and the error callback. The
// error thread holds its own reference, because the stream may be closed and destroyed from inside
// that callback: the thread then finishes on this and never touches the stream again.
struct StreamNews {
    explicit StreamNews(StreamErrorCallback cb) : on_error(std::move(cb)) {}

    // Called on the loop thread after the news is stored: takes no lock, and the error thread
    // cannot miss it (it waits only while the count still has the value it read before looking).
    void wake() {
        // The count is raised before the notify. If the error thread read 4 and this makes it 5
        // before that thread waits, its wait for a change from 4 returns at once.
        events.fetch_add(1);
        events.notify_one();
    }

    const StreamErrorCallback on_error;
    // A count rather than a flag, so several moves between two looks each get their own notice.
    std::atomic<std::uint32_t> moved{0};
    // Zero means no failure so far; post_failure keeps a stored code from being zero and lets only
    // the first one in.
    std::atomic<int> failed_code{0};
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> events{0};  // bumped after each move, failure and the stop
};

// The news the current thread dispatches, when it is a stream's error thread.
thread_local const StreamNews* t_dispatching = nullptr;

// The error thread's body: reports each move and the first failure until the stream stops it. A
// stream closed from inside the callback gets no later notice.
void dispatch_errors(const std::shared_ptr<StreamNews>& news) {
    // Lets close() recognise that it was called from inside this thread's own callback.
    t_dispatching = news.get();
    std::uint32_t moves_seen = 0;
    bool failure_sent = false;
    for (;;) {
        // Read before the news is examined. Reading it afterwards could take in a wake-up for news
        // not yet looked at, and the wait would then sleep through it.
        const std::uint32_t seen = news->events.load();
        if (news->stop.load()) return;
        std::vector<OutputError> out;
        // With moves_seen at 2 and moved at 5, three RouteChanged errors are queued. Comparing for
        // inequality keeps this right when the counter wraps.
        for (std::uint32_t m = news->moved.load(); moves_seen != m; ++moves_seen)
            out.push_back(OutputError{OutputErrorKind::RouteChanged, kRouteChangedText});
        if (!failure_sent && news->failed_code.load() != 0) {
            failure_sent = true;
            out.push_back(error_of(OutputErrorKind::DeviceNotAvailable, "the output stream ended",
                                   news->failed_code.load()));
        }
        if (out.empty()) {
            news->events.wait(seen);
            continue;
        }
        for (const auto& e : out) {
            // Checked before each delivery because the previous callback may have closed the
            // stream, and the rest of the batch must then be dropped.
            if (news->stop.load()) return;
            if (news->on_error) news->on_error(e);
        }
    }
}

// One playback stream with its own connection. The loop thread runs the write path (the real-time
// side); errors are handed to a thread of their own so that the error callback never runs there.
class PulseStream final : public OutputStream {
  public:
    PulseStream(std::unique_ptr<Conn> conn, RenderCallbackPtr render, StreamErrorCallback on_error,
                std::uint16_t channels)
        : conn_(std::move(conn)),
          render_(std::move(render)),
          news_(std::make_shared<StreamNews>(std::move(on_error))),
          channels_(channels) {}

    // Destructors must not let an exception out, so anything thrown while closing is swallowed. It
    // also cleans up after a connect() that failed halfway.
    ~PulseStream() override {
        try {
            close();
        } catch (...) {
        }
    }

    // Sets the stream up corked, waits until the server accepts it and then starts the error
    // thread. On an error the object is left for its destructor to tidy.
    Result<void, OutputError> connect(const pa_sample_spec& format, const pa_channel_map& map,
                                      std::chrono::milliseconds target) {
        Conn::Lock g(*conn_);
        stream_ = pa_stream_new(conn_->ctx(), "Velmo playback", &format, &map);
        if (!stream_)
            return err(
                error_of(kind_of(conn_->last_error()), "cannot create the stream", conn_->last_error()));
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
        pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
        // Takes the place of the callback the connection installed for itself. The replacement
        // must keep signalling the loop, or the waits on this connection would notice a lost
        // server only at the timeout.
        pa_context_set_state_callback(conn_->ctx(), &PulseStream::on_context_state, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Target buffer fill in bytes, as whole frames. For 50 ms of stereo float at 48000 Hz this
        // is 2400 frames of 8 bytes, so 19200. The attributes set to -1 are left to the server.
        attr.tlength = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(target.count()) * PA_USEC_PER_MSEC, &format));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Starting corked means no sound before play(). The two timing flags keep latency figures
        // refreshed and interpolated, so on_write can ask for one without waiting for the server.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_CORKED);
        // No device is named, so the server picks the sink and may move the stream later; such
        // moves arrive in on_moved.
        if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
            return err(
                error_of(kind_of(conn_->last_error()), "cannot open the output stream", conn_->last_error()));
        bool in_time = conn_->wait([&] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!in_time)
            return err(OutputError{OutputErrorKind::Other, "the output stream did not start in time"});
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return err(
                error_of(kind_of(conn_->last_error()), "cannot open the output stream", conn_->last_error()));
        // Set while the lock is still held, so no state callback can slip in between the check
        // above and this line. Earlier failures are returned from here; later ones go to the error
        // thread.
        ready_.store(true);
        // The thread captures the shared news and not the stream. Anything posted before it starts
        // stays in the counters and is picked up on its first pass.
        auto t = util::spawn_thread("audio-output-errors", [news = news_] { dispatch_errors(news); });
        if (!t.ok())
            return err(
                OutputError{OutputErrorKind::Other, "cannot start the stream's error thread: " + t.error()});
        errors_thread_ = std::move(t.value());
        return {};
    }

    // Uncorks the stream and waits for the server's answer. Both checks are needed: the wait can
    // succeed while the server refused, which leaves out.ok at 0.
    Result<void, OutputError> play() override {
        if (closed_) return err(OutputError{OutputErrorKind::Other, "the stream is closed"});
        Conn::Lock g(*conn_);
        struct Out {
            Conn* c;
            int ok = 0;
        } out{conn_.get()};
        auto cb = [](pa_stream*, int success, void* ud) {
            auto* o = static_cast<Out*>(ud);
            o->ok = success;
            o->c->signal();
        };
        if (!conn_->wait_op(pa_stream_cork(stream_, 0, cb, &out)) || !out.ok)
            return err(error_of(kind_of(conn_->last_error()), "cannot start the output stream",
                                conn_->last_error()));
        return {};
    }

    // Safe to repeat: the second call returns at once. The order matters: silence the callbacks,
    // stop the loop, stop the error thread, then let go of the render callback.
    void close() override {
        if (closed_) return;
        closed_ = true;
        if (stream_) {
            Conn::Lock g(*conn_);
            // Cleared before the disconnect, otherwise the stream's own ending would be posted as
            // a failure.
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_context_set_state_callback(conn_->ctx(), nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        // Joins the loop thread, so it must come after the lock's block has ended. Past this point
        // nothing can post news or call render.
        conn_.reset();
        // Stored before the wake so that the error thread, once roused, is sure to see it.
        news_->stop.store(true);
        news_->wake();
        if (errors_thread_.joinable()) {
            // Closed from inside its own error callback, the error thread cannot be waited for: it
            // returns from the callback onto its own reference to the news and ends there.
            if (t_dispatching == news_.get())
                errors_thread_.detach();
            else
                errors_thread_.join();
        }
        // Released last, when the loop thread that used it is gone.
        render_.reset();
    }

  private:
    // Runs on the loop thread with its lock held, so time spent in render also delays callers
    // waiting for that lock. It fills the server's buffers directly until less than one frame of
    // the request is left.
    static void on_write(pa_stream* s, size_t nbytes, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        const size_t frame = sizeof(float) * self->channels_;
        while (nbytes >= frame) {
            void* data = nullptr;
            size_t n = nbytes;
            // n goes in as the wanted size and comes back as the size of the buffer granted, which
            // may differ. That is why the loop counts down by what was really written.
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n < frame) return;
            // Cuts to whole frames so channels never shift. With stereo float a frame is 8 bytes:
            // 1003 bytes become 1000, which is 250 samples.
            n -= n % frame;
            std::optional<double> latency;
            pa_usec_t usec = 0;
            int negative = 0;
            // The latency stays empty while no timing data has arrived. A negative figure is
            // passed as 0.0, and 150000 microseconds become 0.15 seconds.
            if (pa_stream_get_latency(s, &usec, &negative) == 0)
                latency = negative ? 0.0 : static_cast<double>(usec) / 1e6;
            self->render_->render(std::span<float>(static_cast<float*>(data), n / sizeof(float)), latency);
            if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes = nbytes > n ? nbytes - n : 0;
        }
    }

    static void on_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        self->conn_->signal();
        auto st = pa_stream_get_state(s);
        // Before ready_ is set, connect() is still waiting and returns the failure itself, so
        // posting it here as well would report it twice.
        if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->ready_.load())
            self->post_failure(pa_context_errno(pa_stream_get_context(s)));
    }

    static void on_context_state(pa_context* c, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        self->conn_->signal();
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->ready_.load())
            self->post_failure(pa_context_errno(c));
    }

    static void on_moved(pa_stream*, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        self->news_->moved.fetch_add(1);
        self->news_->wake();
    }

    void post_failure(int code) {
        int expected = 0;
        // Replaces only a zero, so the first cause survives when both the stream and its context
        // report the same loss. A code of 0 is swapped for PA_ERR_KILLED because zero would read
        // as no failure.
        news_->failed_code.compare_exchange_strong(expected, code == 0 ? PA_ERR_KILLED : code);
        news_->wake();
    }

    std::unique_ptr<Conn> conn_;
    RenderCallbackPtr render_;
    std::shared_ptr<StreamNews> news_;
    const std::uint16_t channels_;
    pa_stream* stream_ = nullptr;
    bool closed_ = false;
    std::atomic<bool> ready_{false};
    util::Thread errors_thread_;
};

// Holds a snapshot of the sink taken when the device was looked up. Later changes to the sink do
// not show here; the owner learns of them through a subscription and asks for a new device.
class PulseDevice final : public OutputDevice {
  public:
    PulseDevice(PulseOptions opt, SinkFacts sink) : opt_(std::move(opt)), sink_(std::move(sink)) {}

    std::string name() const override { return sink_.description; }

    Result<OutputConfig, OutputError> default_output_config() override {
        return OutputConfig{sink_.format.rate, static_cast<std::uint16_t>(sink_.format.channels)};
    }

    Result<OutputStreamPtr, OutputError> build_output_stream(const OutputConfig& config,
                                                             const MakeRender& make_render,
                                                             StreamErrorCallback on_error) override {
        auto render = make_render(config.sample_rate, config.channels);
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, config.sample_rate,
                              static_cast<std::uint8_t>(config.channels)};
        // The channel count is tested before narrowing can hide it: 258 channels would shrink to 2
        // in the sample spec and look valid, but exceed PA_CHANNELS_MAX here.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&format))
            return err(
                OutputError{OutputErrorKind::ConfigNotSupported, "the output format is not supported"});
        if (!render) return err(OutputError{OutputErrorKind::Other, "no render callback for the stream"});
        pa_channel_map map;
        // The sink's own map is used when the counts match, so each channel keeps its speaker.
        // Otherwise a default layout is made, with extra channels as auxiliary ones if the
        // standard does not cover them.
        if (sink_.map.channels == config.channels && pa_channel_map_valid(&sink_.map))
            map = sink_.map;
        else if (!pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_DEFAULT))
            return err(
                OutputError{OutputErrorKind::ConfigNotSupported, "no channel map for the output format"});
        auto conn = VELMO_TRY(Conn::open(opt_, "playback"));
        auto stream = std::make_unique<PulseStream>(std::move(conn), std::move(render), std::move(on_error),
                                                    config.channels);
        VELMO_TRY_STATUS(stream->connect(format, map, opt_.target_latency));
        return OutputStreamPtr(std::move(stream));
    }

  private:
    PulseOptions opt_;
    SinkFacts sink_;
};

// Compares rate, sample type, channel count and speaker order; name, description and index play no
// part.
bool same_format(const SinkFacts& a, const SinkFacts& b) {
    return pa_sample_spec_equal(&a.format, &b.format) && pa_channel_map_equal(&a.map, &b.map);
}

// Server and sink events mapped onto the three reasons of a change of the default output.
class PulseSubscription final : public ChangeSubscription {
  public:
    PulseSubscription(std::unique_ptr<Conn> conn, ChangeCallback cb)
        : conn_(std::move(conn)), cb_(std::move(cb)) {}
    // The connection goes first, which stops the loop thread. Left to member order it would go
    // last, and an event could still reach a callback or string already destroyed.
    ~PulseSubscription() override { conn_.reset(); }

    Result<void, OutputError> start() {
        Conn::Lock g(*conn_);
        // The starting point is read before subscribing, and the lock is given up only while
        // waiting, so later events have something to be compared with.
        default_ = VELMO_TRY(default_sink_name(*conn_));
        if (!default_.empty()) {
            auto f = sink_facts(*conn_, default_);
            // A failed lookup is tolerated: facts_ stays empty and the first report on the default
            // sink fills it without announcing a change.
            if (f.ok() && f.value()) facts_ = *f.value();
        }
        pa_context_set_subscribe_callback(conn_->ctx(), &PulseSubscription::on_event, this);
        auto mask =
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
        if (!conn_->wait_op(pa_context_subscribe(conn_->ctx(), mask, nullptr, nullptr)))
            return err(error_of(OutputErrorKind::HostNotAvailable, "cannot subscribe to output changes",
                                conn_->last_error()));
        // Installed last, so a connection that fails during the setup is not also announced
        // through the callback.
        conn_->on_lost([this] { cb_(OutputChange::ServerLost); });
        return {};
    }

  private:
    // Runs on the loop thread with its lock held.
    static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
        auto* self = static_cast<PulseSubscription*>(ud);
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // Events carry no details, so the new state is requested here. The loop thread cannot
            // wait for its own reply, so the answer arrives in on_server; dropping the reference
            // does not cancel the request.
            if (auto* op = pa_context_get_server_info(c, &PulseSubscription::on_server, self))
                pa_operation_unref(op);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            if (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->cb_(OutputChange::DeviceState);
            } else if (type == PA_SUBSCRIPTION_EVENT_CHANGE) {
                // Sent for whichever sink changed; on_sink discards those that are not the
                // default.
                if (auto* op = pa_context_get_sink_info_by_index(c, idx, &PulseSubscription::on_sink, self))
                    pa_operation_unref(op);
            }
        }
    }

    static void on_server(pa_context* c, const pa_server_info* i, void* ud) {
        auto* self = static_cast<PulseSubscription*>(ud);
        std::string name = (i && i->default_sink_name) ? i->default_sink_name : "";
        // Server events also come for other reasons, so only a different name counts as a change
        // of default.
        if (name == self->default_) return;
        self->default_ = name;
        // Forgets the old sink's format. Otherwise the first report on the new sink would be
        // compared with the old one and announced as a format change on top of the device change.
        self->facts_.reset();
        if (!name.empty())
            if (auto* op =
                    pa_context_get_sink_info_by_name(c, name.c_str(), &PulseSubscription::on_sink, self))
                pa_operation_unref(op);
        self->cb_(OutputChange::DefaultDevice);
    }

    static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* self = static_cast<PulseSubscription*>(ud);
        if (eol != 0 || !i || !i->name || self->default_ != i->name) return;
        SinkFacts f;
        f.name = i->name;
        f.index = i->index;
        f.format = i->sample_spec;
        f.map = i->channel_map;
        // Without earlier facts this report only sets the baseline. Volume or mute changes also
        // lead here, and they leave the format equal, so nothing is announced.
        bool changed = self->facts_ && !same_format(*self->facts_, f);
        self->facts_ = f;
        if (changed) self->cb_(OutputChange::DeviceFormat);
    }

    std::unique_ptr<Conn> conn_;
    ChangeCallback cb_;
    // Name of the default sink last seen, empty when there is none. After start() it is used by
    // callbacks on the loop thread.
    std::string default_;
    std::optional<SinkFacts> facts_;
};

// Keeps nothing but the options. Each query connects afresh and drops the connection on return,
// while devices and subscriptions open or own theirs.
class PulseHost final : public OutputHost {
  public:
    explicit PulseHost(PulseOptions opt) : opt_(std::move(opt)) {}

    Result<OutputDevicePtr, OutputError> default_output_device() override {
        // A server that does not answer keeps its kind: the owner tries it again.
        auto conn = Conn::open(opt_, "device");
        // Kinds other than HostNotResponding are folded into DeviceNotAvailable, since without a
        // reachable server there is no device to offer.
        if (!conn.ok())
            return err(OutputError{conn.error().kind == OutputErrorKind::HostNotResponding
                                       ? OutputErrorKind::HostNotResponding
                                       : OutputErrorKind::DeviceNotAvailable,
                                   conn.error().text});
        SinkFacts facts;
        {
            Conn::Lock g(*conn.value());
            facts = VELMO_TRY(default_sink(*conn.value()));
        }
        return OutputDevicePtr(std::make_unique<PulseDevice>(opt_, std::move(facts)));
    }

    std::optional<MixFormat> mix_format() override {
        auto conn = Conn::open(opt_, "format");
        if (!conn.ok()) return std::nullopt;
        SinkFacts facts;
        {
            Conn::Lock g(*conn.value());
            auto f = default_sink(*conn.value());
            if (!f.ok()) return std::nullopt;
            facts = f.value();
        }
        MixFormat mix;
        mix.channels = facts.format.channels;
        // If the map cannot be turned into a layout, only the channel count is filled in and the
        // speaker fields keep their defaults.
        if (auto layout = device_layout_from_channel_map(facts.map)) {
            std::vector<int> speakers;
            for (std::size_t i = 0; i < layout->size(); ++i) {
                auto s = (*layout)[i];
                speakers.push_back(s == speakers::Speaker::Unpositioned ? -1 : static_cast<int>(s));
                // Positions count from 1 so that 0 can mean absent. A layout of FL, FR, FC gives
                // front_left 1 and front_right 2, and if a speaker occurs twice the first one
                // wins.
                if (s == speakers::Speaker::FL && mix.front_left == 0)
                    mix.front_left = static_cast<std::uint32_t>(i + 1);
                if (s == speakers::Speaker::FR && mix.front_right == 0)
                    mix.front_right = static_cast<std::uint32_t>(i + 1);
            }
            mix.speakers = std::move(speakers);
            mix.has_front_pair = mix.front_left != 0 && mix.front_right != 0;
            // Half a pair is no use, so with FL but no FR both positions go back to 0.
            if (!mix.has_front_pair) mix.front_left = mix.front_right = 0;
        }
        return mix;
    }

    Result<ChangeSubscriptionPtr, OutputError> subscribe_changes(ChangeCallback on_change) override {
        auto conn = VELMO_TRY(Conn::open(opt_, "changes"));
        auto sub = std::make_unique<PulseSubscription>(std::move(conn), std::move(on_change));
        // If this fails, the half-built subscription is destroyed on return and its connection
        // closes with it.
        VELMO_TRY_STATUS(sub->start());
        return ChangeSubscriptionPtr(std::move(sub));
    }

    // Lists the applications playing on the default sink. Streams on other sinks are skipped, as
    // are those without a usable process id; an application with several streams appears once for
    // each.
    Result<std::vector<AudioSession>, OutputError> sessions() override {
        auto conn = VELMO_TRY(Conn::open(opt_, "sessions"));
        Conn& c = *conn;
        Conn::Lock g(c);
        const auto sink = VELMO_TRY(default_sink(c));
        struct Out {
            Conn* c;
            std::uint32_t sink;
            std::vector<AudioSession> sessions;
        } out{&c, sink.index, {}};
        auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
            auto* o = static_cast<Out*>(ud);
            if (eol != 0) {
                o->c->signal();
                return;
            }
            if (!i || i->sink != o->sink) return;
            // The property strings belong to the reply, so they are copied. A missing property
            // stays distinct from an empty one.
            auto prop = [&](const char* key) -> std::optional<std::string> {
                const char* v = i->proplist ? pa_proplist_gets(i->proplist, key) : nullptr;
                if (!v) return std::nullopt;
                return std::string(v);
            };
            SinkInputProps p{prop(PA_PROP_APPLICATION_PROCESS_ID), prop(PA_PROP_APPLICATION_PROCESS_BINARY),
                             prop(PA_PROP_APPLICATION_NAME), i->corked != 0};
            if (auto s = session_from_sink_input(p)) o->sessions.push_back(std::move(*s));
        };
        if (!c.wait_op(pa_context_get_sink_input_info_list(c.ctx(), cb, &out)))
            return err(error_of(OutputErrorKind::HostNotResponding, "the sound server did not answer",
                                c.last_error()));
        return out.sessions;
    }

  private:
    PulseOptions opt_;
};

}  // namespace

// Does not contact the server, so an unreachable one shows up only in the first query.
OutputHostPtr make_pulse_host(PulseOptions options) {
    return std::make_shared<PulseHost>(std::move(options));
}

// Turns a stream's properties into a session, or nothing when the process id is missing or not a
// plain number.
std::optional<AudioSession> session_from_sink_input(const SinkInputProps& props) {
    if (!props.process_id || props.process_id->empty()) return std::nullopt;
    const std::string& text = *props.process_id;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be digits that fit 32 bits: "1234" passes, "12a" stops early, "-5" does
    // not parse and "4294967296" is out of range.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    AudioSession s;
    s.pid = pid;
    // The binary's name is preferred, then the application's own name. With neither, the session
    // is still returned, with an empty name.
    s.process_name = props.process_binary ? *props.process_binary
                     : props.application  ? *props.application
                                          : "";
    s.active = !props.corked;
    return s;
}

// Returns the first candidate that exists, so the order of the list is the order of preference.
std::optional<SettingsLauncher> find_sound_settings_launcher() {
    static const SettingsLauncher candidates[] = {
        {"/usr/bin/pavucontrol", {}},
        {"/usr/bin/gnome-control-center", {"sound"}},
        {"/usr/bin/systemsettings", {"kcm_pulseaudio"}},
        {"/usr/bin/xfce4-mixer", {}},
    };
    for (const auto& c : candidates) {
        std::error_code ec;
        // The error_code form reports an unreadable or missing path as false instead of throwing,
        // and the search moves on.
        if (std::filesystem::is_regular_file(c.program, ec)) return c;
    }
    return std::nullopt;
}

// Success means the program was started, not that its window opened. The call does not wait for
// the program to end.
Result<void, std::string> open_sound_settings() {
    auto launcher = find_sound_settings_launcher();
    if (!launcher) return err(std::string("no sound settings program is installed"));
    process::SpawnOptions o;
    o.program = launcher->program;
    o.args = launcher->args;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto child = process::spawn(o);
    if (!child.ok()) return err("cannot start " + launcher->program + ": " + child.error().message);
    // The settings window lives on by itself; reap it when it ends so it never lingers as a zombie.
    auto t = util::spawn_thread("sound-settings-wait", [c = child.value()] { (void)c->wait(); });
    // If the waiting thread could not be started, the call still succeeds, because the settings
    // program is already running.
    if (t.ok()) t.value().detach();
    return {};
}

}  // namespace velmo::platform::audio::pulse
