// Commits of a loaded source: staging while a reopen is pending, superseded and cancelled requests,
// the table and channel plan sent to the callback, the analysis, and the fill worker that serves a
// streamed source.
#include "native_audio/engine/owner_parts.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

// At most one commit is staged. A newer one raises newest_ before the displaced one is answered,
// so if 4 was staged and 5 arrives, the answer to 4 already names 5 as newest.
void Owner::stage_commit(Staging& st, OwnerMsg& m) {
    if (superseded(m.a)) return answer_superseded(m);
    newest_ = m.a;
    if (st.commit) answer_superseded(*st.commit);
    st.commit = std::move(m);
}

// Ends an open attempt by answering everyone who waited on it. Without a stream, the waiters get
// false, the committed source gets a fault and the staged commit is refused; with one, the
// committed source gets its fill back first, then the waiters and the staged commit are served.
void Owner::settle(Staging st) {
    if (!stream_) {
        for (auto& r : st.live) r->answer(false);
        if (committed_) record_fault(committed_->gen, "stream_open_failed", failure_text_);
        if (st.commit) {
            // Checked before the missing stream is reported, so a cancelled or overtaken request
            // hears that it was superseded, not that the output failed.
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
    // If a staged commit follows, its own stop_fill ends the worker started here.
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

// A whole-file source has all its samples in memory and needs no worker, only a table derived by
// the reopen. A streamed one also needs that table's epoch, since the callback refuses segments
// carrying any other. Each shortfall is recorded as a fault against the committed generation.
void Owner::bring_fill_to_stream() {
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
    // Worked out from the header and the applied device rate only when no geometry is already
    // held.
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

// The mark only rises: with 9 cancelled, a late cancel of 6 leaves it at 9.
void Owner::raise_cancel_mark(std::uint64_t r) {
    if (r >= cancelled_) cancelled_ = r;
}

void Owner::answer_superseded(OwnerMsg& m) {
    CommitVerdict v;
    v.kind = CommitVerdict::Kind::Superseded;
    // The newest request the owner knows of, a cancelled one included.
    v.newest = std::max({newest_, cancelled_, m.a});
    v.cancelled = m.a <= cancelled_;
    if (m.commit_reply) m.commit_reply->answer(std::move(v));
}

// Everything that can fail while building the table comes before stop_fill, so a failed resample
// leaves the old source and its worker running. The steps after it replace the old source's state,
// then send the table, then start the new worker. Every path out answers the request if it carries
// a reply.
void Owner::commit(OwnerMsg& m) {
    const std::uint64_t r = m.a;
    auto reply = [&](CommitVerdict v) {
        if (m.commit_reply) m.commit_reply->answer(std::move(v));
    };
    if (superseded(r)) return answer_superseded(m);
    // Raised before the work below, so even a commit that then fails counts as the newest request.
    newest_ = r;
    if (!stream_ || !applied_) {
        CommitVerdict v;
        v.kind = CommitVerdict::Kind::NotLive;
        v.text = "no live output stream";
        return reply(v);
    }
    const std::uint32_t rate = applied_->rate;
    // Built at the applied rate, because apply_table refuses a table whose rate differs from the
    // device's.
    auto built = table_at(m.stream, m.decoded, rate);
    if (!built.ok()) {
        CommitVerdict v;
        v.kind = CommitVerdict::Kind::ResampleFailed;
        v.text = built.error();
        return reply(v);
    }
    // Epoch and geometry are copied out now; the table is moved into the message below and cannot
    // be read from built afterwards.
    const std::uint64_t epoch = built.value().table->epoch;
    const std::optional<StreamGeometry> geometry = built.value().geometry;
    const std::uint64_t channels = m.decoded ? m.decoded->channel_count() : m.stream->header.channels;
    EngineMsg msg;
    msg.kind = m.decoded ? EngineMsgKind::WholeFileTable : EngineMsgKind::StreamedTable;
    msg.gen = r;
    msg.epoch = epoch;
    msg.table = std::move(built.value().table);
    msg.plan = std::make_unique<EngineChannelPlan>(build_channel_plan(applied_->voice, applied_->layout,
                                                                      applied_->channels, m.layout,
                                                                      std::max<std::uint64_t>(channels, 1)));
    // The fault and stall cleared next belong to the old source, so its worker is told to stop
    // first.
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
        // This pointer shares ownership of the whole segment but points at its channels, so the
        // worker keeps the samples alive without copying them.
        auto st = spawn_analysis_worker(
            analysis, std::shared_ptr<const std::vector<std::vector<float>>>(samples, &samples->channels),
            samples->rate);
        if (!st.ok()) {
            util::console_line("[native-audio][analysis] " + st.error());
            // An analysis that cannot start is marked failed, but the commit carries on and the
            // source still plays.
            fail_analysis(*analysis, st.error());
        }
    } else {
        const auto& hd = m.stream->header;
        AnalysisEngineViews views{h_.delivery_phase, std::shared_ptr<const std::atomic<std::uint64_t>>(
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
            // Without an etag there is nothing to tell file versions apart, so the analysis is
            // made afresh and not cached.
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
        // A reload can bring back the same cached analysis, which must not be switched off just to
        // be switched on again. Only a different one is retired, under the slot's lock, so that
        // whoever takes the lock sees generation and analysis change together.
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
    // The table goes out before the fill worker starts, on the channel the worker also uses.
    // Segments that overtook it would be refused for a wrong generation or epoch.
    if (!send_engine_msg(*h_.engine_tx, std::move(msg))) {
        CommitVerdict v;
        v.kind = CommitVerdict::Kind::EngineGone;
        v.text = "the engine's message channel is closed";
        return reply(v);
    }
    // Without a geometry there is nothing to stream, and no worker is started.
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

// Needs a committed streamed source, as the header and fetchers are read from it unchecked. Any
// earlier worker is stopped first, so the owner holds one at most.
void Owner::start_fill(const char* purpose, std::uint64_t epoch, const StreamGeometry& g) {
    stop_fill();
    FillJob job;
    job.purpose = purpose;
    job.gen = committed_->gen;
    job.epoch = epoch;
    job.header = committed_->stream->header;
    job.geometry = g;
    // Shared so that the fetch function can be copied and each copy uses the same fetcher, which
    // lives as long as the last of them.
    auto fetcher = std::make_shared<RangeFetcher>(make_range_fetcher(committed_->stream->fetchers));
    job.fetch = [fetcher](std::uint64_t o, std::uint64_t l) { return range_fetch(*fetcher, o, l); };
    job.engine = h_.engine_tx;
    job.telemetry = h_.telemetry;
    auto tx = h_.owner_tx;
    std::uint64_t gen = job.gen;
    // The callbacks capture the channel and plain numbers, not the owner, and only send messages;
    // the owner's state is thus changed on its own thread. Generation and epoch show which worker
    // a report came from.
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
        util::console_line(
            fmt::format("[native-audio] {} fill spawn failed: {}", reopen ? "reopen" : "commit", w.error()));
        // The failure is kept as a fault of this generation and not returned, so a commit whose
        // worker could not start is still answered as committed.
        record_fault(
            gen, "fill_failed",
            (reopen ? "reopen fill worker could not start: " : "fill worker could not start: ") + w.error());
        return;
    }
    fill_ = w.value();
    // Set only once a worker exists, so it names the table that worker fills.
    fill_epoch_ = epoch;
}

void Owner::stop_fill() {
    if (fill_) {
        // The flag is set before the poke, so a worker woken by it finds the stop request. With no
        // worker the call does nothing, which lets callers use it unconditionally.
        fill_->stop->store(true);
        fill_->poke();
    }
    fill_.reset();
}

}  // namespace velmo::native_audio
