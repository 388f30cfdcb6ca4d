// The three diagnostics commands through the dispatcher and the fake host. Diagnostics are
// process-wide: CTest runs every test case as a process of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../unit/diagnostics/test_support.hpp"
#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/runtime.hpp"
#include "diagnostics/global.hpp"
#include "health_server.hpp"
#include "platform/host/fake/fake_host.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/state.hpp"
#include "zip_reader.hpp"

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

// Drives the diagnostics commands end to end: the fake host passes each invoke to the dispatcher's
// handler, which runs the command against real files in a temporary folder. Results are judged
// twice, by the answer the page would get and by what is left on disk, read back through records()
// or as a zip. The health part of the export needs a port in the shared sidecar state, so that
// test publishes one before invoking.
class DiagnosticsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must use the same folder that records() reads, and must come before the first command so
        // that its log lines land there.
        init_diag_state(dir_ / "diagnostics");
        auto context = std::make_shared<app::ApplicationContext>();
        context->package.name = "Velmo Search";
        context->package.version = *app::parse_semver("0.1.0");
        app_ = std::make_unique<app::App>(host_, context);
        state_ = std::make_shared<sidecar::SidecarState>(dir_.path());
        app_->state().manage(state_);
        dispatcher_ = std::make_unique<app::Dispatcher>(*app_, runtime_, app::command_table(), nullptr);
        host_.set_invoke_handler(dispatcher_->handler());
    }

    // An empty event keeps every line. A line that is not valid JSON throws from parse and fails
    // the test, so this also checks the log format.
    std::vector<json> records(const std::string& log, std::string_view event = {}) {
        std::vector<json> out;
        for (const auto& line : lines_of(read_file(dir_ / "diagnostics" / log))) {
            auto j = json::parse(line);
            if (event.empty() || j["event"] == event) out.push_back(std::move(j));
        }
        return out;
    }

    // Members are destroyed in reverse order: the dispatcher goes before the app, runtime and host
    // it was wired to, and the folder goes last.
    TempDir dir_;
    platform::host::FakeHost host_;
    app::Runtime runtime_{app::RuntimeConfig{2, 2}};
    std::unique_ptr<app::App> app_;
    std::shared_ptr<sidecar::SidecarState> state_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
};

TEST_F(DiagnosticsCommands, LaunchContext) {
    const auto answer = host_.invoke("diag_launch_context");
    ASSERT_TRUE(answer.ok()) << answer.describe();
    // The keys reach the page in this order.
    EXPECT_EQ(answer.json().dump(),
              "{\"launch_id\":\"" + launch_id() + "\",\"app_version\":\"0.1.0\",\"variant\":\"search\"}");
}

TEST_F(DiagnosticsCommands, IngestWritesTheWebLogAndRefusesUndecodableBatches) {
    // This record is a positional array, while the bad one below uses named keys. The inner pairs
    // become a JSON object.
    const json good = json::array({json::array(
        {"2024-01-02T03:04:05.678Z", 5, 9, "WARN", "audio.wedge", {{"stalled_s", 2.5}, {"secret", "x"}}})});
    const auto ok = host_.invoke("diag_ingest", {{"records", good}});
    ASSERT_TRUE(ok.ok()) << ok.describe();
    EXPECT_TRUE(ok.json().is_null());
    auto web = records("velmo-web.log");
    ASSERT_EQ(web.size(), 1u);
    // The batch carries no message text; it is looked up from the event name. The unlisted
    // "secret" field is dropped.
    EXPECT_EQ(web[0]["msg"], "audio context wedged");
    EXPECT_EQ(web[0]["fields"], (json{{"stalled_s", 2.5}}));

    json bad = good;
    // The valid record stays first in this batch, so the final count of 1 proves that a refusal
    // writes nothing, not even the good part.
    bad.push_back(json{{"ts", "x"}, {"mono_ms", -1}, {"seq", 0}, {"level", "INFO"}, {"event", "app.mount"}});
    const auto refused = host_.invoke("diag_ingest", {{"records", bad}});
    ASSERT_TRUE(refused.rejected()) << refused.describe();
    EXPECT_NE(refused.error().get<std::string>().find("records"), std::string::npos);
    EXPECT_TRUE(host_.invoke("diag_ingest", json::object()).rejected());
    EXPECT_EQ(records("velmo-web.log").size(), 1u);
}

TEST_F(DiagnosticsCommands, ExportBundleAsksTheSidecarWithItsToken) {
    const std::string body = R"({"data":{"audio_files_count":3,"device":"cpu"}})";
    // The length is computed from the body, here 47 bytes, so editing the JSON cannot break the
    // framing.
    testing::OneShotServer sidecar("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
    state_->publish_port(sidecar.port());
    const fs::path dest = dir_ / "support.zip";
    const auto answer =
        host_.invoke("diag_export_bundle", {{"dest", dest.string()}, {"includeNames", false}});
    ASSERT_TRUE(answer.ok()) << answer.describe();
    EXPECT_EQ(answer.json(), dest.string());
    // request() joins the server thread, so call it only after the export has connected.
    EXPECT_NE(sidecar.request().find("Authorization: Bearer " + sidecar::sidecar_token() + "\r\n"),
              std::string::npos);

    const auto entries = testing::read_zip(dest.string(), read_file(dest));
    // Also guards front() and back() against an empty list.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.front().name, "manifest.json");
    EXPECT_EQ(entries.back().name, "health.json");
    const json manifest = json::parse(entries.front().content);
    // Comes from audio_files_count in the canned health answer.
    EXPECT_EQ(manifest["aggregates"]["files_indexed"], 3);
    EXPECT_EQ(manifest["app_version"], "0.1.0");
    EXPECT_EQ(manifest["redaction"]["salt_present"], true);
}

TEST_F(DiagnosticsCommands, FailedExportIsRejectedAndRecorded) {
    // The folder "nowhere" is never created, so the zip cannot be opened.
    const auto answer = host_.invoke(
        "diag_export_bundle", {{"dest", (dir_ / "nowhere" / "b.zip").string()}, {"includeNames", true}});
    ASSERT_TRUE(answer.rejected()) << answer.describe();
    // rfind with position 0 matches only at the start, making this a prefix check.
    EXPECT_EQ(answer.error().get<std::string>().rfind("create zip: ", 0), 0u);
    const auto recs = records("velmo-rust.log", "ipc.command_error");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["command"], "diag_export_bundle");
    EXPECT_TRUE(host_.invoke("diag_export_bundle", {{"dest", "x.zip"}}).rejected());  // includeNames missing
}

}  // namespace
}  // namespace velmo::diagnostics
