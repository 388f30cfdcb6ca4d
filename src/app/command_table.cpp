// The command table: every back-end command the page can call, by its exact name, with its mode.
//
// Rows are grouped by the subsystem that owns the body; each group is added by its own function
// below, and the subsystem's library is linked in src/app/CMakeLists.txt.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/audio_ids.hpp"
#include "app/commands.hpp"
#include "app/dispatch.hpp"
#include "app/lifecycle.hpp"
#include "app/recovery.hpp"
#include "app/startup_fault.hpp"
#include "diagnostics/failed.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/intake.hpp"
#include "diagnostics/support_bundle.hpp"
#include "models/commands.hpp"
#include "models/state.hpp"
#include "native_audio/commands/command_side.hpp"
#include "native_audio/core/commands.hpp"
#include "native_audio/output/holders.hpp"
#include "native_export/command.hpp"
#include "native_export/transfer.hpp"
#include "platform/audio/pulse/pulse_output.hpp"
#include "platform/audio/select.hpp"
#include "platform/os/os.hpp"
#include "platform/process/process.hpp"
#include "sidecar/child_watch.hpp"
#include "sidecar/client.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/state.hpp"
#include "update/lane.hpp"
#include "update/prepare.hpp"

namespace velmo::app {

namespace {

// --- application shell ---------------------------------------------------------------------------
void add_shell_commands(std::vector<Command>& t) {
    // A row is the exact name the page calls, the mode and the body. Bodies read arguments by the
    // page's own key spelling, so renaming a key here breaks the callers.
    t.push_back(
        {"greet", Mode::in_place, [](Call& c) { return reply_json(greet(c.arg<std::string>("name"))); }});
    t.push_back({"get_exe_path", Mode::in_place, [](Call&) { return reply_result(get_exe_path()); }});
    // Null tells the page that no fault is recorded. The slot is the one handed to the start fault
    // sink in get_sidecar_endpoint.
    t.push_back({"get_startup_fault", Mode::in_place, [](Call& c) {
                     auto fault = current_startup_fault(*c.state<StartupFaultSlot>());
                     return fault ? reply_json(to_ordered_json(*fault)) : reply_null();
                 }});
    // The page gets the shifted base, not the block number: block 1 is 4,294,967,296 and block 2
    // is 8,589,934,592. A failed Result means the page has no id range to use.
    t.push_back({"native_audio_client_id_base", Mode::in_place,
                 [](Call&) { return reply_result(native_audio_client_id_base()); }});
    t.push_back(
        {"native_audio_enabled", Mode::in_place, [](Call&) { return reply_json(native_audio_enabled()); }});
    // Answers null without asking an audio host, so a caller has to cope with having no figure.
    // The latency row below does the same.
    t.push_back({"get_output_sample_rate", Mode::in_place, [](Call&) { return reply_null(); }});
    t.push_back({"get_output_latency", Mode::in_place, [](Call&) { return reply_null(); }});
    // Both arguments are read before persist runs, so a payload or gen that does not decode ends
    // the call before this row changes any recovery state.
    t.push_back({"persist_recovery_snapshot", Mode::in_place, [](Call& c) {
                     auto recovery = c.state<RecoveryState>();
                     auto payload = c.arg<std::string>("payload");
                     auto gen = c.arg<std::uint64_t>("gen");
                     return reply_json(recovery->persist(payload, gen));
                 }});
    // Null stands for no snapshot at all, which the page can tell apart from a snapshot whose text
    // is empty.
    t.push_back({"peek_recovery_file_snapshot", Mode::in_place, [](Call& c) {
                     auto text = c.state<RecoveryState>()->peek();
                     return text ? reply_json(*text) : reply_null();
                 }});
    // Takes a gen like the persist row, and replies with whatever discard answers, so the page
    // learns the outcome from the value and not from an error.
    t.push_back({"discard_recovery_file_snapshot", Mode::in_place, [](Call& c) {
                     auto recovery = c.state<RecoveryState>();
                     auto gen = c.arg<std::uint64_t>("gen");
                     return reply_json(recovery->discard(gen));
                 }});
}

// --- diagnostics ---------------------------------------------------------------------------------
void add_diagnostics_commands(std::vector<Command>& t) {
    t.push_back({"diag_ingest", Mode::in_place, [](Call& c) {
                     // One record that does not decode refuses the whole batch as an argument error.
                     auto ingested = diagnostics::diag_ingest(c.arg<Json>("records"));
                     // diag_ingest reports failure by value, so it is turned into a CallError
                     // here. The page then sees the wording of an argument error that names the
                     // key "records".
                     if (!ingested.ok())
                         throw CallError{"invalid arguments for command diag_ingest: key records: " +
                                         ingested.error()};
                     return reply_null();
                 }});
    // The version and package name come from the application context, so the page sends no
    // arguments and cannot report a version other than the running one.
    t.push_back({"diag_launch_context", Mode::in_place, [](Call& c) {
                     const auto& package = c.app().context().package;
                     auto context = diagnostics::diag_launch_context(package.version.text(), package.name);
                     return reply_json(Json(diagnostics::to_json(context)));
                 }});
    // The page chooses only the destination and whether names are included. The rest of the
    // request is filled in here, so the page does not have to send the sidecar's port, token or
    // data folder.
    t.push_back({"diag_export_bundle", Mode::in_place, [](Call& c) {
                     auto dest = c.arg<std::string>("dest");
                     auto include_names = c.arg<bool>("includeNames");
                     auto state = c.state<sidecar::SidecarState>();
                     const auto& package = c.app().context().package;
                     diagnostics::ExportRequest request;
                     request.dest = dest;
                     request.app_version = package.version.text();
                     request.variant = diagnostics::build_variant(package.name);
                     // The data folder and port are read from the sidecar state at the time of the
                     // call, so the bundle describes the sidecar as it is now and not as it was at
                     // startup.
                     request.data_dir = state->data_folder();
                     request.sidecar_port = state->port();
                     request.sidecar_token = sidecar::sidecar_token();
                     request.include_names = include_names;
                     request.os_version = platform::os::os_version_text();
                     return reply_result(diagnostics::diag_export_bundle(request));
                 }});
}

// --- sidecar supervisor --------------------------------------------------------------------------
void add_sidecar_commands(std::vector<Command>& t) {
    // The fault sink is built on the emitter and on the slot that get_startup_fault reads. Passing
    // a different slot would leave that command unaware of faults recorded during this call.
    t.push_back({"get_sidecar_endpoint", Mode::blocking, [](Call& c) {
                     auto endpoint = sidecar::get_sidecar_endpoint(
                         *c.state<sidecar::SidecarState>(),
                         sidecar_start_fault_sink(c.emitter(), *c.state<StartupFaultSlot>()));
                     if (!endpoint.ok()) return reply_error(Json(endpoint.error()));
                     return reply_json(Json(sidecar::to_json(endpoint.value())));
                 }});
}

// --- native audio source, signal path and engine -------------------------------------------------
Reply reply_answer(const native_audio::Answer& a) {
    // Shared ending of the rows that return an Answer: a failure goes back as a plain JSON string
    // in an error reply, a success as its JSON value unchanged. The test comes first because an
    // Answer in error has no value to read.
    if (!a.ok()) return reply_error(Json(a.error()));
    return reply_json(a.value());
}

void add_native_audio_commands(std::vector<Command>& t) {
    namespace na = native_audio;
    // fileId is signed and requestId unsigned, and both are required. maxWaitMs may be left out,
    // and then the body receives an empty optional and not a zero, which would be a real limit.
    t.push_back({"native_audio_load", Mode::blocking, [](Call& c) {
                     na::LoadArgs a;
                     a.file_id = c.arg<std::int64_t>("fileId");
                     a.request_id = c.arg<std::uint64_t>("requestId");
                     a.max_wait_ms = c.opt_arg<std::uint64_t>("maxWaitMs");
                     auto state = c.state<sidecar::SidecarState>();
                     // The port and token are looked up for each load and not kept in the table,
                     // so a load uses the port that the state holds at that moment.
                     a.port = state->port();
                     a.token = sidecar::sidecar_token();
                     auto r = na::native_audio_load(a);
                     // This error has its own JSON form. It is written out and parsed again to get
                     // the Json type that replies take, so the page receives structured data and
                     // not a quoted string of JSON.
                     if (!r.ok()) return reply_error(Json::parse(r.error().to_json().dump()));
                     return reply_json(r.value());
                 }});
    // Uses the same requestId key as native_audio_load, which is how the page names the load it
    // wants to cancel.
    t.push_back({"native_audio_cancel_load", Mode::in_place, [](Call& c) {
                     return reply_answer(na::native_audio_cancel_load(c.arg<std::uint64_t>("requestId")));
                 }});
    t.push_back({"native_audio_cmd", Mode::in_place, [](Call& c) {
                     c.arg<Json>("cmd");  // a missing "cmd" is the dispatcher's argument error
                     // The value read above is dropped. The command is built from the whole
                     // argument set, given both as raw text and as parsed JSON, so both must come
                     // from the same call.
                     return reply_answer(
                         na::native_audio_cmd(na::native_cmd_from_args(c.raw_args(), c.args())));
                 }});
    // The success reply is raw bytes and not JSON, so the page must read it as a binary body. A
    // failure is still a JSON string, and the two need different handling on the page.
    t.push_back({"native_audio_analysis", Mode::in_place, [](Call& c) {
                     auto r = na::native_audio_analysis(c.arg<std::uint64_t>("gen"),
                                                        c.arg<std::uint64_t>("sinceRevision"));
                     if (!r.ok()) return reply_error(Json(r.error()));
                     return reply_bytes(platform::host::Bytes(r.value().begin(), r.value().end()));
                 }});
    t.push_back({"native_audio_clock_now", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_clock_now()); }});
    t.push_back({"native_audio_fill_poke", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_fill_poke()); }});
    // State queries that take a gen leave it to the engine side to compare it with its own;
    // nothing is filtered in this table.
    t.push_back({"native_audio_fault_state", Mode::in_place, [](Call& c) {
                     return reply_answer(na::native_audio_fault_state(c.arg<std::uint64_t>("gen")));
                 }});
    t.push_back({"native_audio_stall_state", Mode::in_place, [](Call& c) {
                     return reply_answer(na::native_audio_stall_state(c.arg<std::uint64_t>("gen")));
                 }});
    t.push_back({"native_audio_engine_gone", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_engine_gone()); }});
    t.push_back({"native_audio_device_changed", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_device_changed()); }});
    // enabled must be a JSON boolean and has no default, so leaving it out is an argument error
    // and does not mean false.
    t.push_back({"native_audio_surround_pref", Mode::in_place, [](Call& c) {
                     return reply_answer(na::native_audio_surround_pref(c.arg<bool>("enabled")));
                 }});
    t.push_back({"native_audio_delivery_state", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_delivery_state()); }});
    t.push_back({"native_audio_table_refusal_state", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_table_refusal_state()); }});
    t.push_back({"native_audio_engine_unresponsive_state", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_engine_unresponsive_state()); }});
    t.push_back({"native_audio_force_reopen", Mode::in_place,
                 [](Call&) { return reply_answer(na::native_audio_force_reopen()); }});
}

// --- native audio output ---------------------------------------------------------------------------
void add_audio_output_commands(std::vector<Command>& t) {
    // The host is fetched for each call and nothing is cached between calls, so the list reflects
    // the moment of asking. This process's own id is passed along with the query.
    t.push_back({"native_audio_output_holders", Mode::in_place, [](Call&) {
                     auto host = platform::audio::default_output_host();
                     auto own = static_cast<std::uint32_t>(platform::process::current_process_id());
                     return reply_json(native_audio::holders_json(native_audio::output_holders(*host, own)));
                 }});
    t.push_back({"open_sound_settings", Mode::in_place, [](Call&) {
                     auto opened = platform::audio::pulse::open_sound_settings();
                     // The prefix tells the page which action failed, since the platform error may
                     // not name it. Success carries no value and is answered with null.
                     if (!opened.ok()) return reply_error(Json("open sound settings: " + opened.error()));
                     return reply_null();
                 }});
}

// --- region export and file transfer -------------------------------------------------------------
void add_export_commands(std::vector<Command>& t) {
    // The arguments are copied one by one into RegionExportArgs before any rendering starts, so a
    // missing key ends the call with no work begun. Times, rate and pitch are handed on as the
    // page sent them.
    t.push_back({"render_region_wav_native", Mode::exporting, [](Call& c) {
                     auto state = c.state<sidecar::SidecarState>();
                     native_export::RegionExportArgs a;
                     a.file_id = c.arg<std::int64_t>("fileId");
                     a.region.start_ms = c.arg<double>("startMs");
                     a.region.end_ms = c.arg<double>("endMs");
                     a.region.rate = c.arg<double>("rate");
                     a.region.preserve_pitch = c.arg<bool>("preservePitch");
                     a.region.pitch_semitones = c.arg<double>("pitchSemitones");
                     a.name = c.arg<std::string>("name");
                     a.key = c.arg<std::string>("key");
                     // Tests manage shorter timings; the application runs with the defaults.
                     const auto timings = c.app().state().get<native_export::ExportTimings>();
                     // A null pointer means that no timings are managed, and a default-constructed
                     // set is used. The value is chosen per call, so timings managed after the
                     // table is built still count.
                     auto path = native_export::render_region_wav_native(
                         *state, a, timings ? *timings : native_export::ExportTimings{});
                     if (!path.ok()) return reply_error(Json(native_export::to_json(path.error())));
                     // Moving the result first lets value() give up its string without a copy;
                     // path must not be read after this line.
                     return reply_json(Json(std::move(path).value()));
                 }});
    t.push_back({"missing_source_paths", Mode::blocking, [](Call& c) {
                     // Read outside the try block, so a bad "paths" argument stays an argument
                     // error and is not logged as a failure of the command.
                     auto paths = c.arg<std::vector<std::string>>("paths");
                     try {
                         return reply_json(Json(native_export::retain_missing_paths(std::move(paths))));
                     } catch (const std::exception& e) {
                         // The logging helper also returns what the page is told, so one
                         // expression both records the failure and answers it. Dropping the helper
                         // would lose the record.
                         return reply_error(
                             Json(diagnostics::log_command_error_display("missing_source_paths", e)));
                     }
                 }});
    // The system's clipboard, drag source and windows, unless a test manages its own.
    auto transfer = [](Call& c) {
        // Looked up on each call and not when the table is built, so a platform that a test
        // manages later is still found. With none managed, the system's own is made for that call.
        auto managed = c.app().state().get<native_export::TransferPlatform>();
        return managed ? *managed : native_export::system_transfer_platform();
    };
    // The helper is captured by copy because it is a local of this function, and the rows go on
    // being called after the function has returned. A reference would dangle.
    t.push_back({"copy_files_to_clipboard", Mode::in_place, [transfer](Call& c) {
                     auto paths = c.arg<std::vector<std::string>>("paths");
                     return reply_status(native_export::copy_files_to_clipboard(transfer(c), paths));
                 }});
    // Takes the same "paths" list and platform lookup as the clipboard row; only the action
    // differs, so a change to argument handling belongs in both rows.
    t.push_back({"drag_files", Mode::in_place, [transfer](Call& c) {
                     auto paths = c.arg<std::vector<std::string>>("paths");
                     return reply_status(native_export::drag_files(transfer(c), paths));
                 }});
    // The only command whose failure the dispatcher records itself.
    t.push_back({"insert_to_daw", Mode::in_place, [transfer](Call& c) {
                     // Takes no arguments from the page: the platform is the only input. On
                     // success the reply is the name that insert_to_daw returned.
                     auto name = native_export::insert_to_daw(transfer(c));
                     if (!name.ok())
                         return reply_error(
                             Json(diagnostics::log_command_error("insert_to_daw", name.error())));
                     return reply_json(Json(std::move(name).value()));
                 }});
}

// --- model store and updates ---------------------------------------------------------------------
void add_update_commands(std::vector<Command>& t) {
    // The null reply is made only after prepare_for_update has returned, so the page should wait
    // for it before it goes on with the update.
    t.push_back({"prepare_for_update", Mode::in_place, [](Call& c) {
                     update::prepare_for_update(*c.state<sidecar::SidecarState>());
                     return reply_null();
                 }});
    // timeout is optional and stays an empty optional when the page omits it. The resource table
    // is shared application state, so what the check stores there can outlast this call.
    t.push_back({"check_update_in_lane", Mode::task, [](Call& c) {
                     auto resources = c.state<update::ResourceTable>();
                     auto timeout = c.opt_arg<std::uint64_t>("timeout");
                     const auto& ctx = c.app().context();
                     // The plugin settings carry the endpoints and public key that
                     // generate_context put under "updater". The running version and the one
                     // recorded in the "updates" folder are both passed, so the check can weigh an
                     // offer against each.
                     auto answer = update::check_update_in_lane(
                         ctx.config.plugins, ctx.package.version.text(), timeout, *resources,
                         update::installed_update_version(data_folder_for(ctx) / "updates"));
                     if (!answer) return reply_error(Json(answer.error()));
                     return reply_json(std::move(*answer));
                 }});
    // Nothing to migrate on this platform: an empty job on the blocking pool.
    t.push_back({"migrate_models_for_update", Mode::blocking, [](Call&) { return reply_null(); }});
    // Only reads the shared heal state and turns it into JSON. It is the same state object that
    // the retry and cancel rows use, so the page can call this to follow a retry.
    t.push_back({"get_models_heal_state", Mode::in_place, [](Call& c) {
                     return reply_json(models::to_json(
                         models::get_models_heal_state(*c.state<models::ModelsHealShared>())));
                 }});
    // A refusal goes back to the page as its text only.
    t.push_back({"retry_models_heal", Mode::in_place, [](Call& c) {
                     // Kept as a pointer and passed on whole, where the get and cancel rows pass a
                     // plain reference, so the heal can hold on to its state after this row has
                     // replied.
                     auto heal = c.state<models::ModelsHealShared>();
                     auto sidecar_state = c.state<sidecar::SidecarState>();
                     // The hooks work as a pair: the first pauses and stops the sidecar, the
                     // second lifts the pause. The pointer is captured by value because this row's
                     // locals may be gone when the second hook runs.
                     models::RetrySidecarHooks hooks{sidecar::pause_and_stop_hook(sidecar_state),
                                                     [sidecar_state] { sidecar_state->set_paused(false); }};
                     // Tests manage shorter timings; the application runs with the defaults.
                     const auto timings = c.app().state().get<models::HealTimings>();
                     return reply_status(
                         models::retry_models_heal(c.emitter(), heal, std::move(hooks), models::spawn_unnamed,
                                                   timings ? *timings : models::HealTimings{}));
                 }});
    // The answer is null whatever the cancel found, so the page has to read get_models_heal_state
    // to learn the result.
    t.push_back({"cancel_models_heal", Mode::in_place, [](Call& c) {
                     models::cancel_models_heal(*c.state<models::ModelsHealShared>());
                     return reply_null();
                 }});
    t.push_back({"relaunch_app", Mode::in_place, [](Call& c) {
                     // Recorded before the relaunch because a successful one ends the process, and
                     // nothing placed after it would run.
                     diagnostics::diag_event("updater.relaunch", diagnostics::Level::Info, "relaunching app",
                                             {{"method", std::string("restart")}});
                     // Does not return when the new copy started: this process exits with code 0.
                     return reply_error(Json(relaunch(c.app())));
                 }});
}

}  // namespace

namespace {

// Hands the sink back when the application ends, so that an engine outliving it (tests build several
// applications in one process) never emits into a host that is gone.
class NativeAudioAttachment {
  public:
    explicit NativeAudioAttachment(const util::EventSink* events) : events_(events) {}
    // Copying is deleted because each copy would release the sink in its own destructor, cutting
    // off the engine while the application is still running.
    NativeAudioAttachment(const NativeAudioAttachment&) = delete;
    NativeAudioAttachment& operator=(const NativeAudioAttachment&) = delete;
    ~NativeAudioAttachment() { native_audio::release_event_sink(events_); }

  private:
    // Borrowed, not owned. It must be the same address that attach_native_audio puts into the
    // environment, since the release names the sink by this pointer.
    const util::EventSink* events_;
};

}  // namespace

// Gives the native audio commands what they need from the application: where to emit, how to read
// the last block number and how to get an output host. The environment is set first, then the
// guard that takes the sink back is stored in the application's state.
void attach_native_audio(App& app) {
    native_audio::CommandEnv env;
    env.events = &app.emitter();
    // A function and not a number, because pages go on taking blocks after this call; a value
    // copied here would go stale with the next one.
    env.blocks_issued = [] { return last_audio_id_block(); };
    env.output_host = [] { return platform::audio::default_output_host(); };
    native_audio::set_command_env(std::move(env));
    // Once per application: a second call (a fixture, then the setup hook) hands in the same sink.
    if (!app.state().get<NativeAudioAttachment>())
        app.state().manage(std::make_shared<NativeAudioAttachment>(&app.emitter()));
}

// Builds a new vector on each call. The rows hold no application pointer and reach their state
// through the Call, so one table is not tied to one application.
std::vector<Command> command_table() {
    std::vector<Command> t;
    t.reserve(42);
    add_shell_commands(t);
    add_diagnostics_commands(t);
    add_sidecar_commands(t);
    add_native_audio_commands(t);
    add_audio_output_commands(t);
    add_export_commands(t);
    add_update_commands(t);
    return t;
}

}  // namespace velmo::app
