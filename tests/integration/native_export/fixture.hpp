// The dispatcher over the fake host with diagnostics in a private folder, for the export commands.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/runtime.hpp"
#include "diagnostics/global.hpp"
#include "platform/host/fake/fake_host.hpp"
#include "sidecar/state.hpp"
#include "support/temp_dir.hpp"

namespace velmo::native_export::testing {

// Puts a dispatcher over a fake host, so a test can invoke a command by name and look at its
// answer. SetUp builds the app and its managed state but no dispatcher, so start() has to run
// before the first invoke; a derived fixture can manage further state in between. failures() reads
// the log back from the folder that SetUp gave to the diagnostics.
class DispatcherFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        diagnostics::init_diag_state(dir_ / "diagnostics");
        auto context = std::make_shared<app::ApplicationContext>();
        context->package.name = "Velmo Search";
        context->package.version = *app::parse_semver("0.1.0");
        app_ = std::make_unique<app::App>(host_, context);
        state_ = std::make_shared<sidecar::SidecarState>(dir_ / "data");
        app_->state().manage(state_);
    }
    void start() {
        dispatcher_ = std::make_unique<app::Dispatcher>(*app_, runtime_, app::command_table(), nullptr);
        host_.set_invoke_handler(dispatcher_->handler());
    }

    // The failed-command records written so far.
    std::vector<nlohmann::json> failures() {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "diagnostics" / "velmo-rust.log");
        for (std::string line; std::getline(in, line);) {
            // A line that is not valid JSON, even an empty one, throws here and fails the test; a
            // log that does not exist gives an empty list.
            auto j = nlohmann::json::parse(line);
            if (j["event"] == "ipc.command_error") out.push_back(std::move(j));
        }
        return out;
    }

    // Members are destroyed from the last to the first, so the dispatcher goes before the app,
    // runtime and host it was built on.
    testsupport::TempDir dir_;
    platform::host::FakeHost host_;
    app::Runtime runtime_{app::RuntimeConfig{2, 2}};
    std::unique_ptr<app::App> app_;
    std::shared_ptr<sidecar::SidecarState> state_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace velmo::native_export::testing
