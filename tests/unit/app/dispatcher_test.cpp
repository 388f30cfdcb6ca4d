/*
 * Sends commands through the application's dispatcher against a fake host and checks the answers,
 * the rejections and the handling of unknown names, then does the same for plugin commands, engine
 * events and channels. Most tests build an `AppFixture`, call `invoke` and look at the answer's
 * status, JSON or error. The counter behind the audio id blocks belongs to the process and not to
 * a fixture, so within one process the test that expects block 1 has to run before the one that
 * uses the blocks up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/audio_ids.hpp"
#include "app/channel.hpp"
#include "app/startup_fault.hpp"
#include "native_audio/commands/command_side.hpp"
#include "platform/dialog/dialog.hpp"
#include "sidecar/state.hpp"
#include "test_support.hpp"

namespace velmo::app {
namespace {

using platform::host::Json;
using testing::AppFixture;
using testing::TempDir;

// Kept by hand as the expected set of names: adding, renaming or dropping a row in the command
// table fails the test below until this list is changed too.
const std::vector<std::string> kAllCommands = {"greet",
                                               "get_exe_path",
                                               "get_startup_fault",
                                               "native_audio_client_id_base",
                                               "native_audio_enabled",
                                               "get_output_sample_rate",
                                               "get_output_latency",
                                               "persist_recovery_snapshot",
                                               "peek_recovery_file_snapshot",
                                               "discard_recovery_file_snapshot",
                                               "diag_ingest",
                                               "diag_launch_context",
                                               "diag_export_bundle",
                                               "get_sidecar_endpoint",
                                               "native_audio_load",
                                               "native_audio_cancel_load",
                                               "native_audio_cmd",
                                               "native_audio_analysis",
                                               "native_audio_clock_now",
                                               "native_audio_fill_poke",
                                               "native_audio_fault_state",
                                               "native_audio_stall_state",
                                               "native_audio_engine_gone",
                                               "native_audio_device_changed",
                                               "native_audio_surround_pref",
                                               "native_audio_delivery_state",
                                               "native_audio_table_refusal_state",
                                               "native_audio_engine_unresponsive_state",
                                               "native_audio_force_reopen",
                                               "native_audio_output_holders",
                                               "open_sound_settings",
                                               "render_region_wav_native",
                                               "missing_source_paths",
                                               "copy_files_to_clipboard",
                                               "drag_files",
                                               "insert_to_daw",
                                               "prepare_for_update",
                                               "check_update_in_lane",
                                               "migrate_models_for_update",
                                               "get_models_heal_state",
                                               "retry_models_heal",
                                               "cancel_models_heal",
                                               "relaunch_app"};

TEST(CommandTable, ListsEveryCommandOnceByItsExactName) {
    auto table = command_table();
    std::set<std::string> names;
    // `insert` reports false in `second` for a name already present. Without this check a
    // duplicate row would vanish in the set and the comparison below would still pass.
    for (const auto& c : table) EXPECT_TRUE(names.insert(c.name).second) << "duplicate row " << c.name;
    EXPECT_EQ(names, std::set<std::string>(kAllCommands.begin(), kAllCommands.end()));
}

TEST(CommandTable, ModesFollowTheCommands) {
    // The commands that must not run in place. One left out of this set is expected to be
    // `in_place`, so a new command with another mode has to be added here.
    std::set<std::string> off_main = {"get_sidecar_endpoint",      "native_audio_load",
                                      "render_region_wav_native",  "missing_source_paths",
                                      "migrate_models_for_update", "check_update_in_lane"};
    for (const auto& c : command_table()) {
        // Comparing the two conditions catches both mistakes: a listed command that runs in place,
        // and an unlisted one that does not.
        EXPECT_EQ(c.mode != Mode::in_place, off_main.count(c.name) == 1) << c.name;
    }
}

TEST(Dispatcher, GreetAnswersAndArgumentsAreChecked) {
    AppFixture f;
    auto a = f.invoke("greet", {{"name", "Ada"}});
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.json(), "Hello, Ada!");

    // A rejection has to name both the command and the argument, so that the caller can tell which
    // call was wrong and why.
    auto missing = f.invoke("greet");
    ASSERT_TRUE(missing.rejected()) << missing.describe();
    EXPECT_NE(missing.error().get<std::string>().find("greet"), std::string::npos);
    EXPECT_NE(missing.error().get<std::string>().find("name"), std::string::npos);

    auto mistyped = f.invoke("greet", {{"name", 5}});
    ASSERT_TRUE(mistyped.rejected());
    EXPECT_NE(mistyped.error().get<std::string>().find("name"), std::string::npos);
}

TEST(Dispatcher, NamesMatchExactlyAndUnknownNamesAreNotHandled) {
    AppFixture f;
    // Neither letter case nor a trailing blank is forgiven, and the status is `not_found`, which
    // is distinct from a rejection by a command that exists.
    EXPECT_EQ(f.invoke("Greet", {{"name", "x"}}).status, platform::host::FakeAnswer::Status::not_found);
    EXPECT_EQ(f.invoke("greet ", {{"name", "x"}}).status, platform::host::FakeAnswer::Status::not_found);
    EXPECT_EQ(f.invoke("no_such_command").status, platform::host::FakeAnswer::Status::not_found);
}

TEST(Dispatcher, TheNotAvailableTextNamesTheCommand) {
    EXPECT_EQ(not_available_text("native_audio_load"), "native_audio_load: not available in this build");
}

TEST(Dispatcher, AudioIdBlocksStartAtOneAndNeverRepeat) {
    AppFixture f;
    auto first = f.invoke("native_audio_client_id_base");
    auto second = f.invoke("native_audio_client_id_base");
    ASSERT_TRUE(first.ok() && second.ok());
    // A block is 2^32 ids wide and its base is the block number shifted left by 32: block 1 starts
    // at 4294967296 and block 2 at 8589934592.
    EXPECT_EQ(first.json().get<std::uint64_t>(), 4294967296ull);
    EXPECT_EQ(second.json().get<std::uint64_t>(), 8589934592ull);
    EXPECT_EQ(last_audio_id_block(), 2u);

    // Concurrent callers never get the same block.
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // results need no lock.
    std::vector<std::vector<std::uint64_t>> got(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) got[t].push_back(native_audio_client_id_base().value());
        });
    for (auto& t : threads) t.join();
    // Filled after the joins, on one thread. A base handed out twice makes `insert` report false.
    std::set<std::uint64_t> all;
    for (auto& v : got)
        for (auto b : v) EXPECT_TRUE(all.insert(b).second);
    // The two blocks taken above plus 4 threads times 1000 calls make 4002, so no number was
    // skipped either.
    EXPECT_EQ(last_audio_id_block(), 4002u);
}

TEST(Dispatcher, AudioIdBlockExhaustionFailsAndRecordsEachTime) {
    TempDir dir;
    // Sends the diagnostics log to the temporary folder, where the records are counted at the end.
    // `dir` is declared before the fixture and so outlives it.
    diagnostics::init_diag_state(dir.path());
    // One short of the limit: the next call takes the last block and the calls after it must fail.
    audio_id_block_counter().store(kLastAudioIdBlock - 1);
    auto last = native_audio_client_id_base();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last.value(), kLastAudioIdBlock << 32);
    // Below 2^53 a JavaScript number holds every integer exactly, so even the base of the last
    // block reaches the page unchanged.
    EXPECT_LT(last.value(), 1ull << 53);

    AppFixture f;
    // Two rounds show that the failure is lasting and that each failed call writes its own record,
    // not just the first.
    for (int i = 0; i < 2; ++i) {
        auto a = f.invoke("native_audio_client_id_base");
        ASSERT_TRUE(a.rejected());
        EXPECT_EQ(a.error(), "native_audio_client_id_base: the client id block space is exhausted");
    }
    // Failed calls leave the counter at the limit. If they kept counting, it could in the end pass
    // out of range and give out numbers already in use.
    EXPECT_EQ(audio_id_block_counter().load(), kLastAudioIdBlock);
    EXPECT_EQ(testing::log_lines(dir.path(), "native_audio.client_id_blocks_exhausted").size(), 2u);
}

TEST(Dispatcher, ShellAnswersOfItsOwn) {
    AppFixture f;
    ::testing::internal::CaptureStderr();
    auto enabled = f.invoke("native_audio_enabled");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(enabled.json(), true);
    EXPECT_NE(err.find("[native-audio] host check: NATIVE engine (the only playback engine)\n"),
              std::string::npos);
    // With no rate or latency to report, these commands succeed with a JSON null; they do not
    // reject.
    EXPECT_TRUE(f.invoke("get_output_sample_rate").json().is_null());
    EXPECT_TRUE(f.invoke("get_output_latency").json().is_null());
    auto exe = f.invoke("get_exe_path");
    ASSERT_TRUE(exe.ok());
    // The Linux link to the running program gives the expected path, which here is the test binary
    // itself.
    EXPECT_EQ(exe.json().get<std::string>(), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(Dispatcher, GetStartupFaultIsNullUntilAFaultIsSurfaced) {
    AppFixture f;
    // Before the setup hook manages the slot, the host's state error answers.
    auto before = f.invoke("get_startup_fault");
    ASSERT_TRUE(before.rejected());
    EXPECT_NE(before.error().get<std::string>().find("not managed"), std::string::npos);

    // The test keeps its own reference to the slot it hands to the application, so a fault
    // surfaced through `slot` is seen by the command.
    auto slot = std::make_shared<StartupFaultSlot>();
    f.app.state().manage(slot);
    // A managed but empty slot is a normal state and answers null, unlike the rejection above for
    // a slot that is not managed at all.
    EXPECT_TRUE(f.invoke("get_startup_fault").json().is_null());
    surface_startup_fault(f.host, *slot, StartupFaultKind::resources_missing, "no exe");
    auto a = f.invoke("get_startup_fault");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.json()["kind"], "resources_missing");
    EXPECT_TRUE(a.json()["detail"].is_string());
}

TEST(Dispatcher, TaskAndBlockingRowsRunOffTheMainThreadAndAnswerLater) {
    // Taken on the test's own thread and copied into the handlers, which compare it with the
    // thread they run on.
    auto main_id = std::this_thread::get_id();
    std::vector<Command> table;
    for (Mode m : {Mode::task, Mode::blocking}) {
        table.push_back({m == Mode::task ? "t" : "b", m, [main_id](Call& c) {
                             EXPECT_NE(std::this_thread::get_id(), main_id);
                             // Makes the handler outlast its dispatch, so the answer really comes
                             // later and `invoke` has to wait for it.
                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             return reply_json(c.arg<std::uint64_t>("n") + 1);
                         }});
    }
    table.push_back({"bytes", Mode::in_place, [](Call&) { return reply_bytes({1, 2, 3}); }});
    // Throws to show that an exception on a worker is turned into a rejection and does not end the
    // process.
    table.push_back({"boom", Mode::task, [](Call&) -> Reply { throw std::runtime_error("unexpected"); }});
    // This table is used in place of the application's own, so only the four rows above exist
    // here; no plugins are given.
    AppFixture f(nullptr, std::move(table));
    EXPECT_EQ(f.invoke("t", {{"n", 1}}).json(), 2);
    EXPECT_EQ(f.invoke("b", {{"n", 41}}).json(), 42);
    EXPECT_EQ(f.invoke("bytes").bytes(), (platform::host::Bytes{1, 2, 3}));
    // Argument errors of task rows are found by the task itself, before the body goes on.
    auto bad = f.invoke("t", {{"n", -1}});
    ASSERT_TRUE(bad.rejected());
    EXPECT_NE(bad.error().get<std::string>().find("n must be an unsigned 64-bit integer"), std::string::npos);
    auto boom = f.invoke("boom");
    ASSERT_TRUE(boom.rejected());
    // The caller gets a fixed sentence with the command's name; the text of the exception is not
    // passed on.
    EXPECT_EQ(boom.error(), "boom: the command failed unexpectedly");
}

TEST(Dispatcher, ArgumentConversionsFollowTheirTypes) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    std::vector<std::string> list;
    // 2^64 - 1, the largest value of the type. A conversion that went through a signed integer or
    // a double would lose it.
    EXPECT_TRUE(convert_arg(Json(18446744073709551615ull), u));
    EXPECT_FALSE(convert_arg(Json(-1), u));
    EXPECT_FALSE(convert_arg(Json(1.5), u));
    EXPECT_FALSE(convert_arg(Json("1"), u));
    // The smallest 64-bit value, -2^63, is written as a sum because 9223372036854775808 does not
    // fit a signed literal.
    EXPECT_TRUE(convert_arg(Json(-9223372036854775807ll - 1), i));
    // 2^63 is one more than the signed type can hold. It must be refused, not wrapped round to a
    // negative number.
    EXPECT_FALSE(convert_arg(Json(9223372036854775808ull), i));
    // A whole number is accepted where a double is wanted, while 1.5 is refused above for an
    // integer.
    EXPECT_TRUE(convert_arg(Json(3), d));
    EXPECT_EQ(d, 3.0);
    EXPECT_TRUE(convert_arg(Json::array({"a", "b"}), list));
    // One element of the wrong type refuses the whole list.
    EXPECT_FALSE(convert_arg(Json::array({"a", 1}), list));
}

// --- plugins -------------------------------------------------------------------------------------

struct PluginFixture {
    // The raw pointer is taken before the backend is moved away, since the `unique_ptr` is empty
    // afterwards. It is borrowed, and usable only while `fixture` keeps the backend alive.
    PluginFixture() {
        auto backend = std::make_unique<platform::dialog::FakeDialogBackend>();
        dialogs = backend.get();
        ProcessControl pc;
        // Records the exit code where a real exit would end the test program. The lambda holds
        // `this`, so the object must stay where it was built.
        pc.exit = [this](int code) { exit_code = code; };
        fixture = std::make_unique<AppFixture>(std::make_shared<Plugins>(std::move(backend), pc));
    }
    platform::dialog::FakeDialogBackend* dialogs;
    std::optional<int> exit_code;
    // Declared last and so destroyed first, while the `exit_code` that the exit hook writes to
    // still exists.
    std::unique_ptr<AppFixture> fixture;
};

// The audio engine outlives the application that started it (tests build several in one process),
// and its threads keep emitting while the next one is set up: each application receives them once it
// is attached, and none reaches a host that has ended (the sanitizers see a race or a freed host).
TEST(NativeAudioEvents, GoToTheApplicationAttachedLastAndNeverToOneThatEnded) {
    std::atomic<bool> stop{false};
    // Emits about once a millisecond for the whole test, also between two rounds, when no
    // application is there to receive anything.
    std::thread engine([&] {
        for (std::uint64_t i = 0; !stop.load(); ++i) {
            native_audio::emit_app_event("native-audio-stream", Json{{"tick", i}});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Each round builds and destroys an application while the engine thread emits, so attaching
    // and detaching both overlap with events on their way.
    for (int round = 0; round < 6; ++round) {
        AppFixture f;
        // A native command as the page sends one, so that the application is attached either way.
        ASSERT_TRUE(f.invoke("native_audio_engine_gone").ok());
        EXPECT_TRUE(f.host.wait_for_event("native-audio-stream", std::chrono::seconds(10), 3))
            << "round " << round << ": no engine event reached this application";
    }
    // The thread uses `stop` by reference, so it has to be told to end and joined before this
    // function returns.
    stop.store(true);
    engine.join();
    // The last fixture is gone by now, and a result of false shows that the event had no receiver.
    EXPECT_FALSE(native_audio::emit_app_event("native-audio-stream", Json::object()))
        << "an event was handed to an application that has ended";
}

TEST(Plugins, CommandsWithoutAGrantAreRefusedByTheAcl) {
    PluginFixture p;
    for (std::string key :
         {"plugin:window|set_size", "plugin:window|close", "plugin:shell|execute", "plugin:shell|kill",
          "plugin:process|exit", "plugin:fs|read_file", "plugin:dialog|ask"}) {
        auto a = p.fixture->invoke(key, {{"program", "sh"}});
        ASSERT_TRUE(a.rejected()) << key;
        // The error carries the full key, plugin and command, as the page sent it.
        EXPECT_EQ(a.error(), key + " not allowed by ACL");
    }
    // The hook was not called, so the refused "plugin:process|exit" never got as far as ending
    // anything.
    EXPECT_FALSE(p.exit_code.has_value());
    auto size = p.fixture->invoke("plugin:window|inner_size");
    ASSERT_TRUE(size.ok());
    // The fake window reports 1200 by 800, the same size that the configuration test expects for
    // the main window.
    EXPECT_EQ(size.json()["width"], 1200);
    EXPECT_EQ(size.json()["height"], 800);
    EXPECT_EQ(p.fixture->invoke("plugin:window|scale_factor").json(), 1.0);
    EXPECT_TRUE(p.fixture->invoke("plugin:resources|close", {{"rid", 3}}).ok());
    EXPECT_TRUE(p.fixture->invoke("plugin:event|listen", {{"event", "x"}}).json().is_number());
}

TEST(Plugins, DragAnswersNotAvailable) {
    PluginFixture p;
    for (std::string key : {"plugin:drag|start_drag"}) {
        auto a = p.fixture->invoke(key);
        ASSERT_TRUE(a.rejected()) << key;
        EXPECT_EQ(a.error(), key + ": not available in this build");
    }
}

TEST(Plugins, DialogOpenAndSaveCarryTheOptionsAndAnswerThePaths) {
    PluginFixture p;
    // The fake gives this answer to each dialog until it is changed, so the second open below gets
    // the same two paths.
    p.dialogs->answer = std::vector<std::string>{"/music/a", "/music/b"};
    Json options = {{"directory", true},
                    {"multiple", true},
                    {"title", "Add library"},
                    {"filters", Json::array({{{"name", "Audio"}, {"extensions", {"wav", "flac"}}}})}};
    auto multi = p.fixture->invoke("plugin:dialog|open", {{"options", options}});
    ASSERT_TRUE(multi.ok()) << multi.describe();
    EXPECT_EQ(multi.json(), Json::array({"/music/a", "/music/b"}));
    // Asserted before the recorded request is indexed; it also shows that one command opened one
    // dialog.
    ASSERT_EQ(p.dialogs->requests.size(), 1u);
    EXPECT_TRUE(p.dialogs->requests[0].directory);
    EXPECT_EQ(p.dialogs->requests[0].title, "Add library");
    ASSERT_EQ(p.dialogs->requests[0].filters.size(), 1u);
    EXPECT_EQ(p.dialogs->requests[0].filters[0].extensions, (std::vector<std::string>{"wav", "flac"}));

    // Without `multiple` the answer is a plain string and not an array: the first of the two paths
    // the fake still returns.
    auto single = p.fixture->invoke("plugin:dialog|open", {{"options", Json::object()}});
    EXPECT_EQ(single.json(), "/music/a");
    // An empty answer means that nothing was chosen. The page gets null for that, not an error.
    p.dialogs->answer = std::nullopt;
    EXPECT_TRUE(p.fixture->invoke("plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/x.zip"}}}})
                    .json()
                    .is_null());
    EXPECT_EQ(p.dialogs->requests.back().kind, platform::dialog::FileDialogRequest::Kind::save);
    p.dialogs->error = "no display to show a file dialog on";
    // Sent without `options`, and the error still comes from the dialog backend, so the argument
    // may be left out. Unlike an empty choice, a backend error rejects the call, with the
    // command's key in front.
    auto failed = p.fixture->invoke("plugin:dialog|open");
    ASSERT_TRUE(failed.rejected());
    EXPECT_EQ(failed.error(), "plugin:dialog|open: no display to show a file dialog on");
}

TEST(Plugins, MalformedPluginNamesAreNotFound) {
    PluginFixture p;
    // With no `|` and command after the plugin's name, the key counts as unknown; it does not get
    // the refusal that a command without a grant gets.
    EXPECT_EQ(p.fixture->invoke("plugin:dialog").status, platform::host::FakeAnswer::Status::not_found);
}

}  // namespace
}  // namespace velmo::app

namespace velmo::app {
namespace {

// A channel argument is an object whose single key `__channel` holds an unsigned integer. A
// negative id, an id as text, a second key or a bare number gives no id. A message travels as a
// host event named after the id, so channel 7 uses "__channel:7", with the JSON as its payload.
TEST(Channels, ArgumentValuesAndMessages) {
    EXPECT_EQ(channel_id(platform::host::Json{{"__channel", 7}}), 7u);
    EXPECT_FALSE(channel_id(platform::host::Json{{"__channel", -1}}).has_value());
    EXPECT_FALSE(channel_id(platform::host::Json{{"__channel", "7"}}).has_value());
    EXPECT_FALSE(channel_id(platform::host::Json{{"__channel", 7}, {"x", 1}}).has_value());
    EXPECT_FALSE(channel_id(platform::host::Json(7)).has_value());
    platform::host::FakeHost host;
    EXPECT_TRUE(send_on_channel(host, 7, {{"event", "Progress"}}));
    auto events = host.events_named("__channel:7");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["event"], "Progress");
}

}  // namespace
}  // namespace velmo::app
