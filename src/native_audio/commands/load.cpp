// native_audio_load: engine start, audio id block check, sidecar port, liveness wait, the header
// window (streamed when it allows, whole file otherwise), the commit and its verdict.
#include <cstdio>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "formats/declared_rate.hpp"
#include "formats/decode.hpp"
#include "native_audio/commands/command_side.hpp"
#include "native_audio/io/resample.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

namespace {

// Handed to the error builders as their command argument, so the texts they build start with the
// command's name.
constexpr const char* kCmd = "native_audio_load";

// Outcome of the streaming route. The numbers are copied out of streamed->header for the page's
// answer, while streamed itself travels to the stream owner in the commit.
struct Prepared {
    StreamedSourceRef streamed;
    double duration_s = 0.0;
    std::uint32_t rate = 0;
    std::uint64_t channels = 0;
};
// Not an error for the page: the reason why the streaming route was given up. load_inner prints it
// and goes on with the whole-file route.
struct Fallback {
    std::string reason;
};
using PrepOutcome = std::variant<Prepared, Fallback, NativeLoadError>;

std::uint64_t whole_ms(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

// Sets up streamed playback from the header bytes alone, without fetching the samples. A header
// that arrives too late, lacks a usable rate or does not parse gives Fallback, so the whole file
// is tried next. A fetch error or too many channels gives NativeLoadError, which ends the load,
// since fetching the whole file is not attempted after it.
PrepOutcome prepare_stream(const std::string& url, const StreamClientRef& client, const LoadArgs& a) {
    auto first = fetch_header_window(url, client, a.file_id, 65536);
    if (std::holds_alternative<ReadTimedOut>(first))
        return Fallback{"native_audio_load: header fetch timed out"};
    if (auto* e = std::get_if<NativeLoadError>(&first)) return *e;
    if (auto* f = std::get_if<HeaderFallback>(&first)) return Fallback{f->reason};
    HeaderWindow window = std::get<HeaderWindow>(std::move(first));
    // The declared rate goes into both the header parse and the range fetchers, so without it the
    // streaming route cannot continue.
    auto rate = formats::parse_declared_rate(window.declared_rate_text);
    if (!rate)
        return Fallback{"native_audio_load: source sample rate unavailable (header: " +
                        optional_text_debug(window.declared_rate_text) + ")"};
    // A failed parse is retried once with a 1 MiB window, but only when more bytes can be had.
    // With a total of 3000000 and a 65536 byte body, 65536 < 1048576 holds and the refetch runs;
    // with a total of 40000 fully received, 40000 < 40000 fails and the first parse error stands.
    // Too many channels is final, as more bytes would not change it.
    auto parsed = formats::parse_wav_header(window.body, window.total, *rate);
    if (!parsed.ok() && !parsed.error().too_many_channels &&
        window.body.size() < std::min<std::uint64_t>(window.total, 1048576)) {
        auto second = fetch_header_window(url, client, a.file_id, 1048576);
        if (std::holds_alternative<ReadTimedOut>(second))
            return Fallback{"native_audio_load: header refetch timed out"};
        if (auto* e = std::get_if<NativeLoadError>(&second)) return *e;
        if (auto* f = std::get_if<HeaderFallback>(&second)) return Fallback{f->reason};
        // The second window replaces the first as a whole, so body, total and etag stay from one
        // response. The rate is still the one read from the first window.
        window = std::get<HeaderWindow>(std::move(second));
        parsed = formats::parse_wav_header(window.body, window.total, *rate);
    }
    if (!parsed.ok()) {
        // The parse error only flags the excess and carries no count here, so limit + 1 is passed:
        // the smallest count for which source_channel_limit_error gives an error.
        if (parsed.error().too_many_channels)
            if (auto e = source_channel_limit_error(kCmd, formats::kMaxSourceChannels + 1)) return *e;
        return Fallback{parsed.error().text};
    }
    formats::WavStreamHeader header = parsed.value();
    if (auto e = source_channel_limit_error(kCmd, header.channels)) return *e;
    // A layout refused with the response overrides whatever the header parse found, and must be
    // set before the header is copied into the streamed source.
    if (window.layout_refused) header.layout = formats::SourceLayout::refused();
    auto streamed = std::make_shared<StreamedSource>();
    streamed->etag = window.etag;
    streamed->file_id = a.file_id;
    streamed->total = window.total;
    streamed->header = header;
    // The fetchers take over the etag, the modification value and the total of the window the
    // header came from, so later range reads are tied to that same response.
    streamed->fetchers =
        RangeFetcherFactory{url, window.etag, window.last_modified, client, window.total, *rate};
    Prepared p;
    // Frames over rate, for example 441000 frames at 44100 give 10.0 s; a zero rate gives 0.0
    // instead of a division by zero.
    p.duration_s = header.rate ? static_cast<double>(header.frames) / header.rate : 0.0;
    p.rate = header.rate;
    p.channels = header.channels;
    p.streamed = streamed;
    return p;
}

// Pairs the once-per-engine record with the error for the page, so a load that finds the owner
// gone does both.
NativeLoadError engine_gone(EngineShared& e, const std::string& detail) {
    report_engine_gone(e, detail);
    return audio_engine_gone_error(kCmd, detail);
}

// Reads the unresponsive record and the device call word at the moment of the call, so the
// decision reflects the engine's state after the wait and not before it. With check false the
// error comes back unchanged.
NativeLoadError unresponsive_check(EngineShared& e, bool check, NativeLoadError error) {
    return engine_unresponsive_error(kCmd, check, std::move(error), e.handle.unresponsive_slot->get(),
                                     e.handle.device_call_word->load());
}

// Runs the load in order: engine, id check, port, liveness, source, commit, verdict. The first
// failure returns at once, so result may then be partly filled; gen and device_rate are set only
// by a Committed verdict, and the caller reads result only on success.
Result<nlohmann::ordered_json, NativeLoadError> load_inner(const LoadArgs& a, bool& streamed_out,
                                                           NativeLoadResult& result) {
    auto started = ensure_engine();
    if (!started.ok()) return err(command_error(NativeLoadErrorCode::LoadFailed, kCmd, started.error()));
    EngineShared& e = *started.value();
    if (auto refused = check_client_attached(a.request_id, kCmd)) return err(*refused);
    if (a.port == 0)
        return err(command_error(NativeLoadErrorCode::SourceFetchFailed, kCmd, "sidecar port not known yet"));
    // The same limit applies to the liveness wait and again to the commit verdict, so with 5000 ms
    // the two waits together can take 10 s, with the fetches in between not counted.
    const auto wait = verdict_wait(a.max_wait_ms);

    // Liveness.
    auto live = std::make_shared<Reply<bool>>();
    OwnerMsg await;
    await.tag = OwnerMsg::Tag::AwaitLive;
    await.live_reply = live;
    if (!e.handle.owner_tx->send(std::move(await))) return err(engine_gone(e, "sending on a closed channel"));
    bool timed_out = false;
    auto answer = live->wait_for(wait, timed_out);
    // Three cases end here: the wait ran out, the reply was closed without an answer, or the owner
    // answered false. Only the first can mean a hanging device call, so only it sets check.
    if (!answer || !*answer) {
        NativeLoadError le;
        bool check = false;
        if (timed_out) {
            le = command_error(NativeLoadErrorCode::StreamNotOpen, kCmd,
                               fmt::format("no output stream went live within {} ms", whole_ms(wait)));
            check = true;
        } else if (!answer) {
            le = audio_engine_gone_error(kCmd, "the owner channel is closed");
        } else {
            le = command_error(NativeLoadErrorCode::StreamNotOpen, kCmd,
                               "the output stream failed to open (settled verdict)");
        }
        // A recorded open failure goes first because it is the more exact cause: it changes the
        // code away from StreamNotOpen, and unresponsive_check then leaves the error alone.
        le = map_open_failure(std::move(le), e.handle.last_open_failure->get());
        le = unresponsive_check(e, check, std::move(le));
        if (le.code == NativeLoadErrorCode::AudioEngineGone) report_engine_gone(e, le.message);
        return err(le);
    }

    const std::string url = stream_url(a.port, a.file_id);
    auto client = make_stream_client(a.token);
    auto prep = prepare_stream(url, client, a);
    if (auto* fe = std::get_if<NativeLoadError>(&prep)) return err(*fe);

    OwnerMsg commit;
    commit.tag = OwnerMsg::Tag::Commit;
    commit.a = a.request_id;
    if (auto* f = std::get_if<Fallback>(&prep)) {
        util::console_line(
            fmt::format("[native-audio] streaming prep refused ({}); whole-file Monitoring load for file {}",
                        f->reason, a.file_id));
        // The whole-file route fetches from the start again; nothing of the header window is
        // reused. A timeout here is an error, as there is no further route to fall back to.
        auto whole = fetch_whole_stream(url, client, a.file_id);
        if (std::holds_alternative<ReadTimedOut>(whole))
            return err(command_error(NativeLoadErrorCode::SourceFetchFailed, kCmd, "stream fetch timed out"));
        if (auto* we = std::get_if<NativeLoadError>(&whole)) return err(*we);
        WholeStream ws = std::get<WholeStream>(std::move(whole));
        const auto rate = VELMO_TRY(whole_file_source_rate(ws.declared_rate_text));
        auto decoded = formats::decode_served_bytes(ws.body, rate, formats::DecodeAdmission::Monitoring);
        if (!decoded.ok())
            return err(NativeLoadError{NativeLoadErrorCode::LoadFailed,
                                       std::string(formats::decode_code_str(decoded.error().code)) + ": " +
                                           decoded.error().message});
        auto& d = decoded.value();
        if (auto ce = source_channel_limit_error(kCmd, d.channels.size())) return err(*ce);
        // Has to be read while ws.body still holds the file bytes, which are released just below.
        formats::SourceLayout layout = ws.layout_refused
                                           ? formats::SourceLayout::refused()
                                           : formats::layout_from_file_bytes(ws.body, d.channels.size());
        // Swapping with an empty temporary frees the memory now, where clear() would keep the
        // capacity through resampling and the commit wait.
        Bytes().swap(ws.body);  // decoded: the served bytes are no longer needed
        auto src = std::make_shared<DecodedSource>();
        std::uint32_t out_rate = e.handle.device_rate->load();
        // A second segment is made only when the device rate is non-zero and differs, for example
        // 44100 decoded for a 48000 device. A failed resample does not end the load at this point:
        // the source is committed with its decoded samples alone.
        if (out_rate != 0 && out_rate != d.sample_rate) {
            auto r = resample_channels(d.channels, d.sample_rate, out_rate);
            if (r.ok()) {
                auto seg = std::make_shared<Segment>();
                seg->rate = out_rate;
                seg->channels = std::move(r.value());
                src->resampled = std::move(seg);
            }
        }
        // Frame and channel counts must be taken before d.channels is moved into the samples
        // segment below, after which they could no longer be read from it.
        const std::uint64_t frames = d.channels.empty() ? 0 : d.channels[0].size();
        result.duration_s = d.sample_rate ? static_cast<double>(frames) / d.sample_rate : 0.0;
        result.source_channels = d.channels.size();
        result.source_rate = rate;
        result.source_layout = formats::layout_report(layout);
        auto samples = std::make_shared<Segment>();
        samples->rate = d.sample_rate;
        samples->channels = std::move(d.channels);
        src->samples = std::move(samples);
        commit.decoded = src;
        commit.layout = layout;
        streamed_out = false;
    } else {
        auto& p = std::get<Prepared>(prep);
        result.duration_s = p.duration_s;
        result.source_channels = p.channels;
        result.source_rate = p.rate;
        result.source_layout = formats::layout_report(p.streamed->header.layout);
        commit.stream = p.streamed;
        commit.layout = p.streamed->header.layout;
        streamed_out = true;
    }
    auto verdict = std::make_shared<Reply<CommitVerdict>>();
    commit.commit_reply = verdict;
    if (!e.handle.owner_tx->send(std::move(commit)))
        return err(engine_gone(e, "sending on a closed channel"));
    bool vt = false;
    auto v = verdict->wait_for(wait, vt);
    if (!v)
        return err(
            unresponsive_check(e, true,
                               command_error(NativeLoadErrorCode::StreamNotOpen, kCmd,
                                             fmt::format("no commit verdict within {} ms", whole_ms(wait)))));
    // The fetch or decode can take long, so the owner decides at commit time whether this request
    // still counts: it may meanwhile have been superseded, or the output stream may no longer be
    // live.
    switch (v->kind) {
        case CommitVerdict::Kind::Committed: {
            result.gen = v->gen;
            result.device_rate = v->device_rate;
            result.streamed = streamed_out;
            // Built through to_json_text so that member order and the null for a non-finite
            // duration come from one place; ordered_json keeps that order when parsing it back.
            return nlohmann::ordered_json::parse(result.to_json_text());
        }
        case CommitVerdict::Kind::Superseded:
            return err(superseded_error(kCmd, a.request_id, v->newest, v->cancelled));
        case CommitVerdict::Kind::ResampleFailed:
            return err(command_error(NativeLoadErrorCode::LoadFailed, kCmd, "resample failed: " + v->text));
        case CommitVerdict::Kind::EngineGone:
            return err(engine_gone(e, "engine gone at commit"));
        case CommitVerdict::Kind::NotLive:
            return err(map_open_failure(command_error(NativeLoadErrorCode::StreamNotOpen, kCmd,
                                                      "no live output stream at commit time"),
                                        e.handle.last_open_failure->get()));
    }
    return err(command_error(NativeLoadErrorCode::LoadFailed, kCmd, "no verdict"));
}

}  // namespace

// Wraps load_inner so that its many return paths share one place for logging, diagnostics and the
// engine-gone event. The result is returned unchanged either way.
Result<nlohmann::ordered_json, NativeLoadError> native_audio_load(const LoadArgs& a) {
    bool streamed = false;
    NativeLoadResult result;
    auto r = load_inner(a, streamed, result);
    if (r.ok()) {
        util::console_line(
            fmt::format("[native-audio] gen {}: {} load committed file_id={} request_id={} rate={} "
                        "channels={} duration_s={:.3f}",
                        result.gen, streamed ? "streaming" : "whole-file", a.file_id, a.request_id,
                        result.source_rate, result.source_channels, result.duration_s));
        return r;
    }
    const auto& e = r.error();
    // Sent for each load that ends with this code, unlike report_engine_gone, which records only
    // once per engine.
    if (e.code == NativeLoadErrorCode::AudioEngineGone) emit_app_event("native-audio-engine-gone", true);
    util::console_line(fmt::format("[native-audio] load REFUSED file_id={} request_id={} code={} message={}",
                                   a.file_id, a.request_id, native_load_error_code_name(e.code), e.message));
    diagnostics::diag_event(
        "native_audio.load_refused", diagnostics::Level::Warn,
        "native load refused - no fallback engine since VELMO-201 stage 6 S7: only stream_not_open "
        "is retried, so any other code here means this FILE did not play",
        {{"file_id", a.file_id},
         {"request_id", a.request_id},
         {"code", native_load_error_code_name(e.code)},
         {"message", e.message}});
    return r;
}

}  // namespace velmo::native_audio
