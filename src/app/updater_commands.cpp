/*
 * Carries out the updater's check, download and install on the blocking pool and answers the page
 * from there. The steps are linked by ids in the shared ResourceTable: check stores an offer,
 * download takes that offer's id and stores the downloaded update, and install needs both ids.
 * Each failure in these steps goes through refuse, which logs it and rejects the call.
 */
#include "app/updater_commands.hpp"

#include "app/channel.hpp"
#include "app/dispatch.hpp"
#include "app/lifecycle.hpp"
#include "app/runtime.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "update/lane.hpp"
#include "update/updater.hpp"

namespace velmo::app {

using platform::host::Json;
namespace fs = std::filesystem;

namespace {

// The id under `key`, or why there is none.
Result<std::uint32_t> rid_field(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return err(std::string("no ") + key + " given");
    // The value is read as 64 bits before it is narrowed; otherwise 4294967296 would wrap to 0 and
    // name a different resource.
    if (!args[key].is_number_unsigned() || args[key].get<std::uint64_t>() > UINT32_MAX)
        return err(std::string(key) + " is not a resource id");
    return args[key].get<std::uint32_t>();
}

// The type T is part of the request, so each command states which kind of resource the id under
// `key` has to name.
template <class T>
Result<std::shared_ptr<T>> lookup(const update::ResourceTable& table, const Json& args, const char* key) {
    const auto rid = VELMO_TRY(rid_field(args, key));
    return table.get<T>(rid);
}

fs::path updates_root(const App& app) { return data_folder_for(app.context()) / "updates"; }

// A failed step in the back end's own log: its class and its text with paths redacted.
void record_failure(const char* phase, const std::string& error_class, const std::string& message) {
    diagnostics::diag_event("updater.error", diagnostics::Level::Error, "update step failed",
                            {{"phase", std::string(phase)},
                             {"error_class", error_class},
                             {"detail", diagnostics::redact_text(message)}});
}

// Ends a step: the log gets the redacted copy from record_failure, while the page gets `message`
// as it stands. Callers return straight after it, so the resolver is answered once.
void refuse(platform::host::Resolver& resolver, const char* phase, const std::string& error_class,
            const std::string& message) {
    record_failure(phase, error_class, message);
    resolver.reject(Json(message));
}

// Has three outcomes: a rejection when the settings or the check fail, null when there is no
// update, and otherwise metadata with the id of the stored offer.
void check(App& app, update::ResourceTable& table, const Json& args, platform::host::Resolver& resolver) {
    const auto& ctx = app.context();
    auto settings = update::updater_settings(ctx.config.plugins);
    if (!settings) return refuse(resolver, "check", "settings", settings.error());
    // The page's timeout, in milliseconds, replaces the configured one; a negative or non-numeric
    // value is ignored.
    if (args.contains("timeout") && args["timeout"].is_number_unsigned())
        settings->timeout = std::chrono::milliseconds(args["timeout"].get<std::uint64_t>());
    settings->installed = update::installed_update_version(updates_root(app));
    // Limits are optional managed state; without them the settings keep the ones they have.
    if (auto limits = app.state().get<update::UpdaterLimits>()) settings->limits = *limits;
    auto checked = update::check_for_update(*settings, ctx.package.version.text());
    if (!checked)
        return refuse(resolver, "check", checked.error().kind,
                      "the update check failed: " + checked.error().debug());
    if (!*checked) return resolver.resolve(nullptr);
    // The offer is shared between the table and this function, because its metadata is still read
    // after it has been added.
    auto offer = std::make_shared<update::UpdateOffer>(std::move(**checked));
    std::uint32_t rid = table.add(offer);
    resolver.resolve(update::update_metadata(rid, *offer));
}

// Resolves with the id of the downloaded update, which the page passes to install as "bytesRid".
// Progress goes out over the channel in the meantime.
void download(App& app, update::ResourceTable& table, const Json& args, platform::host::Resolver& resolver) {
    auto offer = lookup<update::UpdateOffer>(table, args, "rid");
    if (!offer) return refuse(resolver, "download", "resource", "plugin:updater|download: " + offer.error());
    std::optional<std::uint64_t> channel =
        args.contains("onEvent") ? channel_id(args["onEvent"]) : std::nullopt;
    auto send = [&](Json message) {
        // Progress is optional: without a channel the messages are dropped, and a failed delivery
        // does not stop the download.
        if (channel) (void)send_on_channel(app.emitter(), *channel, message);
    };
    update::DownloadEvents events;
    // These callbacks capture locals by reference, so they are valid only during the
    // download_update call below. An unknown length is sent as null, not as 0.
    events.started = [&](std::optional<std::uint64_t> length) {
        send(Json{{"event", "Started"},
                  {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    };
    events.progress = [&](std::size_t n) {
        send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    events.finished = [&] { send(Json{{"event", "Finished"}}); };
    auto downloaded = update::download_update(**offer, updates_root(app), events);
    if (!downloaded)
        return refuse(resolver, "download", downloaded.error().error_class, downloaded.error().message);
    resolver.resolve(Json(table.add(std::move(*downloaded))));
}

// Both ids and the install folder are checked before anything is installed. The two resources stay
// in the table afterwards; the page releases them with plugin:resources|close.
void install(App& app, update::ResourceTable& table, const Json& args, platform::host::Resolver& resolver) {
    auto offer = lookup<update::UpdateOffer>(table, args, "updateRid");
    if (!offer) return refuse(resolver, "install", "resource", "plugin:updater|install: " + offer.error());
    auto downloaded = lookup<update::DownloadedUpdate>(table, args, "bytesRid");
    if (!downloaded)
        return refuse(resolver, "install", "resource", "plugin:updater|install: " + downloaded.error());
    auto target = app.state().get<update::InstallTarget>();
    if (!target)
        return refuse(resolver, "install", "install_folder",
                      "the installed folder of this program is unknown");
    auto installed = update::install_update(**offer, **downloaded, *target, updates_root(app));
    if (!installed)
        return refuse(resolver, "install", installed.error().error_class, installed.error().message);
    diagnostics::diag_event("updater.installed", diagnostics::Level::Info, "update put in place",
                            {{"version", (*offer)->version}});
    resolver.resolve(nullptr);
}

}  // namespace

void run_updater_command(App& app, const std::string& command, const Json& args,
                         platform::host::Resolver resolver) {
    using Body = void (*)(App&, update::ResourceTable&, const Json&, platform::host::Resolver&);
    // The three steps share one signature, so the command is chosen here and an unknown one is
    // rejected before any job is queued.
    Body body = command == "check"      ? check
                : command == "download" ? download
                : command == "install"  ? install
                                        : nullptr;
    if (!body) return resolver.reject(Json(not_available_text("plugin:updater|" + command)));
    // A missing table is reported at once on the calling thread. The shared pointer then goes into
    // the job and keeps the table alive while the step runs.
    auto table = app.state().get<update::ResourceTable>();
    if (!table) return resolver.reject(Json("plugin:updater|" + command + ": the updater is not ready"));
    // The job runs after this function has returned, so `args` and `resolver` are copied into it.
    // `app` is held by reference and must outlive the job. The lambda is mutable because the steps
    // take the resolver by non-const reference.
    runtime().spawn_blocking_job(
        [&app, table, body, args, resolver]() mutable { body(app, *table, args, resolver); });
}

}  // namespace velmo::app
