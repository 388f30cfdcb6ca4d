// The host plugins the page reaches as "plugin:<plugin>|<command>": single instance (no page
// commands), dialog, shell, drag, updater, process; plus the few core commands the page uses
// (path, resources, event, window). Every plugin command passes the permission check first.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/host/host.hpp"

namespace velmo::app {

// The plugin commands the page in the window "main" may call (loaded from the asset table, the
// only content these hosts show). Everything else is refused.
const std::set<std::string, std::less<>>& allowed_plugin_commands();

// "<key> not allowed by ACL" when `key` ("plugin:<plugin>|<command>") has no grant, else "".
std::string acl_refusal(std::string_view key);

// What the process plugin does: ends the event loop (exit) or relaunches (restart).
struct ProcessControl {
    std::function<void(int code)> exit;
    std::function<void()> restart;
};

class Plugins {
  public:
    Plugins(std::unique_ptr<platform::dialog::DialogBackend> dialogs, ProcessControl process);

    // Handles a "plugin:..." invocation (always answers it); false only for a malformed name.
    bool dispatch(App& app, platform::host::Invocation& invocation);

  private:
    platform::host::Json dialog_open(const platform::host::Json& args, std::string& error);
    platform::host::Json dialog_save(const platform::host::Json& args, std::string& error);

    std::unique_ptr<platform::dialog::DialogBackend> dialogs_;
    ProcessControl process_;
    std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace velmo::app
