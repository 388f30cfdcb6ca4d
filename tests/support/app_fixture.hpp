// An App on a fake host with the real command table, for the tests that drive the shell's commands
// and setup hook (they link velmo_app and velmo_host_fake).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/plugins.hpp"
#include "app/runtime.hpp"
#include "platform/host/fake/fake_host.hpp"

namespace velmo::testsupport {

// An App on a fake host with the real command table (and, when given, plugins).
struct AppFixture {
    explicit AppFixture(std::shared_ptr<velmo::app::Plugins> plugins = nullptr,
                        std::vector<velmo::app::Command> table = velmo::app::command_table())
        : context(std::make_shared<velmo::app::ApplicationContext>(velmo::app::generate_context())),
          app(host, context),
          dispatcher(app, velmo::app::runtime(), std::move(table), std::move(plugins)) {
        host.set_invoke_handler(dispatcher.handler());
        velmo::app::attach_native_audio(app);
    }
    velmo::platform::host::FakeAnswer invoke(
        const std::string& name, velmo::platform::host::Json args = velmo::platform::host::Json::object()) {
        return host.invoke(name, std::move(args), std::chrono::seconds(10));
    }

    velmo::platform::host::FakeHost host;
    std::shared_ptr<velmo::app::ApplicationContext> context;
    velmo::app::App app;
    velmo::app::Dispatcher dispatcher;
};

}  // namespace velmo::testsupport
