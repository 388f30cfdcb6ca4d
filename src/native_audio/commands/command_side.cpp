/*
 * Carries out the page's native audio commands against one engine per process, which is started by
 * the first command that needs it. Commands that act on a load go through ensure_engine, while the
 * polls and nudges that make sense only with an engine use running_engine and answer null or false
 * without one. Work reaches the engine as messages on two channels, and its condition is read back
 * from slots in its handle. Two locks guard the shared state: cell_lock for the engine and
 * env_lock for the application's environment. Where both are needed, cell_lock is taken first.
 */
#include "native_audio/commands/command_side.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "util/console.hpp"

namespace velmo::native_audio {

namespace {

std::mutex& cell_lock() {
    static std::mutex m;
    return m;
}
// Empty until an engine has started. Callers get their own reference, so a reset does not pull the
// record from under a command in progress.
EngineSharedRef& cell() {
    static EngineSharedRef e;
    return e;
}
// The environment is handed in at every setup, while an engine started for an earlier application
// may still be emitting from its own threads: readers hold the lock shared, a hand-over exclusively.
std::shared_mutex& env_lock() {
    static std::shared_mutex m;
    return m;
}
CommandEnv& env() {
    static CommandEnv e;
    return e;
}
// Lives outside the engine so that a choice made before the first start is kept and handed to
// start_engine.
std::atomic<bool>& surround_preference() {
    static std::atomic<bool> v{true};
    return v;
}

const char* kOwnerGone = "owner gone: sending on a closed channel";

bool emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Stays locked while the sink runs, which is what lets release_event_sink wait for it. A sink
    // must therefore not replace or release the environment from inside emit, as it would wait for
    // itself.
    std::shared_lock g(env_lock());
    return env().events && env().events->emit(event, payload);
}

bool send_owner(EngineShared& e, OwnerMsg m) { return e.handle.owner_tx->send(std::move(m)); }

}  // namespace

void report_engine_gone(EngineShared& e, const std::string& detail) {
    // The exchange lets the first caller through and turns later ones away, so the loss is logged
    // once. The flag stays set for native_audio_engine_gone to read.
    if (e.engine_gone_reported.exchange(true)) return;
    diagnostics::diag_event("native_audio.engine_gone", diagnostics::Level::Error,
                            "the stream owner thread is gone; native audio cannot recover in this process",
                            {{"detail", diagnostics::redact_text(detail)}});
}

bool emit_app_event(std::string_view event, const nlohmann::ordered_json& payload) {
    return emit(event, payload);
}

// The emitters look the environment up at each event, so a new sink takes effect at once even for
// a running engine. The output host and engine config are read at engine start and do not reach
// one already running.
void set_command_env(CommandEnv e) {
    std::unique_lock g(env_lock());
    env() = std::move(e);
}

// The exclusive lock waits for emits in progress, so after this returns none of them still uses
// the sink. The comparison keeps an application that is shutting down from clearing the sink of
// one set up after it.
void release_event_sink(const util::EventSink* events) {
    std::unique_lock g(env_lock());
    if (env().events == events) env().events = nullptr;
}

Result<EngineSharedRef> ensure_engine() {
    // Held through the whole start, so two first commands cannot start two engines. A failed start
    // leaves the cell empty and the next command tries again.
    std::lock_guard<std::mutex> g(cell_lock());
    if (cell()) return cell();
    EngineEmitters em;
    // Events reach the page with their members in the order they were made ("kind" first).
    em.engine_event = [](const EngineEvent& ev) {
        emit("native-audio-event", nlohmann::ordered_json::parse(serialize_engine_event(ev)));
    };
    em.stream_state = [](const nlohmann::ordered_json& j) { emit("native-audio-stream", j); };
    em.analysis = [](const AnalysisStatus& s) { emit("native-audio-analysis", to_json(s)); };
    std::function<platform::audio::OutputHostPtr()> output_host;
    EngineConfig config;
    {
        // Copied out so that the lock is free again before the host is made and the engine
        // started; a slow start then does not hold up a change of environment.
        std::shared_lock e(env_lock());
        output_host = env().output_host;
        config = env().engine_config;
    }
    auto host = output_host ? output_host() : nullptr;
    if (!host) return err(std::string("no audio output layer is available in this build"));
    auto started = VELMO_TRY(start_engine(std::move(em), host, surround_preference().load(), config));
    auto shared = std::make_shared<EngineShared>();
    shared->handle = std::move(started);
    cell() = shared;
    return shared;
}

EngineSharedRef running_engine() {
    std::lock_guard<std::mutex> g(cell_lock());
    return cell();
}

// Stops the engine before dropping the cell's reference; the next ensure_engine starts a fresh
// one.
void reset_engine_for_tests() {
    std::lock_guard<std::mutex> g(cell_lock());
    if (cell()) stop_engine(cell()->handle);
    cell().reset();
}

std::optional<NativeLoadError> check_client_attached(std::uint64_t value, std::string_view command) {
    // The upper 32 bits name the block an id was drawn from. For 0x0000000200000005 that is block
    // 2, accepted once at least 2 blocks have been issued. A small id such as 7 has block 0 and is
    // refused, and without a blocks_issued function every id is.
    std::uint64_t block = value >> 32;
    std::uint64_t issued = 0;
    {
        std::shared_lock e(env_lock());
        if (env().blocks_issued) issued = env().blocks_issued();
    }
    if (block == 0 || block > issued) return audio_client_unattached_error(command, value);
    return std::nullopt;
}

Answer native_audio_cmd(const Result<NativeCmd>& parsed) {
    auto e = VELMO_TRY(ensure_engine());
    // Looked at after the engine is up, so a failed start is reported ahead of a malformed
    // command.
    if (!parsed.ok()) return err(parsed.error());
    const NativeCmd& cmd = parsed.value();
    if (auto refused = check_client_attached(cmd.seq, "native_audio_cmd")) return err(refused->to_text());
    if (cmd.kind == NativeCmdKind::Stop)
        util::console_line(fmt::format("[native-audio] client STOP tag={} seq={} gen={}",
                                       cmd.tag.empty() ? "<none: STALE BUNDLE>" : cmd.tag, cmd.seq, cmd.gen));
    EngineMsg m;
    switch (cmd.kind) {
        case NativeCmdKind::Play:
            m.kind = EngineMsgKind::Play;
            break;
        case NativeCmdKind::PlayPause:
            m.kind = EngineMsgKind::PlayPause;
            break;
        case NativeCmdKind::Seek:
            m.kind = EngineMsgKind::Seek;
            break;
        case NativeCmdKind::Stop:
            m.kind = EngineMsgKind::Stop;
            break;
        case NativeCmdKind::Sync:
            m.kind = EngineMsgKind::Sync;
            break;
    }
    m.params = sanitize_params(cmd.params);
    m.seq = cmd.seq;
    m.gen = cmd.gen;
    m.pos_s = cmd.pos_s;
    if (!send_engine_msg(*e->handle.engine_tx, std::move(m))) {
        // The log entry is written once, but the event and the error text go out for each command
        // that fails this way.
        report_engine_gone(*e, "sending on a closed channel");
        emit("native-audio-engine-gone", true);
        return err(std::string(
            "native_audio_cmd: Velmo's audio engine has stopped and cannot be restarted from here. "
            "Restart Velmo to play audio again. [action=restart_velmo] (sending on a closed channel)"));
    }
    // Null means the message was sent; nothing here waits for the engine to act on it.
    return nlohmann::ordered_json(nullptr);
}

namespace {

std::size_t skip_ws(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// End (one past) of the string starting at t[i] == '"', or npos.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        // Skips the escaped character, so an escaped quote does not end the string: for "a\"b"
        // starting at 0 the closing quote is at 5 and the result is 6.
        if (t[i] == '\\') {
            ++i;
            continue;
        }
        if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// End (one past) of the value starting at t[i], or npos.
std::size_t value_end(std::string_view t, std::size_t i) {
    // Finds where a value ends without judging whether it is valid JSON; that is left to the
    // parser that gets the text.
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"') return string_end(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            // Strings are jumped over whole, so a bracket inside one does not change the depth.
            if (c == '"') {
                i = string_end(t, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return std::string_view::npos;
    }
    // A number, true, false or null has no closing mark and runs up to the next separator, bracket
    // or whitespace.
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
           t[i] != '\t' && t[i] != '\r')
        ++i;
    return i;
}

}  // namespace

// Walks the members of the top-level object and answers the wanted value as a view into `t`, which
// must outlive it. In {"cmd":{"a":1}} the key ends at 6 and the value spans 7 to 14, giving
// {"a":1}. A missing key and text that cannot be walked both give nullopt. A repeated key yields
// its last value.
std::optional<std::string_view> raw_member_text(std::string_view t, std::string_view key) {
    std::size_t i = skip_ws(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    std::optional<std::string_view> found;
    i = skip_ws(t, i + 1);
    if (i < t.size() && t[i] == '}') return std::nullopt;
    while (i < t.size()) {
        if (t[i] != '"') return std::nullopt;
        std::size_t ke = string_end(t, i);
        if (ke == std::string_view::npos) return std::nullopt;
        // Parsed so that a key written with escapes still matches. A key that does not parse is
        // not a string and is passed over.
        auto k = nlohmann::json::parse(t.substr(i, ke - i), nullptr, false);
        i = skip_ws(t, ke);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = skip_ws(t, i + 1);
        std::size_t ve = value_end(t, i);
        if (ve == std::string_view::npos) return std::nullopt;
        if (k.is_string() && k.get<std::string>() == key) found = t.substr(i, ve - i);
        i = skip_ws(t, ve);
        if (i < t.size() && t[i] == ',') {
            i = skip_ws(t, i + 1);
            continue;
        }
        // The value is handed out only once the object's closing brace has been reached, so a
        // cut-off object gives nothing.
        if (i < t.size() && t[i] == '}') return found;
        return std::nullopt;
    }
    return std::nullopt;
}

Result<NativeCmd> native_cmd_from_args(std::string_view raw_args, const nlohmann::json& args) {
    // The raw text still has the member order, repeated keys and number spelling that a parsed
    // tree drops. The parsed arguments serve when the member cannot be found in it.
    if (auto raw = raw_member_text(raw_args, "cmd")) return parse_native_cmd_text(*raw);
    auto it = args.find("cmd");
    if (it == args.end())
        return err(std::string("invalid args `cmd` for command `native_audio_cmd`: missing"));
    return parse_native_cmd(*it);
}

Answer native_audio_cancel_load(std::uint64_t request_id) {
    auto e = VELMO_TRY(ensure_engine());
    if (auto refused = check_client_attached(request_id, "native_audio_cancel_load"))
        return err(refused->to_text());
    OwnerMsg m;
    m.tag = OwnerMsg::Tag::CancelLoad;
    m.a = request_id;
    if (!send_owner(*e, std::move(m))) return err(std::string(kOwnerGone));
    return nlohmann::ordered_json(nullptr);
}

Answer native_audio_clock_now() {
    auto e = VELMO_TRY(ensure_engine());
    auto d = std::chrono::steady_clock::now() - e->handle.clock_origin;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // The count is clamped before the cast, since a negative one would become a huge unsigned
    // number.
    return nlohmann::ordered_json(static_cast<std::uint64_t>(us < 0 ? 0 : us));
}

Result<std::vector<std::uint8_t>> native_audio_analysis(std::uint64_t gen, std::uint64_t since_revision) {
    auto e = VELMO_TRY(ensure_engine());
    AnalysisRef a;
    std::uint64_t slot_gen = 0;
    {
        auto& slot = *e->handle.analysis_slot;
        // Analysis and generation are copied together so that they belong to each other; the
        // encoding then runs without holding up the slot.
        std::lock_guard<std::mutex> g(slot.m);
        a = slot.analysis;
        slot_gen = slot.gen;
    }
    if (a && slot_gen == gen) {
        auto full = encode_analysis_buffer(*a, gen, since_revision);
        // No full buffer means there is nothing to send beyond `since_revision`, and the short
        // unchanged form is answered.
        if (full) return std::move(*full);
        return encode_unchanged_analysis(gen, since_revision, *a);
    }
    return no_analysis_buffer();
}

Answer native_audio_fault_state(std::uint64_t gen) {
    auto e = VELMO_TRY(ensure_engine());
    auto f = e->handle.fault_slot->get();
    // A fault left by another generation is not this caller's: asking for 8 while the slot holds 7
    // gives null.
    if (!f || f->gen != gen) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json j;
    j["gen"] = f->gen;
    j["code"] = f->code;
    j["detail"] = f->detail;
    return j;
}

Answer native_audio_stall_state(std::uint64_t gen) {
    auto e = VELMO_TRY(ensure_engine());
    auto s = e->handle.stall_slot->get();
    if (!s || s->gen != gen) return nlohmann::ordered_json(nullptr);
    // Measured at the time of the question, so repeated polls of one stall see the time grow.
    auto d = std::chrono::steady_clock::now() - s->since;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    nlohmann::ordered_json j;
    j["gen"] = s->gen;
    j["elapsed_ms"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    j["streak"] = s->streak;
    j["segment"] = s->segment;
    j["error"] = s->error;
    return j;
}

Answer native_audio_delivery_state() {
    // Does not start an engine just to be asked; no engine and no record both give null.
    auto e = running_engine();
    if (!e) return nlohmann::ordered_json(nullptr);
    auto d = e->handle.delivery_slot->get();
    if (!d) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json j;
    j["divergence"] = d->divergence;
    j["device_gen"] = d->device_gen;
    j["source_gen"] = d->source_gen;
    j["elapsed_ms"] = d->elapsed_ms;
    return j;
}

Answer native_audio_table_refusal_state() {
    auto e = running_engine();
    if (!e) return nlohmann::ordered_json(nullptr);
    auto r = e->handle.table_refusal_slot->get();
    if (!r) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json j;
    j["gen"] = r->gen;
    j["epoch"] = r->epoch;
    j["reason"] = r->reason;
    return j;
}

Answer native_audio_engine_unresponsive_state() {
    auto e = running_engine();
    if (!e) return nlohmann::ordered_json(nullptr);
    auto r = e->handle.unresponsive_slot->get();
    if (!r) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json j;
    j["call"] = r->call;
    j["stage"] = device_call_stage_name(r->stage);
    j["elapsed_ms"] = r->elapsed_ms;
    return j;
}

Answer native_audio_engine_gone() {
    auto e = running_engine();
    return nlohmann::ordered_json(e ? e->engine_gone_reported.load() : false);
}

Answer native_audio_device_changed() {
    if (auto e = running_engine()) {
        OwnerMsg m;
        m.tag = OwnerMsg::Tag::DeviceChanged;
        // The result of the send is not passed on, so the answer is null even when the owner is
        // gone; native_audio_fill_poke reports that case.
        send_owner(*e, std::move(m));
    }
    return nlohmann::ordered_json(nullptr);
}

Answer native_audio_fill_poke() {
    if (auto e = running_engine()) {
        OwnerMsg m;
        m.tag = OwnerMsg::Tag::FillPoke;
        if (!send_owner(*e, std::move(m))) return err(std::string(kOwnerGone));
    }
    return nlohmann::ordered_json(nullptr);
}

Answer native_audio_force_reopen() {
    auto e = running_engine();
    if (!e) return nlohmann::ordered_json(false);
    // Both generations in the message come from the recorded delivery state, so without a record
    // there is nothing to reopen and the answer is false. It is also false when the owner no
    // longer takes messages.
    auto d = e->handle.delivery_slot->get();
    if (!d) return nlohmann::ordered_json(false);
    OwnerMsg m;
    m.tag = OwnerMsg::Tag::ForceReopen;
    m.a = d->device_gen;
    m.b = d->source_gen;
    return nlohmann::ordered_json(send_owner(*e, std::move(m)));
}

Answer native_audio_surround_pref(bool enabled) {
    const char* note;
    {
        // Covers both the store and the look at the cell. As ensure_engine holds the same lock
        // while starting, a new engine either reads this value at start or is in the cell to get
        // the message; a change cannot fall between the two.
        std::lock_guard<std::mutex> g(cell_lock());
        surround_preference().store(enabled);
        if (cell()) {
            OwnerMsg m;
            m.tag = OwnerMsg::Tag::SurroundPref;
            m.flag = enabled;
            cell()->handle.owner_tx->send(std::move(m));
            note = "forwarded to the owner";
        } else {
            note = "runtime not started";
        }
    }
    util::console_line(
        fmt::format("[native-audio] surround preference recorded: {} ({})", enabled ? "on" : "off", note));
    return nlohmann::ordered_json(nullptr);
}

std::chrono::milliseconds verdict_wait(std::optional<std::uint64_t> max_wait_ms) {
    if (!max_wait_ms) return std::chrono::milliseconds(5000);
    // Keeps the wait between 1 and 5000 ms: 0 becomes 1, 250 stays and 60000 becomes 5000.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(*max_wait_ms, 1, 5000));
}

}  // namespace velmo::native_audio
