// Open attempts: the default device and configuration, the stream built with the render factory,
// the classes of a failed open and the retry and back-off that follow them, and the guarded close.
#include "native_audio/engine/owner_parts.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

// Opens the default output for the owner and decides what follows when that fails. An attempt
// declares the old output lost, asks the host for a device and its configuration, then builds the
// stream, during which make_render must run and fill applied_. A failure from any step becomes a
// text and a class; the class and the server_failed flag drive schedule_retry, which sets or
// clears retry_deadline_. An earlier stream has to be closed before an attempt, because success
// assigns stream_ directly and would drop the old one without the guarded close.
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
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new class is not handled.
    return "other";
}

// Searches the text for an error name or its number, and the first match wins. The decimal forms
// are the same codes read as signed 32-bit values: 0x8889000A is -2004287478. Text that matches
// nothing is Other.
OpenFailureClass classify_open_error(const std::string& t) {
    auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
    if (has("AUDCLNT_E_DEVICE_IN_USE") || has("-2004287478") || has("0x8889000A"))
        return OpenFailureClass::DeviceBusy;
    // The last phrase is the fallback text open_attempt uses when the host gives no words of its
    // own, so the two strings must stay in step.
    if (has("AUDCLNT_E_DEVICE_INVALIDATED") || has("-2004287484") ||
        has("AUDCLNT_E_ENDPOINT_CREATE_FAILED") || has("-2004287473") || has("no default output device"))
        return OpenFailureClass::DeviceGone;
    if (has("AUDCLNT_E_UNSUPPORTED_FORMAT") || has("-2004287480")) return OpenFailureClass::FormatRefused;
    return OpenFailureClass::Other;
}

namespace {

// The error's kind decides where it is specific enough; only the remaining kinds fall back to
// searching the text. HostNotResponding ends up as DeviceGone, which schedules no retry by itself,
// so open_attempt carries that case separately in server_failed.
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

}  // namespace

void Owner::close_stream_guarded() {
    if (!stream_) return;
    // Taken out of the member first, so stream_ is already empty if close() throws and a second
    // call returns at once.
    auto s = std::move(stream_);
    try {
        s->close();
    } catch (...) {
        util::console_line("[native-audio] backend stream teardown PANICKED; owner survived and will reopen");
        diagnostics::diag_event("native_audio.stream_close_panic", diagnostics::Level::Error,
                                "backend stream teardown panicked - owner survived, reopening");
    }
    s.reset();
}

void Owner::declare_output_lost() {
    std::vector<EngineEvent> pending;
    {
        std::lock_guard<std::mutex> g(h_.core->lock);
        EngineState& s = h_.core->state;
        declare_device_lost(s);
        // The events leave under the lock and are enqueued after it is released, which keeps the
        // critical section short. The swap hands the state an empty vector, so its capacity is
        // reserved again and later pushes up to that size do not reallocate.
        pending.swap(s.pending_events);
        s.pending_events.reserve(kPendingEventCapacity);
    }
    for (auto& e : pending) events_->enqueue(std::move(e));
}

// Makes one attempt and leaves either an open stream_ with applied_ set, or no stream,
// failure_text_ set and perhaps a retry_deadline_. It reports both outcomes itself; the caller has
// to look at the members to tell them apart.
void Owner::open_attempt(const char* cause) {
    h_.callback_playing->store(false);
    h_.delivery_phase->store(0);
    declare_output_lost();
    begin_call(1);
    // Cleared so that a value found after the build proves make_render ran for this very attempt.
    applied_.reset();
    std::optional<std::pair<std::string, OpenFailureClass>> failure;
    bool server_failed = false;  // the sound server did not answer in time
    audio::OutputStreamPtr stream;
    auto owner_tx = h_.owner_tx;
    // Holds its own copy of owner_tx instead of this, because it runs on another thread and must
    // not touch the owner's members.
    auto on_error = [owner_tx](const audio::OutputError& e) {
        // Runs on the output layer's thread: no logging here, the owner reports it.
        OwnerMsg m;
        // A route change is sent as DeviceChanged. If that send returns false, the same error goes
        // on as StreamDied, in a fresh message because the first one was moved from.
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
        std::string t = dev.error().text.empty() ? std::string("no default output device") : dev.error().text;
        failure = {t, class_of(dev.error(), t)};
        server_failed = dev.error().kind == audio::OutputErrorKind::HostNotResponding;
    } else {
        // The watchdog stage changes only around the configuration query and then returns to the
        // one the attempt began with.
        stage(5);
        auto cfg = dev.value()->default_output_config();
        stage(1);
        if (!cfg.ok()) {
            std::string t = "no default output config: " + cfg.error().text;
            failure = {t, class_of(cfg.error(), t)};
            server_failed = cfg.error().kind == audio::OutputErrorKind::HostNotResponding;
        } else {
            // The factory captures this, so it has to run before the build returns; the check of
            // applied_ further down relies on that.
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
                    // Handed to the member because close_stream_guarded works on stream_ only. A
                    // stream that was built but would not play gets the same protection from a
                    // throwing close.
                    stream_ = std::move(stream);
                    stage(4);
                    close_stream_guarded();
                } else {
                    opened_on_ = OpenedOn{dev.value()->name(), cfg.value().sample_rate, cfg.value().channels};
                    util::console_line(fmt::format("[native-audio] stream open: rate={} channels={}",
                                                   cfg.value().sample_rate,
                                                   static_cast<unsigned>(cfg.value().channels)));
                }
            }
        }
    }
    // The success path below dereferences applied_, so a stream that opened without the factory
    // being called is closed and counted as a failure.
    if (!failure && stream && !applied_) {
        stream_ = std::move(stream);
        close_stream_guarded();
        failure = {"backend returned Ok without calling make_render (contract breach)",
                   OpenFailureClass::Other};
    }
    // Ends the call begun above on every path, after any close of a failed stream and before the
    // reporting.
    end_call();
    if (failure) {
        // make_render may already have created a start flag for a stream that then failed to play.
        started_.reset();
        h_.last_open_failure->set(OpenFailure{failure->first, failure->second});
        // The same instant goes into the deadline and the subtraction, so retry_in_ms is exactly
        // the configured delay: a 500 ms step reports 500.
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
        // Read after schedule_retry has counted this failure: the first busy failure is 1 and logs
        // a warning, the second and later ones log as information. A server failure sets the count
        // to 0.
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
    // Success clears the deadline and both counters, so the next run of failures starts at the
    // first back-off step.
    retry_deadline_.reset();
    busy_attempt_ = 0;
    server_attempt_ = 0;
    stream_ = std::move(stream);
    h_.device_rate->store(applied_->rate);
    std::uint64_t sg;
    {
        // make_render raised this generation under the same lock; it is read back here to publish
        // it through the handle.
        std::lock_guard<std::mutex> g(h_.core->lock);
        sg = h_.core->state.device.stream_gen;
    }
    h_.device_gen->store(sg);
    h_.last_open_failure->set(std::nullopt);
    std::string label = formats::layout_label(applied_->layout);
    std::string pair =
        fmt::format("{}-{}", applied_->voice.stereo_pair.left, applied_->voice.stereo_pair.right);
    diagnostics::diag_event("native_audio.stream_opened", diagnostics::Level::Info, "output stream opened",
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
                    applied_->rate, applied_->channels, label, pair, applied_->voice.surround ? "on" : "off",
                    applied_->voice.voice_width));
    nlohmann::ordered_json j;
    j["sample_rate"] = applied_->rate;
    j["state"] = "open";
    if (em_.stream_state) em_.stream_state(j);
}

void Owner::schedule_retry(OpenFailureClass k, const char* cause, Clock::time_point now, bool server_failed) {
    const auto& c = cfg_.owner;
    // Cleared first, so a branch that sets nothing means no timed retry.
    retry_deadline_.reset();
    if (server_failed) {
        // Stops at the maximum instead of wrapping to 0, which would make the index n - 1 below
        // run out of range. With three back-off steps, failures 1 to 3 use entries 0 to 2 and the
        // fourth uses the steady pace, or gets no deadline if none is configured. An empty list
        // goes to the steady pace at once.
        if (server_attempt_ < std::numeric_limits<std::uint32_t>::max()) ++server_attempt_;
        const std::size_t n = server_attempt_;
        if (n <= c.busy_backoff_ms.size())
            retry_deadline_ = now + std::chrono::milliseconds(c.busy_backoff_ms[n - 1]);
        else if (c.steady_retry_ms)
            retry_deadline_ = now + std::chrono::milliseconds(*c.steady_retry_ms);
        // Each kind of failure resets the other's counter, so both count unbroken runs only.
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
            // Compared as a string_view to match the characters; comparing the const char* values
            // would compare addresses.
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

}  // namespace velmo::native_audio
