// The setup hook's models check and start-up heal, and the heal commands through the dispatcher,
// against the tests' own model server.
#include <gtest/gtest.h>

#include <thread>

#include "app/lifecycle.hpp"
#include "app/startup_fault.hpp"
#include "fixtures.hpp"
#include "model_server.hpp"
#include "models/folder.hpp"
#include "models/install.hpp"
#include "models/state.hpp"
#include "sidecar/state.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

namespace velmo::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::sha256_hex;

// The fixture sets up an app whose models folder is absent and whose sidecar executable does not
// exist, with a local server publishing signed model files. Members are initialised in declaration
// order, so dir and server must stay above the ScopedEnv members: data_home reads the folder path
// and models_url reads the port that the server's constructor has already bound.
struct SetupFixture {
    testing::TempDir dir;
    testing::ModelServer server;
    testing::TestKey key;
    velmo::testsupport::AppFixture f;
    app::AppResources resources;
    velmo::testsupport::ScopedEnv data_home{"XDG_DATA_HOME", dir.path().string()};
    velmo::testsupport::ScopedEnv no_diag_dir{"VELMO_DIAG_DIR", std::nullopt};
    velmo::testsupport::ScopedEnv models_url{"VELMO_MODELS_BASE_URL", " " + server.root_url() + "/ "};

    SetupFixture() {
        resources.models_dir = dir.path() / "bin" / "models";
        resources.sidecar_exe = dir.path() / "bin" / "velmo-search-sidecar" / "velmo-search-sidecar";
        // Just the bin folder is made. With no models folder below it the start-up heal has work
        // to do, and with no sidecar executable the later sidecar start fails, which is the signal
        // wait_for_fault waits for.
        fs::create_directories(dir.path() / "bin");
        // The updater key of this build is the tests' key.
        f.context->config.plugins["updater"]["pubkey"] = key.config_text();
        // The content of each packed file is its own path, so its size in the manifest is the
        // length of that path.
        testing::TarBuilder b;
        nlohmann::json files = nlohmann::json::array();
        for (auto p : kRequiredModelFiles) {
            b.add(std::string(p), std::string(p));
            files.push_back({{"path", std::string(p)}, {"size", std::string(p).size()}});
        }
        // The archive has to be finished before the manifest, which carries its size and digest.
        // The manifest is dumped to text once, because the signature covers those exact bytes.
        std::string archive = b.gz();
        std::string manifest = nlohmann::json{{"schema", 1},
                                              {"models_version", "velmo-models-v1"},
                                              {"platforms",
                                               {{"windows-x86_64",
                                                 {{"filename", "m.tar.gz"},
                                                  {"size", archive.size()},
                                                  {"sha256", sha256_hex(archive)},
                                                  {"unpacked_bytes", 4096},
                                                  {"files", files}}}}}}
                                   .dump();
        server.put("manifest.json", manifest);
        server.put("manifest.json.sig", key.sign(manifest));
        server.put("m.tar.gz", archive);
        server.put("m.tar.gz.sig", key.sign(archive));
    }

    std::shared_ptr<ModelsHealShared> heal() { return f.app.state().get<ModelsHealShared>(); }
    // The sidecar start follows the heal on the worker thread, so a non-null fault also means that
    // the start-up heal has ended, whether it succeeded or not.
    void wait_for_fault() {
        testsupport::wait_until([&] { return !f.invoke("get_startup_fault").json().is_null(); }, 10s);
    }
};

TEST(SetupHeal, MissingModelsAreHealedBeforeTheSidecarStarts) {
    SetupFixture s;
    ::testing::internal::CaptureStderr();
    app::setup_app(s.f.app, s.resources);
    // The start-up heal runs on its own thread; the sidecar start (which fails: no executable)
    // comes only after it.
    s.wait_for_fault();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[models-heal] startup outcome: Healed"), std::string::npos) << err;
    EXPECT_LT(err.find("[models-heal] startup outcome"),
              err.find("[startup-fault] kind=sidecar_start_failed"));
    EXPECT_FALSE(s.heal()->running.load());

    auto events = s.f.host.events_named("models-heal:state");
    // A lower bound, because progress reports are throttled by time and their number can vary
    // between runs.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front().payload["phase"], "checking");
    EXPECT_EQ(events.back().payload.dump(),
              R"({"phase":"done","modelsVersion":"velmo-models-v1","canRetry":false})");
    EXPECT_EQ(s.f.invoke("get_models_heal_state").json(), events.back().payload);
    EXPECT_EQ(read_models_version_marker(s.resources.models_dir), "velmo-models-v1");
    auto seen = s.server.seen();
    // One request each for the manifest, the archive and their two signatures. The server records
    // failed requests too, so a repeated or resumed download would raise the count.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].user_agent, "velmo-models-heal/1.0.0");

    // The configuration was stored: a retry is accepted now, and a cancel answers null.
    EXPECT_TRUE(s.f.invoke("cancel_models_heal").json().is_null());
    EXPECT_TRUE(s.f.invoke("retry_models_heal").json().is_null());
    testsupport::wait_until([&] { return !s.heal()->running.load(); }, 5s);
    // The cancel above came while nothing was running. It must not linger and stop the retry, so
    // the flag is down again and the phase below is done.
    EXPECT_FALSE(s.heal()->cancel->load());
    EXPECT_EQ(s.f.invoke("get_models_heal_state").json()["phase"], "done");
    EXPECT_FALSE(s.f.app.state().get<sidecar::SidecarState>()->paused());
}

TEST(SetupHeal, WhileTheStartupHealRunsARetryIsRefused) {
    SetupFixture s;
    // Pieces of 256 bytes with 200 ms before each stretch the download, so the heal is still
    // running when the retry and the cancel arrive. The switches must be set before setup_app
    // starts the worker.
    s.server.chunk_delay_ms = 200;
    s.server.set_archive("m.tar.gz");
    s.server.piece = 256;
    app::setup_app(s.f.app, s.resources);
    // The flag is already up when setup_app returns, which leaves no gap in which a retry could
    // start a second heal.
    EXPECT_TRUE(s.heal()->running.load());
    EXPECT_EQ(s.f.invoke("retry_models_heal").error(), "a model download is already running");
    s.f.invoke("cancel_models_heal");
    s.wait_for_fault();
    EXPECT_FALSE(s.heal()->running.load());
    auto state = s.f.invoke("get_models_heal_state").json();
    // The phase is failed and not degraded, because no older audio model lies in the folder to
    // fall back on.
    EXPECT_EQ(state["phase"], "failed");
    EXPECT_EQ(state["error"], "download cancelled");
    EXPECT_EQ(state["canRetry"], true);
}

TEST(SetupHeal, WithoutAnEndpointTheStartupWorkerReportsAndStillStartsTheSidecar) {
    SetupFixture s;
    s.models_url.restore();  // no endpoint from the environment either
    s.f.context->config.plugins["updater"]["endpoints"] = nlohmann::json::array();
    app::setup_app(s.f.app, s.resources);
    s.wait_for_fault();
    auto state = s.f.invoke("get_models_heal_state").json();
    EXPECT_EQ(state["phase"], "failed");
    // No configuration could be derived, so there is nothing a retry could use: the state says so
    // and the command below refuses.
    EXPECT_EQ(state["canRetry"], false);
    EXPECT_EQ(s.f.invoke("retry_models_heal").error(), "model recovery is not available in this build");
    EXPECT_TRUE(s.server.seen().empty());
}

}  // namespace
}  // namespace velmo::models
