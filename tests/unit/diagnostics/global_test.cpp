// The process-wide diagnostics state. Each test initialises it for its own folder, so each test
// needs a process of its own: CTest runs every test case as a separate process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "diagnostics/failed.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/intake.hpp"
#include "diagnostics/redact.hpp"
#include "support/env.hpp"
#include "test_support.hpp"
#include "util/thread.hpp"

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

// Returns the records of one event in the order they were written. Each line must be valid JSON,
// because json::parse throws on anything else and so fails the calling test. A record without an
// "event" key yields null there and is left out.
std::vector<json> records_of(const fs::path& log, std::string_view event) {
    std::vector<json> out;
    for (const auto& line : lines_of(read_file(log))) {
        auto j = json::parse(line);
        if (j["event"] == event) out.push_back(std::move(j));
    }
    return out;
}

// These functions can be called before init_diag_state has run, so they must cope with having no
// state: logging does nothing and the intake still answers ok.
TEST(GlobalState, NothingIsWrittenOrRedactedBeforeInitialisation) {
    EXPECT_EQ(diag_state(), nullptr);
    diag_event("startup.fatal", Level::Error, "launch failed before the app existed",
               {{"detail", std::string("x")}});
    python_log_event("sidecar.stderr", Level::Error, "line", {});
    // With no state the whole text is replaced by a fixed placeholder, so a path is not let
    // through unredacted. The command error two lines below is returned to its caller unchanged.
    EXPECT_EQ(redact_text("/home/user/a.wav"), kOmittedText);
    EXPECT_FALSE(root_token("/music").has_value());
    EXPECT_EQ(log_command_error("get_sidecar_endpoint", "boom"), "boom");
    EXPECT_TRUE(diag_ingest(json::array()).ok());
}

TEST(GlobalState, InitialisesOnceAndWritesBackEndRecords) {
    TempDir dir;
    // Removes an inherited setting that would switch off the logging this test reads.
    velmo::testsupport::ScopedEnv enabled("VELMO_DIAG_DISABLED", std::nullopt);
    init_diag_state(dir / "diagnostics");
    // The first call decides the folder. The second is ignored and does not even create its own.
    init_diag_state(dir / "elsewhere");
    ASSERT_NE(diag_state(), nullptr);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    diag_event("app.start", Level::Info, "app started", {{"arch", std::string("x86_64")}});
    // Debug is below what gets written, and a dropped event uses up no sequence number: app.start
    // gets 0 and app.exit gets 1.
    diag_event("app.noise", Level::Debug, "not written", {});
    diag_event("app.exit", Level::Info, "app exited", {{"clean", true}});
    const auto lines = lines_of(read_file(dir / "diagnostics" / "velmo-rust.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["seq"], 0);
    EXPECT_EQ(json::parse(lines[1])["seq"], 1);
    EXPECT_EQ(json::parse(lines[1])["fields"]["clean"], true);

    python_log_event("sidecar.stderr", Level::Warn, "sidecar stderr line",
                     {{"line", redact_text("at /srv/x.py")}});
    // The Python log counts for itself, so its first record is 0 although the back-end log has
    // already reached 1.
    const auto py = lines_of(read_file(dir / "diagnostics" / "velmo-python.log"));
    ASSERT_EQ(py.size(), 1u);
    EXPECT_EQ(json::parse(py[0])["seq"], 0);
    // The path is replaced by "path#" and a token. Only the fixed start is compared, which keeps
    // the test independent of the token.
    EXPECT_EQ(json::parse(py[0])["fields"]["line"].get<std::string>().rfind("at path#", 0), 0u);
}

TEST(GlobalState, FloatFieldsReachTheLogInShortestPositionalDigits) {
    TempDir dir;
    velmo::testsupport::ScopedEnv enabled("VELMO_DIAG_DISABLED", std::nullopt);
    init_diag_state(dir / "diagnostics");
    // The first value is 2^64. Its shortest digits that still read back as the same double are
    // 18446744073709552, filled up with zeros to 18446744073709552000. 1e23 and 1e-7 are likewise
    // written out without an exponent.
    diag_event("app.floats", Level::Info, "floats",
               {{"a", 18446744073709551616.0}, {"b", 1e23}, {"c", 1e-7}});
    const auto lines = lines_of(read_file(dir / "diagnostics" / "velmo-rust.log"));
    ASSERT_EQ(lines.size(), 1u);
    // The raw line is searched because parsing it would turn the digits back into doubles and hide
    // how they were written.
    EXPECT_NE(
        lines[0].find(R"("fields":{"a":18446744073709552000,"b":100000000000000000000000,"c":0.0000001})"),
        std::string::npos)
        << lines[0];
}

TEST(GlobalState, DisabledByEnvironment) {
    TempDir dir;
    velmo::testsupport::ScopedEnv disabled("VELMO_DIAG_DISABLED", "1");
    init_diag_state(dir / "diagnostics");
    // The variable is restored right after initialisation to show that the setting is read at that
    // point: everything below stays disabled although the variable no longer says so.
    disabled.restore();
    // Even the Fatal level does not get past the switch.
    diag_event("app.start", Level::Fatal, "app started", {});
    python_log_event("sidecar.stderr", Level::Fatal, "line", {});
    // The intake accepts the batch and drops it, so the sender sees no error when diagnostics are
    // off.
    EXPECT_TRUE(
        diag_ingest(json::array({json::array({"2024-01-02T03:04:05.678Z", 1, 2, "FATAL", "app.mount"})}))
            .ok());
    EXPECT_EQ(redact_text("/home/user/a.wav"), kOmittedText);
    EXPECT_EQ(log_command_error("copy_files_to_clipboard", "/home/user/a.wav: gone"),
              "/home/user/a.wav: gone");
    // Disabled means that not even the folder is created.
    EXPECT_FALSE(fs::exists(dir / "diagnostics"));
}

// The logging helpers hand the original text back for the caller to use, while the log gets the
// redacted form. The five calls give five records in call order, which the indexes below rely on.
TEST(FailedCommands, RecordRedactedTextAndReturnTheOriginal) {
    TempDir dir;
    init_diag_state(dir.path());
    const std::string error = "copy failed: /home/someone/Samples/a.wav: permission denied";
    EXPECT_EQ(log_command_error("copy_files_to_clipboard", error), error);
    EXPECT_EQ(
        log_command_error_str("get_sidecar_endpoint", "timed out waiting for sidecar to report its port"),
        "timed out waiting for sidecar to report its port");
    // For an exception the text returned and recorded is that of what().
    EXPECT_EQ(log_command_error_display("missing_source_paths", std::runtime_error("task failed")),
              "task failed");
    log_export_command_error("render_region_wav_native", "no_decoder", "no decoder for /x/y.flac");
    log_command_error("insert_to_daw", std::string(1000, 'e'));

    const auto recs = records_of(dir / "velmo-rust.log", "ipc.command_error");
    ASSERT_EQ(recs.size(), 5u);
    for (const auto& r : recs) {
        EXPECT_EQ(r["level"], "ERROR");
        // The message is the same for every command; what varies is kept in the fields.
        EXPECT_EQ(r["msg"], recs[0]["msg"]);
    }
    EXPECT_EQ(recs[0]["fields"]["command"], "copy_files_to_clipboard");
    const std::string msg = recs[0]["fields"]["error_msg"];
    EXPECT_EQ(msg.find("someone"), std::string::npos);
    EXPECT_EQ(msg.rfind("copy failed: path#", 0), 0u) << msg;
    // The key is absent, not null, when no code was given. The export helper supplies one, seen in
    // record 3.
    EXPECT_FALSE(recs[0]["fields"].contains("error_code"));
    EXPECT_EQ(recs[2]["fields"]["error_msg"], "task failed");
    EXPECT_EQ(recs[3]["fields"]["error_code"], "no_decoder");
    // The 1000 characters are cut to 400 and followed by an ellipsis, which is E2 80 A6 in UTF-8.
    EXPECT_EQ(recs[4]["fields"]["error_msg"], std::string(400, 'e') + "\xE2\x80\xA6");
}

TEST(PanicHook, RecordsPanicsOnThreadsThenCallsThePreviousHook) {
    TempDir dir;
    init_diag_state(dir.path());
    std::vector<util::PanicInfo> seen_by_previous;
    std::mutex seen_lock;
    // Set before install_panic_hook, which keeps the hook it finds and calls it after recording.
    // In the other order this hook would replace the recording one.
    util::set_panic_hook([&](const util::PanicInfo& info) {
        std::lock_guard<std::mutex> g(seen_lock);
        seen_by_previous.push_back(info);
    });
    install_panic_hook();
    install_panic_hook();  // a second call changes nothing

    // The panic call must stay exactly two lines below this one, because the recorded location is
    // compared with this number.
    const int panic_line = __LINE__ + 2;
    auto named =
        util::spawn_thread("native-audio-events", [] { util::panic("cannot open /home/someone/kick.wav"); });
    ASSERT_TRUE(named.ok());
    // join answers true for a thread that ended in a panic. Joining each thread before starting
    // the next also fixes the order of the three records.
    EXPECT_TRUE(named->join());
    auto unnamed = util::spawn_thread("", [] { throw std::runtime_error("built at run time"); });
    ASSERT_TRUE(unnamed.ok());
    EXPECT_TRUE(unnamed->join());
    // An int carries no message, so the record gets the class "other" and a placeholder text.
    auto other = util::spawn_thread("", [] { throw 42; });
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->join());

    const auto recs = records_of(dir / "velmo-rust.log", "app.panic");
    // Three panics give three records, which also shows that the second install did not chain the
    // hook onto itself and record everything twice.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0]["level"], "FATAL");
    const auto& f0 = recs[0]["fields"];
    const std::string location = f0["location"];
    // Relative to the source root: nothing of the folder the build ran in.
    EXPECT_EQ(location, "tests/unit/diagnostics/global_test.cpp:" + std::to_string(panic_line));
    EXPECT_EQ(f0["thread"], "native-audio-events");
    // The literal given to util::panic is classed "str", while the text of a thrown exception is
    // classed "String".
    EXPECT_EQ(f0["payload_class"], "str");
    EXPECT_EQ(f0["panic_msg"].get<std::string>().rfind("cannot open path#", 0), 0u);
    EXPECT_EQ(recs[1]["fields"]["thread"], "unnamed");
    EXPECT_EQ(recs[1]["fields"]["payload_class"], "String");
    EXPECT_EQ(recs[1]["fields"]["panic_msg"], "built at run time");
    EXPECT_EQ(recs[2]["fields"]["payload_class"], "other");
    EXPECT_EQ(recs[2]["fields"]["panic_msg"], "<non-string-payload>");

    // The hook wrote to the vector on other threads, so it is read under the same lock.
    std::lock_guard<std::mutex> g(seen_lock);
    ASSERT_EQ(seen_by_previous.size(), 3u);
    EXPECT_EQ(seen_by_previous[0].message, "cannot open /home/someone/kick.wav");  // unredacted for stderr
}

// A plain std::thread is used on purpose: nothing catches the exception, so it leaves the thread
// function and ends the process through std::terminate. The death test runs this in a child
// process, and the parent reads the record the child left in the shared folder. The record must
// therefore reach the file before the process dies.
TEST(PanicHookDeathTest, UncaughtExceptionIsRecordedBeforeTermination) {
    TempDir dir;
    init_diag_state(dir.path());
    install_panic_hook();
    EXPECT_DEATH(
        {
            std::thread t([] { throw std::runtime_error("escaped from /var/tmp/x.wav"); });
            t.join();
        },
        "");
    const auto recs = records_of(dir / "velmo-rust.log", "app.panic");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["payload_class"], "String");
    EXPECT_EQ(recs[0]["fields"]["panic_msg"].get<std::string>().rfind("escaped from path#", 0), 0u);
}

}  // namespace
}  // namespace velmo::diagnostics
