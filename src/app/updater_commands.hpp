// The updater plugin's commands as the page reaches them ("plugin:updater|check", "|download",
// "|install"): each runs on the runtime's blocking pool, since a check or a download may take long,
// and answers through the resolver it is handed.
#pragma once

#include <string>

#include "app/app.hpp"
#include "platform/host/host.hpp"

namespace velmo::app {

void run_updater_command(App& app, const std::string& command, const platform::host::Json& args,
                         platform::host::Resolver resolver);

}  // namespace velmo::app
