#include "app/app_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/context.hpp"
#include "app/dispatch.hpp"
#include "app/identity.hpp"
#include "app/lifecycle.hpp"
#include "app/plugins.hpp"
#include "app/runtime.hpp"
#include "diagnostics/failed.hpp"
#include "diagnostics/global.hpp"
#include "native_export/regions.hpp"
#include "platform/host/browser/browser_host.hpp"
#include "platform/http/http.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "update/feed.hpp"
#include "util/env.hpp"
#include "util/thread.hpp"

#include "platform/dialog/dialog.hpp"
#include "platform/host/gtk/gtk_host.hpp"
#include "util/console.hpp"

namespace velmo::app {

namespace {

struct Options {
    bool serve = false;
    int port = 0;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--serve") {
            o.serve = true;
        } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
            std::string_view v;
            if (a == "--port") {
                if (i + 1 >= argc) return std::nullopt;
                v = argv[++i];
            } else {
                v = a.substr(7);
            }
            int p = -1;
            auto r = std::from_chars(v.data(), v.data() + v.size(), p);
            if (r.ec != std::errc() || r.ptr != v.data() + v.size() || p < 0 || p > 65535)
                return std::nullopt;
            o.port = p;
        }
        // Other arguments are handed to a running instance unchanged.
    }
    return o;
}

// SIGINT, SIGTERM and SIGHUP end the run through the same exit path as closing the window.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    if (g_signal_pipe[1] >= 0) {
        int saved = errno;
        (void)!::write(g_signal_pipe[1], "s", 1);
        errno = saved;
    }
}

void watch_signals(platform::host::Host& host) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // a closed terminal ends the run as cleanly as SIGTERM
    auto t = util::spawn_thread("velmo-signals", [&host] {
        char c;
        for (;;) {
            ssize_t n = ::read(g_signal_pipe[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            host.quit(0);
        }
    });
    if (t) t->detach();
}

ApplicationContext context_creation_thread() {
    if (util::env_is_one(kTestFailContextEnv))
        util::panic("application context creation failed (forced by VELMO_TEST_FAIL_CONTEXT)");
    return generate_context();
}

}  // namespace

int app_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    set_process_args(args);
    (void)start_executable_path();
    auto options = parse_options(argc, argv);
    if (!options) {
        util::console_line("usage: velmo [--serve [--port N]]");
        return 2;
    }

    // 1. TLS: the HTTP client's process-wide setup, before any thread exists.
    platform::http::init();

    // 2. Launch id, created now so that everything later sees this one.
    (void)diagnostics::launch_id();

    // 3. Panic hook, before any thread starts.
    diagnostics::install_panic_hook();

    // 4. Application context on an 8 MiB thread, joined at once.
    std::shared_ptr<ApplicationContext> context;
    {
        auto thread = util::spawn_thread(
            "",
            [&context] {
                // A failure here is reported below as the one line on stderr.
                util::set_panic_printing(false);
                context = std::make_shared<ApplicationContext>(context_creation_thread());
            },
            8u * 1024 * 1024);
        if (!thread) util::panic("unable to create thread with 8MiB stack");
        if (thread->join() || !context) {
            util::console_line("velmo: the generated application context panicked during creation");
            std::fflush(nullptr);
            std::_Exit(101);
        }
    }
    const std::string maker_site = context->maker_site;

    // 5. Update feed binding: the endpoints follow this build's major, or are emptied.
    update::bind_update_feed(context->config.plugins, context->package.version.major, build_identity().major);

    // 6. Plugins, in order. Single instance first: a second launch hands over and ends here,
    //    before any window exists.
    const auto data_folder = data_folder_for(*context);
    char cwd_buf[4096];
    std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
    const std::string instance_key =
        platform::single_instance::key_for_folder(context->config.identifier, data_folder.string());
    auto acquired =
        platform::single_instance::acquire(instance_key, platform::single_instance::Handover{args, cwd});
    if (!acquired)
        fail_app_build("could not build the application: single instance: " + acquired.error(), maker_site);
    if (!acquired->lock) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Held in a slot of its own: a failed relaunch takes a new lock in place of the released one.
    auto instance_lock =
        std::make_shared<std::shared_ptr<platform::single_instance::InstanceLock>>(std::move(acquired->lock));

    std::unique_ptr<platform::dialog::DialogBackend> dialogs = platform::dialog::make_gtk_dialog_backend();

    // 7. Build: the host, the plugins, the dispatcher.
    if (util::env_is_one(kTestFailBuildEnv))
        fail_app_build("could not build the application: build failure forced by VELMO_TEST_FAIL_BUILD",
                       maker_site);

    platform::host::HostOptions host_options;
    const WindowConfig& window = context->config.windows.front();
    host_options.window_label = window.label;
    host_options.title = window.title;
    host_options.width = window.width;
    host_options.height = window.height;
    host_options.min_width = window.min_width;
    host_options.min_height = window.min_height;
    host_options.resizable = window.resizable;
    host_options.assets = make_asset_resolver(context->assets);
    host_options.content_security_policy = context->content_security_policy;
    host_options.website_data_dir = data_folder / "webview";
    host_options.icon_rgba = context->default_window_icon;
    host_options.icon_width = host_options.icon_height = kDefaultWindowIconSize;

    std::unique_ptr<platform::host::Host> host;
    if (options->serve) {
        platform::host::BrowserHostConfig cfg;
        cfg.port = options->port;
        // A browser saves what it cannot put on a clipboard, drag or save through a dialog: the rendered
        // regions, and what the page writes for it into the downloads folder (a diagnostics bundle).
        cfg.download_folders = {native_export::regions_folder(data_folder), data_folder / "downloads"};
        std::error_code ignored;
        std::filesystem::create_directories(data_folder / "downloads", ignored);
        auto browser = platform::host::make_browser_host(host_options, cfg);
        if (!browser) fail_app_build("could not build the application: " + browser.error(), maker_site);
        std::string line = "VELMO_SERVE_URL=" + (*browser)->page_url() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        host = std::move(*browser);
    } else {
        host = platform::host::make_gtk_host(host_options);
        if (!host)
            fail_app_build(
                "could not build the application: no display could be opened (use --serve to run "
                "without a window)",
                maker_site);
    }

    App app(*host, context);
    auto serve_handovers = [&app](platform::single_instance::InstanceLock& lock) {
        lock.serve([&app](platform::single_instance::Handover h) {
            app.host().post_to_main(
                [&app, h = std::move(h)] { on_second_instance(app, h.args, h.working_folder); });
        });
    };
    app.set_before_relaunch([instance_lock] { (*instance_lock)->release(); });
    app.set_after_failed_relaunch([instance_lock, instance_key,
                                   serve_handovers]() -> std::optional<std::string> {
        auto again = platform::single_instance::acquire(instance_key, platform::single_instance::Handover{});
        if (!again) return "the instance lock could not be taken back: " + again.error();
        if (!again->lock)
            return std::string("the instance lock could not be taken back: another copy holds it");
        *instance_lock = std::move(again->lock);
        serve_handovers(**instance_lock);
        return std::nullopt;
    });

    ProcessControl process;
    process.exit = [&app](int code) { app.request_exit(code); };
    process.restart = [&app] { (void)relaunch(app); };
    auto plugins = std::make_shared<Plugins>(std::move(dialogs), std::move(process));
    Dispatcher dispatcher(app, runtime(), command_table(), plugins);
    host->set_invoke_handler(dispatcher.handler());

    serve_handovers(**instance_lock);
    watch_signals(*host);

    // 8. Run: the setup hook once the loop is ready, then the loop until the window closes.
    int code = host->run([&app] { setup_app(app); });
    on_exit(app);
    (*instance_lock)->release();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace velmo::app
