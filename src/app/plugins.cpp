/*
 * Answers the page's plugin calls. Plugins::dispatch splits the name, asks acl_refusal for
 * permission and then takes the branch for that plugin. Most branches answer through the
 * invocation's resolver before dispatch returns; updater commands are handed on with a copy of the
 * resolver. The small JSON readers above it turn missing or wrongly typed options into defaults,
 * so a malformed request does not fail there. The only state that dispatch changes in Plugins
 * itself is the listener counter.
 */
#include "app/plugins.hpp"

#include <filesystem>

#include "app/dispatch.hpp"
#include "app/updater_commands.hpp"
#include "platform/folders/folders.hpp"
#include "platform/os/os.hpp"
#include "platform/process/process.hpp"
#include "update/updater.hpp"

namespace velmo::app {

using platform::host::Json;
namespace dlg = platform::dialog;

// Entries are whole names and must match exactly. A new command needs both an entry here and a
// branch in Plugins::dispatch. The std::less<> comparator lets acl_refusal look up a string_view
// without building a string.
const std::set<std::string, std::less<>>& allowed_plugin_commands() {
    // Exactly what the page uses: file dialogs, the update flow, the drag fallback, the resource
    // folder, releasing updater resources, event subscriptions and the window's inner size and
    // scale factor.
    static const std::set<std::string, std::less<>> allowed{
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|install",
        "plugin:drag|start_drag",
        "plugin:path|resolve_directory",
        "plugin:resources|close",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:window|inner_size",
        "plugin:window|scale_factor",
    };
    return allowed;
}

// An empty result means allowed. For example, "plugin:shell|open" is not in the set, so it gives
// "plugin:shell|open not allowed by ACL".
std::string acl_refusal(std::string_view key) {
    if (allowed_plugin_commands().count(key)) return "";
    return std::string(key) + " not allowed by ACL";
}

// `dialogs` may be null: the dialog commands then reject with a "not available" text.
Plugins::Plugins(std::unique_ptr<dlg::DialogBackend> dialogs, ProcessControl process)
    : dialogs_(std::move(dialogs)), process_(std::move(process)) {}

namespace {

// A missing key, a value that is not a string and a non-object all give "", so callers cannot tell
// an absent field from an empty one.
std::string str_field(const Json& o, const char* key) {
    if (o.is_object()) {
        auto it = o.find(key);
        if (it != o.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
}

// Only a real JSON boolean counts: 1 or "true" reads as false.
bool bool_field(const Json& o, const char* key) {
    if (o.is_object()) {
        auto it = o.find(key);
        if (it != o.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

// Bad input is skipped piece by piece: extensions that are not strings are dropped, while an entry
// that is not an object still adds a filter with no name and no extensions. The contains checks
// must come first, because operator[] on a const Json requires the key to exist.
std::vector<dlg::FileFilter> filters_of(const Json& o) {
    std::vector<dlg::FileFilter> out;
    if (!o.is_object() || !o.contains("filters") || !o["filters"].is_array()) return out;
    for (const auto& f : o["filters"]) {
        dlg::FileFilter filter;
        filter.name = str_field(f, "name");
        if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        out.push_back(std::move(filter));
    }
    return out;
}

// The result refers either into `args` or to the static empty object, so it stays valid as long as
// `args` does. The fallback must be static for that reason.
const Json& options_of(const Json& args) {
    static const Json empty = Json::object();
    if (args.is_object()) {
        auto it = args.find("options");
        if (it != args.end() && it->is_object()) return *it;
    }
    return empty;
}

// Folder kinds of path|resolve_directory, by the numbers the page sends.
enum class BaseDir : int {
    cache = 2,
    data = 4,
    local_data = 5,
    resource = 11,
    temp = 12,
    app_data = 14,
    app_local_data = 15,
    app_cache = 16,
    home = 21
};

}  // namespace

// Reports failure through `error` alone. A null result with an empty `error` is a proper answer
// that means nothing was chosen.
Json Plugins::dialog_open(const Json& args, std::string& error) {
    const Json& o = options_of(args);
    dlg::FileDialogRequest req;
    req.kind = dlg::FileDialogRequest::Kind::open;
    req.directory = bool_field(o, "directory");
    req.multiple = bool_field(o, "multiple");
    req.title = str_field(o, "title");
    req.default_path = str_field(o, "defaultPath");
    req.filters = filters_of(o);
    if (!dialogs_) {
        error = "plugin:dialog|open: file dialogs are not available";
        return nullptr;
    }
    auto r = dialogs_->show(req);
    if (!r) {
        error = "plugin:dialog|open: " + r.error();
        return nullptr;
    }
    // There are two layers to unwrap: the outer one held the failure tested above, the inner one
    // is empty when there is no selection.
    if (!*r) return nullptr;
    const auto& paths = **r;
    // With "multiple" the page gets an array, even for one path; otherwise it gets a plain string.
    // Paths /a and /b without "multiple" give "/a".
    if (req.multiple) return Json(paths);
    if (paths.empty()) return nullptr;
    return Json(paths.front());
}

// Follows the same contract as dialog_open, but the answer is a single path or null; "directory"
// and "multiple" are not read.
Json Plugins::dialog_save(const Json& args, std::string& error) {
    const Json& o = options_of(args);
    dlg::FileDialogRequest req;
    req.kind = dlg::FileDialogRequest::Kind::save;
    req.title = str_field(o, "title");
    req.default_path = str_field(o, "defaultPath");
    req.filters = filters_of(o);
    if (!dialogs_) {
        error = "plugin:dialog|save: file dialogs are not available";
        return nullptr;
    }
    auto r = dialogs_->show(req);
    if (!r) {
        error = "plugin:dialog|save: " + r.error();
        return nullptr;
    }
    if (!*r || (*r)->empty()) return nullptr;
    return Json((*r)->front());
}

// When this returns false the invocation has not been answered, so the caller still has to do it.
// On true it has been answered or passed to the updater, which answers later.
bool Plugins::dispatch(App& app, platform::host::Invocation& inv) {
    const std::string& key = inv.name;
    const auto bar = key.find('|');
    if (key.rfind("plugin:", 0) != 0 || bar == std::string::npos) return false;
    // The 7 is the length of "plugin:". In "plugin:dialog|open" the bar is at 13, so the plugin is
    // the 6 characters from 7, "dialog", and the command is "open".
    const std::string plugin = key.substr(7, bar - 7);
    const std::string command = key.substr(bar + 1);

    // This check stays ahead of all the branches, since they do not check permission themselves.
    if (auto refusal = acl_refusal(key); !refusal.empty()) {
        inv.resolver.reject(Json(refusal));
        return true;
    }
    const Json& args = inv.args;
    std::string error;

    if (plugin == "dialog" && (command == "open" || command == "save")) {
        Json answer = command == "open" ? dialog_open(args, error) : dialog_save(args, error);
        // The text in `error` decides the outcome, not the answer, because null is also a valid
        // answer.
        if (!error.empty()) {
            inv.resolver.reject(Json(error));
        } else {
            inv.resolver.resolve(std::move(answer));
        }
        return true;
    }
    if (plugin == "updater") {
        run_updater_command(app, command, args, inv.resolver);
        return true;
    }
    // The name is on the allowed list, so the page gets the "not available" text here and not an
    // ACL refusal.
    if (plugin == "drag") {
        inv.resolver.reject(Json(not_available_text(key)));
        return true;
    }
    if (plugin == "path" && command == "resolve_directory") {
        // A missing or non-integer "directory" becomes -1, which matches no folder kind and ends
        // in the "unknown path" rejection.
        int dir = args.is_object() && args.contains("directory") && args["directory"].is_number_integer()
                      ? args["directory"].get<int>()
                      : -1;
        const std::string& id = app.context().config.identifier;
        std::optional<std::filesystem::path> base;
        // BaseDir has a fixed underlying type, so casting any int is well defined; a number
        // without a case leaves `base` empty.
        switch (static_cast<BaseDir>(dir)) {
            case BaseDir::resource:
                if (auto exe = platform::process::current_executable_path()) base = exe->parent_path();
                break;
            case BaseDir::app_data:
            case BaseDir::app_local_data:
                base = platform::folders::app_data_dir(id);
                break;
            case BaseDir::app_cache:
                base = platform::folders::app_cache_dir(id);
                break;
            case BaseDir::data:
            case BaseDir::local_data:
                // The shared folder is found as the parent of this app's own folder, which relies
                // on the app's folder lying directly inside it.
                if (auto d = platform::folders::app_data_dir(id)) base = d->parent_path();
                break;
            case BaseDir::cache:
                if (auto d = platform::folders::app_cache_dir(id)) base = d->parent_path();
                break;
            case BaseDir::temp:
                base = std::filesystem::temp_directory_path();
                break;
            case BaseDir::home:
                base = platform::folders::home_dir();
                break;
        }
        if (!base) {
            inv.resolver.reject(Json("plugin:path|resolve_directory: unknown path"));
            return true;
        }
        std::string sub = str_field(args, "path");
        // The empty case is kept apart because appending an empty path adds a trailing separator:
        // "/d" / "" is "/d/".
        inv.resolver.resolve(Json((sub.empty() ? *base : *base / sub).string()));
        return true;
    }
    if (plugin == "resources" && command == "close") {
        // Closing is lenient: without a table or a usable "rid" nothing is closed, and the page
        // still gets null as for a success.
        if (auto table = app.state().get<update::ResourceTable>();
            table && args.contains("rid") && args["rid"].is_number_unsigned())
            table->close(args["rid"].get<std::uint32_t>());
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (plugin == "event" && command == "listen") {
        // fetch_add returns the value before the increment, so the ids run 1, 2, 3 and do not
        // repeat when calls overlap. No subscription is stored, which is why unlisten has nothing
        // to undo.
        inv.resolver.resolve(Json(next_listener_.fetch_add(1)));
        return true;
    }
    if (plugin == "event" && command == "unlisten") {
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (plugin == "window" && (command == "inner_size" || command == "scale_factor")) {
        // The window as it is now, in physical pixels. The browser host has no window: there the
        // configured size at scale 1 stands in for it.
        platform::host::WindowMetrics metrics;
        if (auto now = app.host().main_window_metrics()) {
            metrics = *now;
        } else if (!app.context().config.windows.empty()) {
            // Only the size is replaced here and in the next branch; scale_factor keeps the
            // default of WindowMetrics.
            metrics.width = app.context().config.windows.front().width;
            metrics.height = app.context().config.windows.front().height;
        } else {
            metrics.width = 1200;
            metrics.height = 800;
        }
        if (command == "inner_size") {
            inv.resolver.resolve(Json{{"width", metrics.width}, {"height", metrics.height}});
        } else {
            inv.resolver.resolve(Json(metrics.scale_factor));
        }
        return true;
    }
    // Each name now on the allowed list has a branch above, so this catches an entry added there
    // without one.
    inv.resolver.reject(Json(key + ": unknown plugin command"));
    return true;
}

}  // namespace velmo::app
